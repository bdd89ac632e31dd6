// Every desktop-API command and notification as xmppmessenger maps it onto XMPP, between two
// messengers on one Prosody, with bare bus clients in the gateways' place.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "xmpp_test_base.h"

namespace xmpptest {
namespace {

using messenger_test::BusClient;
using Texts = std::vector<std::string>;

class MessengerTest : public XmppTest {
 protected:
  // Both attached with the application created, and bob connectable for alice.
  void withApplication(BusClient& a, BusClient& b) {
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    for (BusClient* c : {&a, &b}) {
      ASSERT_EQ(1, c->send(std::string("CREATE APPLICATION ") + kApp));
      ASSERT_TRUE(c->waitText(std::string("CREATE APPLICATION ") + kApp));
    }
    // The application reaches alice with bob's next presence and a disco#info answer.
    ASSERT_TRUE(a.waitFor([&] {
      a.texts.clear();
      a.send(std::string("GET APPLICATION ") + kApp + " CONNECTABLE");
      return a.waitText(app(" CONNECTABLE bob@b.example"), 300);
    }));
    a.texts.clear();
    b.texts.clear();
  }

  void connect(BusClient& a, BusClient& b) {
    ASSERT_EQ(1, a.send(alter(" CONNECT bob@b.example")));
    ASSERT_TRUE(a.waitText(app(" STREAMS bob@b.example:1")));
    ASSERT_TRUE(b.waitText(app(" STREAMS alice@a.example:1")));
    EXPECT_EQ((Texts{alter(" CONNECT bob@b.example"), app(" CONNECTING bob@b.example"),
                     app(" STREAMS bob@b.example:1")}),
              a.texts);
    a.texts.clear();
    b.texts.clear();
  }

  // Reads one message from the stream; "" when no READ reply came.
  std::string readOne(BusClient& c, const std::string& ref) {
    std::size_t seen = c.texts.size();
    c.send(alter(" READ " + ref));
    std::string prefix = alter(" READ " + ref + " ");
    std::string got;
    c.waitFor(
        [&] {
          for (std::size_t i = seen; i < c.texts.size(); ++i)
            if (c.texts[i].rfind(prefix, 0) == 0) {
              got = c.texts[i].substr(prefix.size());
              return true;
            }
          return false;
        },
        5000);
    return got;
  }

  // A READ with nothing held is answered with the empty list, not an empty READ.
  bool nothingToRead(BusClient& c, const std::string& ref) {
    c.waitText("(settle)", 200);
    c.texts.clear();
    c.send(alter(" READ " + ref));
    bool empty = c.waitText(app(" RECEIVED"));
    for (const std::string& t : c.texts)
      if (t.rfind(alter(" READ "), 0) == 0) return false;
    return empty;
  }
};

// The library's lines come into the log once named, with the desktop really served.
TEST_F(MessengerTest, TheLogNamesTheProgramOnceAndTheDesktopItServes) {
  ASSERT_TRUE(bob_.start(dir("bob"), "bob@b.example", "bob-pw", server_.port(), server_.caFile()));
  ASSERT_TRUE(bob_.waitLog("signed in as bob@b.example/pontra")) << bob_.log();
  BusClient b(bob_.desktop(), scope_.loop);
  ASSERT_TRUE(b.attach());
  EXPECT_TRUE(bob_.waitLog("xmppmessenger: attach status 0 to window ")) << bob_.log();
  EXPECT_NE(std::string::npos,
            bob_.log().find("xmppmessenger: xmppmessenger on " + bob_.desktop() + ", window "))
      << bob_.log();
  EXPECT_EQ(std::string::npos, bob_.log().find("xmppmessenger: xmppmessenger:")) << bob_.log();
}

TEST_F(MessengerTest, ContactsAndPresenceComeFromTheRoster) {
  startPair();
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  ASSERT_TRUE(a.attach());
  ASSERT_TRUE(b.attach());
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"SEARCH FRIENDS", "USERS bob@b.example"},
      {"GET CURRENTUSERHANDLE", "CURRENTUSERHANDLE alice@a.example"},
      {"GET USER bob@b.example ONLINESTATUS", "USER bob@b.example ONLINESTATUS ONLINE"},
      {"GET USER bob@b.example BUDDYSTATUS", "USER bob@b.example BUDDYSTATUS 3"},
      {"GET USER carol@a.example ONLINESTATUS", "USER carol@a.example ONLINESTATUS OFFLINE"},
      {"GET USERSTATUS", "USERSTATUS ONLINE"},
      {"GET APPLICATION x CONNECTABLE", "ERROR 530 Invalid application name"},
      {"SING", "ERROR 2 Unknown command"},
  };
  for (const Case& c : cases) {
    a.texts.clear();
    ASSERT_EQ(1, a.send(c.command)) << c.command;
    EXPECT_TRUE(a.waitText(c.reply)) << c.command;
    EXPECT_EQ(1u, a.texts.size()) << c.command;
  }
  // Presence words: XMPP show values as the status words of the desktop API.
  struct Presence {
    const char* verb;
    const char* word;
  } presences[] = {{"away", "AWAY"}, {"xa", "NA"}, {"dnd", "DND"}, {"online", "ONLINE"}};
  for (const Presence& p : presences) {
    int code = -1;
    EXPECT_EQ("", bob_.ctl(std::string("presence ") + p.verb, &code));
    EXPECT_EQ(0, code);
    EXPECT_TRUE(b.waitText(std::string("USERSTATUS ") + p.word)) << p.verb;
    EXPECT_TRUE(a.waitText(std::string("USER bob@b.example ONLINESTATUS ") + p.word)) << p.verb;
    a.texts.clear();
    b.texts.clear();
  }
  // The gateway's own SET USERSTATUS goes out as presence too.
  ASSERT_EQ(1, b.send("SET USERSTATUS DND"));
  EXPECT_TRUE(b.waitText("USERSTATUS DND"));
  EXPECT_TRUE(a.waitText("USER bob@b.example ONLINESTATUS DND"));
  ASSERT_EQ(1, b.send("SET USERSTATUS SLEEPY"));
  EXPECT_TRUE(b.waitText("ERROR 534 Invalid status"));
  EXPECT_EQ("state: online\njid: alice@a.example/pontra\nstreams: 0\nresumed: 0\nsignins: 1\n",
            alice_.ctl("status"));
  EXPECT_EQ("bob@b.example both DND\n", alice_.ctl("contacts"));
  int code = 0;
  alice_.ctl("presence asleep", &code);
  EXPECT_EQ(1, code);
}

