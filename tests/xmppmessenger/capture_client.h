#pragma once
// A messenger's gloox client without a server, for unit tests: what it sends is kept as text,
// stanzas are fed to it as if the server had sent them (through the gate, as in the program),
// and a loop whose clock moves only when the test says so.

#include <gloox/connectionbase.h>

#include <string>

#include "xmppclient.h"
#include "xmpploop.h"

namespace xmpp {

class CaptureConnection : public gloox::ConnectionBase {
 public:
  explicit CaptureConnection(gloox::ConnectionDataHandler* handler)
      : gloox::ConnectionBase(handler) {
    m_state = gloox::StateConnected;
  }
  gloox::ConnectionError connect() override { return gloox::ConnNoError; }
  gloox::ConnectionError recv(int) override { return gloox::ConnNoError; }
  bool send(const std::string& data) override {
    sent += data;
    return true;
  }
  gloox::ConnectionError receive() override { return gloox::ConnNoError; }
  void disconnect() override { m_state = gloox::StateDisconnected; }
  void getStatistics(long int& in, long int& out) override { in = out = 0; }
  gloox::ConnectionBase* newInstance() const override { return new CaptureConnection(m_handler); }

  std::string sent;
};

// A client of jid whose stream has begun; feed() gives it what the server would send.
class CaptureClient {
 public:
  explicit CaptureClient(const std::string& jid) : client(gloox::JID(jid), "pw") {
    connection = new CaptureConnection(&client);
    client.setConnectionImpl(connection);
    feed(
        "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "from='" +
        client.jid().server() + "' id='s1' version='1.0'>");
  }
  void feed(const std::string& xml) { client.handleReceivedData(connection, xml); }
  // What was sent since the last call.
  std::string takeSent() {
    std::string out = connection->sent;
    connection->sent.clear();
    return out;
  }

  XmppClient client;
  CaptureConnection* connection;
};

// Time moves only through advance(); descriptors are polled without waiting, or for real
// milliseconds with settle() while the clock stands.
class FakeClockLoop : public XmppLoop {
 public:
  void advance(int ms) {
    std::int64_t end = now_ + ms;
    while (now_ < end) {
      now_ = std::min(end, now_ + 10);
      fireDue();
      pollWatches(0);
      runPosted();
    }
  }
  void settle(int realMs) {
    for (int i = 0; i < realMs; i += 5) {
      pollWatches(5);
      runPosted();
    }
  }

 protected:
  std::int64_t nowMs() const override { return now_; }

 private:
  std::int64_t now_ = 1000000;
};

}  // namespace xmpp
