// How streams and sessions live and end: what arrived before a stream's end reaches the
// reader, a session that ends without resumption is signed in again, a SOCKS5 stream outlives
// the session it was opened in while its own connection lives.

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "xmpp_test_base.h"

namespace xmpptest {
namespace {

using messenger_test::BusClient;
using Texts = std::vector<std::string>;

class LifeTest : public XmppTest {
 protected:
  // Attached, the application on both sides, a stream from alice to bob (id 1 on both sides).
  void openStream(BusClient& a, BusClient& b) {
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    for (BusClient* c : {&a, &b}) {
      ASSERT_EQ(1, c->send(std::string("CREATE APPLICATION ") + kApp));
      ASSERT_TRUE(c->waitText(std::string("CREATE APPLICATION ") + kApp));
    }
    ASSERT_TRUE(a.waitFor([&] {
      a.texts.clear();
      a.send(std::string("GET APPLICATION ") + kApp + " CONNECTABLE");
      return a.waitText(app(" CONNECTABLE bob@b.example"), 300);
    }));
    a.send(alter(" CONNECT bob@b.example"));
    ASSERT_TRUE(a.waitText(app(" STREAMS bob@b.example:1")));
    ASSERT_TRUE(b.waitText(app(" STREAMS alice@a.example:1")));
    a.texts.clear();
    b.texts.clear();
  }
  // Everything the client reads from the stream, in order, as the gateway reads: READ while a
  // RECEIVED list names something, one READ at a time; until count messages or timeoutMs.
  static Texts readAll(BusClient& c, const std::string& ref, std::size_t count,
                       int timeoutMs = 10000) {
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
            } else if (t.rfind("ERROR", 0) == 0) {
              reading = false;
              available = false;
            }
          }
          if (available && !reading && got.size() < count) {
            c.send(alter(" READ " + ref));
            reading = true;
          }
          return got.size() >= count;
        },
        timeoutMs);
    return got;
  }
  static bool saw(const BusClient& c, const std::string& text) {
    return std::find(c.texts.begin(), c.texts.end(), text) != c.texts.end();
  }
  static std::string message(int i, std::size_t size) {
    std::string m;
    for (std::size_t k = 0; k < size; ++k) m += "0123456789abcdef"[(i * 7 + k) % 16];
    return m;
  }
};

// ---- what arrives with the end ------------------------------------------------------------

struct TransportCase {
  const char* name;
  const char* keys;
  const char* transport;
};

class StreamEndTest : public LifeTest, public ::testing::WithParamInterface<TransportCase> {};

// alice writes and ends the stream at once; bob's reader is slow. What alice wrote before the
// end reaches bob's reader in full, and only then does the stream leave bob's list.
TEST_P(StreamEndTest, WhatCameBeforeTheEndIsReadFirst) {
  startPair(GetParam().keys, GetParam().keys);
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  openStream(a, b);
  EXPECT_TRUE(alice_.waitLog(std::string("is bob@b.example:1 over ") + GetParam().transport))
      << alice_.log();
  Texts sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(message(i, 3000 + i));
    a.send(alter(" WRITE bob@b.example:1 " + sent.back()));
  }
  a.send(alter(" DISCONNECT bob@b.example:1"));
  ASSERT_TRUE(bob_.waitLog("streams ended: alice@a.example/pontra closed by the far side"))
      << bob_.log();
  b.waitText("(settle)", 300);
  EXPECT_FALSE(saw(b, app(" STREAMS")));
  EXPECT_EQ(sent, readAll(b, "alice@a.example:1", sent.size())) << bob_.log();
  EXPECT_TRUE(b.waitText(app(" STREAMS")));
}