TEST_F(MessengerTest, StreamsCarryEveryWriteExactlyAndEndOnBothSides) {
  startPair();
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  withApplication(a, b);
  // An application bob never created is nobody's to connect to.
  ASSERT_EQ(1, a.send("CREATE APPLICATION Other"));
  ASSERT_TRUE(a.waitText("CREATE APPLICATION Other"));
  ASSERT_EQ(1, a.send("GET APPLICATION Other CONNECTABLE"));
  EXPECT_TRUE(a.waitText("APPLICATION Other CONNECTABLE"));
  ASSERT_EQ(1, a.send("ALTER APPLICATION Other CONNECT bob@b.example"));
  EXPECT_TRUE(a.waitText("ERROR 531 Invalid user"));
  a.texts.clear();
  connect(a, b);
  EXPECT_NE(std::string::npos, alice_.ctl("status").find("streams: 1"));

  std::string hex;
  for (int i = 0; i < 20560; ++i) hex += "0123456789abcdef"[(i * 7 + i / 13) % 16];
  const Texts messages = {hex, "text, not hex: ALTER me", "00", "0A0b"};
  for (const std::string& m : messages) {
    a.texts.clear();
    ASSERT_EQ(1, a.send(alter(" WRITE bob@b.example:1 " + m)));
    ASSERT_TRUE(a.waitText(app(" SENDING")));
    EXPECT_EQ(alter(" WRITE bob@b.example:1"), a.texts.at(0));
    ASSERT_TRUE(b.waitFor([&] {
      for (const std::string& t : b.texts)
        if (t.rfind(app(" RECEIVED alice@a.example:1="), 0) == 0) return true;
      return false;
    }));
    EXPECT_EQ(m, readOne(b, "alice@a.example:1"));
    b.texts.clear();
  }
  // The other way.
  ASSERT_EQ(1, b.send(alter(" WRITE alice@a.example:1 cafe")));
  ASSERT_TRUE(a.waitText(app(" RECEIVED bob@b.example:1=4")));
  EXPECT_EQ("cafe", readOne(a, "bob@b.example:1"));
  EXPECT_TRUE(nothingToRead(a, "bob@b.example:1"));

  a.texts.clear();
  b.texts.clear();
  ASSERT_EQ(1, a.send(alter(" DISCONNECT bob@b.example:1")));
  EXPECT_TRUE(a.waitText(app(" STREAMS")));
  EXPECT_TRUE(b.waitText(app(" STREAMS")));
  EXPECT_TRUE(
      waitUntil([&] { return bob_.ctl("status").find("streams: 0") != std::string::npos; }));
}

