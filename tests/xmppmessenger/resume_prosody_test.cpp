// A lost connection: a short loss is resumed (no stream ends, no message is lost), a long one
// ends the streams, tells the gateway the messenger is not available, and signs in afresh.
// alice reaches the server through a proxy that can cut or freeze the line.

#include <string>

#include "xmpp_test_base.h"

namespace xmpptest {
namespace {

using messenger_test::BusClient;
using Texts = std::vector<std::string>;

class ResumeTest : public XmppTest {
 protected:
  void SetUp() override {
    XmppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(proxy_.start(server_.port()));
  }
  void TearDown() override {
    proxy_.restore();
    XmppTest::TearDown();
  }
  // In-band bytestreams, which live in the session that is resumed.
  void startThroughProxy(int resumeSeconds) {
    startPair("PINGSECONDS = 1\nBYTESTREAMS = ibb\nRESUMESECONDS = " +
                  std::to_string(resumeSeconds) + "\n",
              "BYTESTREAMS = ibb\n", proxy_.port());
  }
  // Attached, the application on both sides, a stream from alice to bob.
  void openStream(BusClient& a, BusClient& b) {
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    for (BusClient* c : {&a, &b}) {
      ASSERT_EQ(1, c->send(std::string("CREATE APPLICATION ") + kApp));
      ASSERT_TRUE(c->waitText(std::string("CREATE APPLICATION ") + kApp));
    }
    ASSERT_TRUE(connectWhenReachable(a, 1));
    ASSERT_TRUE(b.waitText(app(" STREAMS alice@a.example:1")));
    a.texts.clear();
    b.texts.clear();
  }
  bool connectWhenReachable(BusClient& a, int id) {
    bool reachable = a.waitFor([&] {
      a.texts.clear();
      a.send(std::string("GET APPLICATION ") + kApp + " CONNECTABLE");
      return a.waitText(app(" CONNECTABLE bob@b.example"), 300);
    });
    if (!reachable) return false;
    a.send(alter(" CONNECT bob@b.example"));
    return a.waitText(app(" STREAMS bob@b.example:" + std::to_string(id)));
  }
  // Everything the client reads from the stream, in order, until count messages or timeout.
  Texts readAll(BusClient& c, const std::string& ref, std::size_t count) {
    Texts got;
    std::size_t cursor = 0;
    bool available = true, reading = false;
    const std::string prefix = alter(" READ " + ref + " ");
    c.waitFor(
        [&] {
          for (; cursor < c.texts.size(); ++cursor) {
            const std::string& t = c.texts[cursor];
            if (t.rfind(prefix, 0) == 0) {
              got.push_back(t.substr(prefix.size()));
              reading = false;
            } else if (t.rfind(app(" RECEIVED"), 0) == 0) {
              available = t != app(" RECEIVED");
              if (!available) reading = false;
            }
          }
          if (available && !reading && got.size() < count) {
            c.send(alter(" READ " + ref));
            reading = true;
          }
          return got.size() >= count;
        },
        20000);
    return got;
  }
  static bool listedStreams(const BusClient& c) {
    for (const std::string& t : c.texts)
      if (t.rfind(app(" STREAMS"), 0) == 0) return true;
    return false;
  }