INSTANTIATE_TEST_SUITE_P(Transport, StreamEndTest,
                         ::testing::Values(TransportCase{"InBand", "BYTESTREAMS = ibb\n", "ibb"},
                                           TransportCase{"Socks5Direct", "", "socks5 direct"}),
                         [](const ::testing::TestParamInfo<TransportCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- what a stream holds ------------------------------------------------------------------

struct HoldCase {
  const char* name;
  const char* keys;
  const char* shown;  // in the status line of the stream
};

class StreamHoldTest : public LifeTest, public ::testing::WithParamInterface<HoldCase> {};

// The status names, per stream, what carries it and what it holds: the in-band window with its
// bound, or the SOCKS5 connection's kernel buffers (fixed only when SOCKS5BUFFER asks).
TEST_P(StreamHoldTest, TheStatusTellsWhatEachStreamHolds) {
  startPair(GetParam().keys, GetParam().keys);
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  openStream(a, b);
  a.send(alter(" WRITE bob@b.example:1 " + message(0, 20000)));
  ASSERT_EQ(1u, readAll(b, "alice@a.example:1", 1).size());
  std::string status = alice_.ctl("status");
  EXPECT_NE(std::string::npos, status.find(GetParam().shown)) << status;
  EXPECT_NE(std::string::npos, status.find(" holds ")) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Transport, StreamHoldTest,
    ::testing::Values(HoldCase{"InBand", "BYTESTREAMS = ibb\nWINDOW = 40\n", "window 8/40 rtt "},
                      HoldCase{"Socks5KernelSized", "", "buffers "},
                      HoldCase{"Socks5Fixed", "SOCKS5BUFFER = 65536\n", "buffers 131072/131072"}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// ---- a lost session without resumption ---------------------------------------------------

struct EndCase {
  const char* name;
  int signal;
};

class NoResumptionTest : public LifeTest, public ::testing::WithParamInterface<EndCase> {
 protected:
  Prosody::Options options() override {
    Prosody::Options o = LifeTest::options();
    o.streamManagement = false;
    return o;
  }
};

// The server ends (with a goodbye or without): the session is lost for good, which ends the
// streams and is no crash; the messengers sign in again once the server is back, and the
// gateways hear the messenger come back.
TEST_P(NoResumptionTest, ALostSessionIsSignedInAgain) {
  startPair("PINGSECONDS = 1\nBYTESTREAMS = ibb\n", "PINGSECONDS = 1\nBYTESTREAMS = ibb\n");
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  openStream(a, b);
  server_.end(GetParam().signal);
  for (MessengerProcess* m : {&alice_, &bob_}) {
    EXPECT_TRUE(m->waitLog("session lost: ")) << m->log();
    EXPECT_TRUE(m->waitLog("streams ended: ")) << m->log();
  }
  EXPECT_TRUE(a.waitText(app(" STREAMS")));
  a.waitText("(settle)", 500);
  ASSERT_TRUE(alice_.running()) << "wait status " << alice_.endStatus() << "\n" << alice_.log();
  ASSERT_TRUE(bob_.running()) << "wait status " << bob_.endStatus() << "\n" << bob_.log();
  ASSERT_TRUE(server_.restart()) << server_.error();
  for (MessengerProcess* m : {&alice_, &bob_}) {
    EXPECT_TRUE(waitUntil([&] { return m->countLog("signed in as") == 2; }, 30000)) << m->log();
    EXPECT_TRUE(m->running()) << m->log();
  }
  EXPECT_TRUE(a.waitFor([&] { return a.attachStatuses.size() == 4; }));
  EXPECT_EQ((std::vector<int>{0, 3, 0x8001, 0}), a.attachStatuses);
}

INSTANTIATE_TEST_SUITE_P(ServerEnds, NoResumptionTest,
                         ::testing::Values(EndCase{"Sigterm", SIGTERM},
                                           EndCase{"Sigkill", SIGKILL}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- a SOCKS5 stream over a server restart -------------------------------------------

// The server goes away and comes back: a direct SOCKS5 stream, which never passed through it,
// carries on meanwhile and afterwards; neither gateway sees it end.
TEST_F(LifeTest, ADirectStreamOutlivesAServerRestart) {
  startPair("PINGSECONDS = 1\n", "PINGSECONDS = 1\n");
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  openStream(a, b);
  ASSERT_TRUE(alice_.waitLog("is bob@b.example:1 over socks5 direct")) << alice_.log();
  server_.stop();
  for (MessengerProcess* m : {&alice_, &bob_})
    EXPECT_TRUE(m->waitLog("session lost: ")) << m->log();
  a.send(alter(" WRITE bob@b.example:1 0d0d0d"));
  EXPECT_EQ(Texts{"0d0d0d"}, readAll(b, "alice@a.example:1", 1));
  // The new server has no session to resume: the sessions end, the stream stays.
  ASSERT_TRUE(server_.restart()) << server_.error();
  for (MessengerProcess* m : {&alice_, &bob_}) {
    EXPECT_TRUE(waitUntil([&] { return m->countLog("signed in as") == 2; }, 30000)) << m->log();
    EXPECT_TRUE(m->waitLog("over socks5 direct 127.0.0.1:")) << m->log();
    EXPECT_TRUE(m->waitLog("stays up while its connection does")) << m->log();
  }
  EXPECT_TRUE(waitUntil([&] {
    return alice_.ctl("contacts").find("bob@b.example both ONLINE") != std::string::npos;
  }));
  b.send(alter(" WRITE alice@a.example:1 0e0e"));
  EXPECT_EQ(Texts{"0e0e"}, readAll(a, "bob@b.example:1", 1));
  EXPECT_FALSE(saw(a, app(" STREAMS")));
  EXPECT_FALSE(saw(b, app(" STREAMS")));
  EXPECT_NE(std::string::npos, alice_.ctl("status").find("streams: 1\n")) << alice_.log();
  EXPECT_NE(std::string::npos, bob_.ctl("status").find("streams: 1\n")) << bob_.log();
}

// The contact does not come back (its messenger hangs, its connection stays open): the stream
// ends once the grace (RESUMESECONDS, here 2 s) after our own new sign-in has passed.
TEST_F(LifeTest, ADirectStreamEndsWhenItsContactStaysAway) {
  startPair("PINGSECONDS = 1\nRESUMESECONDS = 2\n", "PINGSECONDS = 1\n");
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  openStream(a, b);
  ASSERT_TRUE(alice_.waitLog("is bob@b.example:1 over socks5 direct")) << alice_.log();
  ASSERT_EQ(0, ::kill(bob_.pid(), SIGSTOP));
  ASSERT_TRUE(server_.restart()) << server_.error();
  EXPECT_TRUE(waitUntil([&] { return alice_.countLog("signed in as") == 2; }, 30000))
      << alice_.log();
  EXPECT_TRUE(alice_.waitLog("streams ended: bob@b.example/pontra still offline 2 s later"))
      << alice_.log();
  EXPECT_TRUE(a.waitText(app(" STREAMS")));
  ::kill(bob_.pid(), SIGCONT);
  // Not before: the grace counts from the new sign-in.
  std::string log = alice_.log();
  EXPECT_LT(log.rfind("signed in as"), log.find("still offline")) << log;
}

// ---- a man in the middle for a moment --------------------------------------------------

struct MitmCase {
  const char* name;
  bool otherServer;  // a server with a certificate of another CA; else STARTTLS taken out
  const char* line;
};

class ShortMitmTest : public LifeTest, public ::testing::WithParamInterface<MitmCase> {};

// Someone on the line shows another certificate or removes STARTTLS: the messenger refuses to
// sign in, stays up and tries again; once the line is clean it signs in.
TEST_P(ShortMitmTest, OnlyDelaysTheSignIn) {
  TcpProxy proxy;
  Prosody mitm;
  ASSERT_TRUE(proxy.start(server_.port()));
  if (GetParam().otherServer) {
    ASSERT_EQ(0, ::mkdir(dir("mitm").c_str(), 0700));
    Prosody::Options o;
    o.accounts = {{"alice", "a.example", "not-alices-password"}};
    ASSERT_TRUE(mitm.start(dir("mitm"), o)) << mitm.error();
    proxy.setTarget(mitm.port());
  } else {
    proxy.stripStartTls(true);
  }
  ASSERT_TRUE(
      alice_.start(dir("alice"), "alice@a.example", "alice-pw", proxy.port(), server_.caFile()));
  ASSERT_TRUE(alice_.waitLog(GetParam().line)) << alice_.log();
  EXPECT_TRUE(alice_.running()) << alice_.log();
  proxy.setTarget(server_.port());
  proxy.stripStartTls(false);
  EXPECT_TRUE(alice_.waitLog("signed in as alice@a.example/pontra", 10000)) << alice_.log();
  EXPECT_TRUE(alice_.waitLog("; trying again in 1 s")) << alice_.log();
  EXPECT_EQ(std::string::npos, mitm.log().find("Authenticated as"));
}

INSTANTIATE_TEST_SUITE_P(
    Line, ShortMitmTest,
    ::testing::Values(MitmCase{"OtherCertificate", true, "certificate refused: "},
                      MitmCase{"StrippedStartTls", false, "offers no TLS"}),
    [](const ::testing::TestParamInfo<MitmCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xmpptest