// BYTESTREAMS picks the transport; the log names it per stream. A SOCKS5 offer the far side
// does not take (it wants in-band only) and one with nothing to offer (no proxy on this
// server) both end up in band; a stream carries data both ways whatever carries it.
class TransportTest : public MessengerTest {
 protected:
  void carries(const std::string& aliceExtra, const std::string& bobExtra,
               const std::string& transport, const std::string& note) {
    startPair(aliceExtra, bobExtra);
    BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
    withApplication(a, b);
    connect(a, b);
    EXPECT_TRUE(alice_.waitLog("is bob@b.example:1 over " + transport)) << alice_.log();
    EXPECT_TRUE(bob_.waitLog("is alice@a.example:1 over " + transport)) << bob_.log();
    if (!note.empty()) {
      EXPECT_TRUE(alice_.waitLog(note)) << alice_.log();
    }
    std::string big;
    for (int i = 0; i < 60000; ++i) big += "0123456789abcdef"[(i * 5 + i / 7) % 16];
    for (const std::string& m : {big, std::string("a"), big.substr(0, 999)}) {
      a.texts.clear();
      ASSERT_EQ(1, a.send(alter(" WRITE bob@b.example:1 " + m)));
      ASSERT_TRUE(a.waitText(app(" SENDING")));
      ASSERT_TRUE(b.waitFor([&] {
        for (const std::string& t : b.texts)
          if (t.rfind(app(" RECEIVED alice@a.example:1="), 0) == 0) return true;
        return false;
      }));
      EXPECT_EQ(m, readOne(b, "alice@a.example:1"));
      b.texts.clear();
    }
    ASSERT_EQ(1, b.send(alter(" WRITE alice@a.example:1 " + big)));
    ASSERT_TRUE(a.waitText(app(" RECEIVED bob@b.example:1=" + std::to_string(big.size()))));
    EXPECT_EQ(big, readOne(a, "bob@b.example:1"));
    ASSERT_EQ(1, a.send(alter(" DISCONNECT bob@b.example:1")));
    EXPECT_TRUE(b.waitText(app(" STREAMS")));
  }
};

TEST_F(TransportTest, DirectSocks5ByDefault) {
  carries("", "", "socks5 direct 127.0.0.1:", "");
}
TEST_F(TransportTest, InBandWhenAskedFor) {
  carries("BYTESTREAMS = ibb\n", "", "ibb", "opening a bytestream to bob@b.example/pontra");
}
TEST_F(TransportTest, InBandWhenTheFarSideTakesNoSocks5) {
  carries("", "BYTESTREAMS = ibb\n", "ibb",
          "(refused by the far side (item-not-found)): opening an in-band bytestream");
}
TEST_F(TransportTest, InBandWhenThereIsNoProxyToOffer) {
  carries("BYTESTREAMS = proxy, ibb\n", "", "ibb", "no SOCKS5 proxy: ");
}

// The gateway writes its next packet only after an empty SENDING. A reader that stops reading
// must hold that SENDING back once its hold-back and the sender's window are full, and get
// every message in order when it reads again.
TEST_F(MessengerTest, ASlowReaderHoldsTheSendersSendingAndLosesNothing) {
  startPair("WINDOW = 2\nBYTESTREAMS = ibb\n", "BYTESTREAMS = ibb\n");
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  withApplication(a, b);
  connect(a, b);
  Texts sent;
  auto write = [&] {
    std::string m;
    for (int k = 0; k < 2000; ++k) m += "0123456789abcdef"[(sent.size() * 31 + k) % 16];
    sent.push_back(m);
    a.texts.clear();
    a.send(alter(" WRITE bob@b.example:1 " + m));
  };
  // Nobody reads: the hold-back (4) and the window (2) take six; the seventh stays sending.
  int taken = 0;
  for (int i = 0; i < 10; ++i) {
    write();
    if (!a.waitText(app(" SENDING"), 2000)) break;
    ++taken;
  }
  EXPECT_EQ(6, taken);
  EXPECT_FALSE(a.waitText(app(" SENDING"), 1000));  // still held a second later
  // Reading again (as the gateway does: READ while a RECEIVED list names the stream, one READ
  // at a time, here one every 30 ms) lets the rest through, one write per empty SENDING; nothing
  // is lost or reordered.
  Texts got;
  bool held = true, available = true, reading = false;
  std::size_t cursor = 0;
  const std::string readPrefix = alter(" READ alice@a.example:1 ");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < 30 && std::chrono::steady_clock::now() < end) {
    for (; cursor < b.texts.size(); ++cursor) {
      const std::string& t = b.texts[cursor];
      if (t.rfind(readPrefix, 0) == 0) {
        got.push_back(t.substr(readPrefix.size()));
        reading = false;
      } else if (t.rfind(app(" RECEIVED"), 0) == 0) {
        available = t != app(" RECEIVED");
        if (!available) reading = false;  // the answer to a READ that found nothing
      }
    }
    if (available && !reading) {
      b.send(alter(" READ alice@a.example:1"));
      reading = true;
    }
    if (held && std::find(a.texts.begin(), a.texts.end(), app(" SENDING")) != a.texts.end())
      held = false;
    if (!held && sent.size() < 30) {
      write();
      held = true;
    }
    a.waitText("(nothing)", 30);
  }
  ASSERT_EQ(30u, got.size()) << alice_.ctl("status") << bob_.ctl("status") << "sent " << sent.size()
                             << " held " << held;
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(sent[i], got[i]) << "message " << i;
}

