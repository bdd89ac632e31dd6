#pragma once
// gloox's connection to the server, on the messenger's loop instead of blocking calls: the
// name resolved on a helper thread, a non-blocking connect with a time limit, reads when the
// socket is readable, writes buffered and flushed when it is writable, and, for direct TLS,
// the TLS session below the XML stream. Loop thread only (the resolver thread touches nothing
// but its own job).

#include <gloox/connectionbase.h>

#include <cstdint>
#include <memory>
#include <string>

#include "resolvejob.h"
#include "tlssession.h"
#include "xmpploop.h"

namespace xmpp {

// How the last TLS handshake of a connection ended, for the session to tell a refused
// certificate from a broken line.
struct TlsOutcome {
  bool handshaking = false;  // a TLS handshake began and has not ended
  bool secure = false;  // the handshake succeeded: the server is the domain's
  bool local = false;   // TLS could not start here (the CA file or the trust store)
  bool certificateRefused = false;
  std::string failure;
  std::string description;
};

class LoopConnection : public gloox::ConnectionBase {
 public:
  struct Options {
    std::string host;
    int port = 5222;
    bool directTls = false;
    std::string domain;  // the name the certificate must carry
    std::string caFile;
    int connectTimeoutMs = 10000;
    std::shared_ptr<TlsOutcome> outcome;
  };

  LoopConnection(gloox::ConnectionDataHandler* handler, XmppLoop& loop, Options options);
  ~LoopConnection() override;

  gloox::ConnectionError connect() override;
  gloox::ConnectionError recv(int timeout) override;
  bool send(const std::string& data) override;
  gloox::ConnectionError receive() override;
  void disconnect() override;
  void cleanup() override;
  void getStatistics(long int& totalIn, long int& totalOut) override;
  gloox::ConnectionBase* newInstance() const override;

  // When bytes last arrived (steady ms), for the keep-alive.
  std::int64_t lastReceiveMs() const { return lastReceive_; }
  // Gives the line up as broken: the socket closes and the handler hears ConnIoError.
  void drop(const std::string& why);
  // The socket's own IPv4 address ("" when not connected or not IPv4).
  std::string localAddress() const;
  // Why the line was given up by drop(); "" when it broke by itself.
  const std::string& dropReason() const { return dropReason_; }

 private:
  void startResolve();
  void resolved();
  void tryNextAddress();
  void connected();
  void readable();
  void writable();
  void deliver(const std::string& bytes);
  void sendRaw(const std::string& bytes);
  void flush();
  void fail(gloox::ConnectionError reason);
  void closeSocket();

  XmppLoop& loop_;
  Options options_;
  std::shared_ptr<ResolveJob> resolve_;
  int resolveWatch_ = 0;
  std::size_t nextAddress_ = 0;
  int fd_ = -1;
  int readWatch_ = 0;
  int writeWatch_ = 0;
  int timeoutTimer_ = 0;
  std::string out_;
  std::size_t outSent_ = 0;
  TlsSession tls_;
  bool failing_ = false;
  std::string dropReason_;
  long int totalIn_ = 0, totalOut_ = 0;
  std::int64_t lastReceive_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace xmpp