  TcpProxy proxy_;
};

TEST_F(ResumeTest, AShortCutIsResumedWithoutEndingTheStreamOrLosingAMessage) {
  startThroughProxy(30);
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  openStream(a, b);
  proxy_.cut();
  ASSERT_TRUE(alice_.waitLog("session lost: ")) << alice_.log();
  // Both sides go on writing while the line is down.
  const Texts fromBob = {"b0", "b1b1", "t: text"}, fromAlice = {"a0", "a1a1"};
  for (const std::string& m : fromBob) b.send(alter(" WRITE alice@a.example:1 " + m));
  for (const std::string& m : fromAlice) a.send(alter(" WRITE bob@b.example:1 " + m));
  a.waitText("(settle)", 2000);
  proxy_.restore();
  ASSERT_TRUE(alice_.waitLog("session resumed as alice@a.example/pontra")) << alice_.log();
  EXPECT_EQ(fromBob, readAll(a, "bob@b.example:1", fromBob.size()));
  EXPECT_EQ(fromAlice, readAll(b, "alice@a.example:1", fromAlice.size()));
  EXPECT_FALSE(listedStreams(a));
  EXPECT_FALSE(listedStreams(b));
  std::string status = alice_.ctl("status");
  EXPECT_NE(std::string::npos, status.find("state: online\n")) << status;
  EXPECT_NE(std::string::npos, status.find("streams: 1\nresumed: 1\nsignins: 1\n")) << status;
  EXPECT_EQ(0, alice_.countLog("streams ended"));
  EXPECT_EQ((std::vector<int>{0}), a.attachStatuses);
}

TEST_F(ResumeTest, AFrozenLineIsFoundByTheKeepAliveAndResumed) {
  startThroughProxy(30);
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  openStream(a, b);
  proxy_.freeze();
  ASSERT_TRUE(alice_.waitLog("session lost: no answer from the server", 10000)) << alice_.log();
  b.send(alter(" WRITE alice@a.example:1 0f0f"));
  proxy_.restore();
  ASSERT_TRUE(alice_.waitLog("session resumed")) << alice_.log();
  EXPECT_EQ(Texts{"0f0f"}, readAll(a, "bob@b.example:1", 1));
  EXPECT_FALSE(listedStreams(a));
  EXPECT_FALSE(listedStreams(b));
  EXPECT_NE(std::string::npos, alice_.ctl("status").find("resumed: 1"));
}

class LongLossTest : public ResumeTest {
 protected:
  Prosody::Options options() override {
    Prosody::Options o = ResumeTest::options();
    o.hibernationSeconds = 2;
    return o;
  }
};

TEST_F(LongLossTest, StreamsEndTheGatewayHearsNotAvailableAndItAllComesBack) {
  startThroughProxy(2);
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  openStream(a, b);
  proxy_.cut();
  ASSERT_TRUE(alice_.waitLog("streams ended: not resumed within 2 s (1 stream)")) << alice_.log();
  EXPECT_TRUE(a.waitText(app(" STREAMS")));
  EXPECT_TRUE(a.waitFor([&] { return !a.attachStatuses.empty() && a.attachStatuses.back() == 3; }));
  // The server gives the session up too, and bob's side ends the stream.
  EXPECT_TRUE(b.waitText(app(" STREAMS")));
  EXPECT_TRUE(bob_.waitLog("streams ended: alice@a.example/pontra went offline")) << bob_.log();
  a.texts.clear();
  proxy_.restore();
  ASSERT_TRUE(waitUntil([&] { return alice_.countLog("signed in as") == 2; }, 40000))
      << alice_.log();
  ASSERT_TRUE(
      a.waitFor([&] { return a.attachStatuses.size() > 1 && a.attachStatuses.back() == 0; }));
  EXPECT_EQ((std::vector<int>{0, 3, 0x8001, 0}), a.attachStatuses);
  // The gateway starts over: contacts, the application, a new stream.
  ASSERT_EQ(1, a.send("SEARCH FRIENDS"));
  EXPECT_TRUE(a.waitText("USERS bob@b.example"));
  ASSERT_EQ(1, a.send(std::string("CREATE APPLICATION ") + kApp));
  EXPECT_TRUE(connectWhenReachable(a, 2));
  EXPECT_TRUE(b.waitText(app(" STREAMS alice@a.example:2")));
  std::string status = alice_.ctl("status");
  EXPECT_NE(std::string::npos, status.find("resumed: 0\nsignins: 2\n")) << status;
}

// The server restarts: it has forgotten the sessions, so resumption is refused; both
// messengers end their in-band streams, sign in afresh and the gateways start over.
TEST_F(ResumeTest, AServerRestartEndsTheSessionsAndBothSignInAgain) {
  startPair("PINGSECONDS = 1\nBYTESTREAMS = ibb\n", "PINGSECONDS = 1\nBYTESTREAMS = ibb\n");
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  openStream(a, b);
  ASSERT_TRUE(server_.restart()) << server_.error();
  // The server's goodbye may end the stream first (the contact went offline); the session
  // ends in any case.
  for (MessengerProcess* m : {&alice_, &bob_}) {
    EXPECT_TRUE(m->waitLog("streams ended: the server no longer holds the session", 30000))
        << m->log();
    EXPECT_TRUE(waitUntil([&] { return m->countLog("signed in as") == 2; }, 30000)) << m->log();
  }
  for (BusClient* c : {&a, &b}) {
    EXPECT_TRUE(c->waitFor([&] { return c->attachStatuses.size() == 4; }));
    EXPECT_EQ((std::vector<int>{0, 3, 0x8001, 0}), c->attachStatuses);
    EXPECT_TRUE(c->waitText(app(" STREAMS")));
    ASSERT_EQ(1, c->send(std::string("CREATE APPLICATION ") + kApp));
  }
  EXPECT_TRUE(connectWhenReachable(a, 2));
  EXPECT_TRUE(b.waitText(app(" STREAMS alice@a.example:2")));
}

}  // namespace
}  // namespace xmpptest