TEST_F(MessengerTest, AContactThatQuitsClosesItsStreams) {
  startPair();
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  withApplication(a, b);
  connect(a, b);
  EXPECT_EQ(0, bob_.quit());
  EXPECT_TRUE(a.waitText(app(" STREAMS")));
  EXPECT_TRUE(a.waitText("USER bob@b.example ONLINESTATUS OFFLINE"));
  // Over SOCKS5 the stream's own end and the presence race: either ends it.
  EXPECT_TRUE(waitUntil([&] {
    return alice_.countLog("streams ended: bob@b.example/pontra closed by the far side") +
               alice_.countLog("streams ended: bob@b.example/pontra went offline") >
           0;
  })) << alice_.log();
  a.texts.clear();
  ASSERT_EQ(1, a.send(std::string("GET APPLICATION ") + kApp + " CONNECTABLE"));
  EXPECT_TRUE(a.waitText(app(" CONNECTABLE")));
}

// A contact whose messenger vanishes (its session ends on the server without a word) goes
// offline, and that ends the streams to it, as a cut link does.
class VanishingContactTest : public MessengerTest {
 protected:
  Prosody::Options options() override {
    Prosody::Options o = MessengerTest::options();
    o.hibernationSeconds = 1;
    return o;
  }
};

// In-band: a SOCKS5 stream ends on its own connection's end first.
TEST_F(VanishingContactTest, AContactGoingOfflineEndsItsStreams) {
  startPair("BYTESTREAMS = ibb\n", "BYTESTREAMS = ibb\n");
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  withApplication(a, b);
  connect(a, b);
  bob_.kill();
  EXPECT_TRUE(a.waitText(app(" STREAMS")));
  EXPECT_TRUE(a.waitText("USER bob@b.example ONLINESTATUS OFFLINE"));
  EXPECT_TRUE(alice_.waitLog("streams ended: bob@b.example/pontra went offline (1 stream)"))
      << alice_.log();
  EXPECT_NE(std::string::npos, alice_.ctl("status").find("streams: 0"));
}

class LongJidTest : public XmppTest {
 protected:
  Prosody::Options options() override {
    Prosody::Options o = XmppTest::options();
    o.accounts.push_back({longUser(), "a.example", "long-pw"});
    return o;
  }
  static std::string longUser() { return std::string(42, 'x'); }  // 52 bytes with @a.example
};

TEST_F(LongJidTest, AContactWhoseJidIsTooLongIsLeftOutWithALogLine) {
  std::string longJid = longUser() + "@a.example";
  ASSERT_TRUE(alice_.start(dir("alice"), "alice@a.example", "alice-pw", server_.port(),
                           server_.caFile(), "SUBSCRIBE = " + longJid + "\n"));
  ASSERT_TRUE(alice_.waitLog("signed in as"));
  pid_t peer = spawn({peerBinary(), "stay", longJid, "long-pw", std::to_string(server_.port()),
                      server_.caFile(), "alice@a.example", "20"},
                     dir("peer.log"));
  ASSERT_TRUE(waitUntil([&] {
    return alice_.ctl("contacts").find(longJid + " both ONLINE") != std::string::npos;
  })) << alice_.ctl("contacts")
      << readFile(dir("peer.log"));
  EXPECT_TRUE(alice_.waitLog("contact left out: " + longJid + " (longer than 49 bytes)"));
  EXPECT_EQ(1, alice_.countLog("contact left out: "));
  BusClient a(alice_.desktop(), scope_.loop);
  ASSERT_TRUE(a.attach());
  ASSERT_EQ(1, a.send("SEARCH FRIENDS"));
  EXPECT_TRUE(a.waitText("USERS"));
  ::kill(peer, SIGTERM);
  testsupport::waitExit(peer);
}

}  // namespace
}  // namespace xmpptest
