#pragma once
// The SOCKS5 part of a bytestream (XEP-0065): the connection to a streamhost named by the
// hash of the stream (SHA1 of SID, requester and target, as DST.ADDR of a CONNECT without
// authentication), as the connecting side (Socks5Dialer) and as our own streamhost
// (Socks5Greeter). Each hands over the connected, negotiated socket or says why not. Loop
// thread only; the name is resolved on a helper thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "resolvejob.h"
#include "xmpploop.h"

namespace xmpp {

// The DST.ADDR of a stream: SHA1(sid + requester + target), 40 lowercase hex digits.
std::string streamHash(const std::string& sid, const std::string& requester,
                       const std::string& target);

class Socks5Dialer {
 public:
  // fd >= 0: connected and negotiated, the callee owns it; fd < 0: error says why.
  using Done = std::function<void(int fd, const std::string& error)>;
  // Why an address of the host may not be dialled; "" when it may.
  using Filter = std::function<std::string(const sockaddr* address)>;
  Socks5Dialer(XmppLoop& loop, std::string host, int port, std::string hash, int timeoutMs,
               Done done);
  ~Socks5Dialer();
  Socks5Dialer(const Socks5Dialer&) = delete;
  Socks5Dialer& operator=(const Socks5Dialer&) = delete;
  // Checked on each address the name resolves to, before any connect.
  void setFilter(Filter filter) { filter_ = std::move(filter); }
  void start();

 private:
  enum class Step { kIdle, kResolving, kConnecting, kGreeting, kRequest, kDone };
  void resolved();
  void tryNext();
  void writable();
  void readable();
  void finish(const std::string& error);
  void stopWatches();

  XmppLoop& loop_;
  std::string host_;
  int port_;
  std::string hash_;
  int timeoutMs_;
  Done done_;
  Filter filter_;
  Step step_ = Step::kIdle;
  std::shared_ptr<ResolveJob> resolve_;
  std::size_t next_ = 0;
  int fd_ = -1;
  int resolveWatch_ = 0, readWatch_ = 0, writeWatch_ = 0, timer_ = 0;
  std::string in_;
  std::string lastError_;
};

// One connection to our own streamhost: the greeting and the CONNECT, whose hash must be one
// the owner waits for; anything else closes it.
class Socks5Greeter {
 public:
  // Whether a stream waits for this hash.
  using Known = std::function<bool(const std::string& hash)>;
  // fd >= 0 with the hash: negotiated, the callee owns fd; fd < 0: error says why.
  using Done = std::function<void(int fd, const std::string& hash, const std::string& error)>;
  Socks5Greeter(XmppLoop& loop, int fd, int timeoutMs, Known known, Done done);
  ~Socks5Greeter();
  Socks5Greeter(const Socks5Greeter&) = delete;
  Socks5Greeter& operator=(const Socks5Greeter&) = delete;

 private:
  void readable();
  int parse();
  void finish(const std::string& hash, const std::string& error);

  XmppLoop& loop_;
  int fd_;
  Known known_;
  Done done_;
  int readWatch_ = 0, timer_ = 0;
  bool greeted_ = false;
  bool finished_ = false;
  std::string in_;
};

}  // namespace xmpp
