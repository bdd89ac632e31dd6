// The gate every received stanza passes before gloox: who may change the roster, whose
// answers count, who learns what this side runs and who may ask for a bytestream; and the
// random source gloox draws its SCRAM nonce from.

#include <gloox/disco.h>
#include <gloox/iq.h>
#include <gloox/iqhandler.h>
#include <gloox/rostermanager.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base64.h"
#include "capture_client.h"
#include "ibbelement.h"
#include "ibbstream.h"
#include "stanzaid.h"

namespace xmpp {
namespace {

class Answers : public gloox::IqHandler {
 public:
  bool handleIq(const gloox::IQ&) override { return false; }
  void handleIqID(const gloox::IQ& iq, int) override { from.push_back(iq.from().full()); }
  std::vector<std::string> from;
};

class GateTest : public ::testing::Test {
 protected:
  static constexpr int kMaxDepth = static_cast<int>(StanzaGate::kMaxDepth);
  void SetUp() override {
    c.client.gate().setLog([this](const std::string& line) { lines.push_back(line); });
    c.client.gate().setContacts([](const std::string& bare) { return bare == "alice@a.example"; });
    c.client.gate().setRefused(
        [this](const std::string& from, const std::string& why) { refused.push_back(from); });
    c.client.disco()->setIdentity("client", "pc", "pontra");
    c.client.disco()->setVersion("xmppmessenger", "1");
    c.client.disco()->addFeature("urn:x-pontra:ap2ap:0#App");
    c.takeSent();
  }
  bool logged(const std::string& part) const {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  CaptureClient c{"bob@b.example/pontra"};
  std::vector<std::string> lines;
  std::vector<std::string> refused;
};

// RFC 6121 2.1.6: a push without a sender or from the account's bare JID, nothing else.
TEST_F(GateTest, OnlyTheAccountsServerChangesTheRoster) {
  struct Case {
    const char* name;
    const char* from;  // nullptr: no from attribute
    bool taken;
  } cases[] = {
      {"no sender", nullptr, true},
      {"the account's bare JID", "bob@b.example", true},
      {"a stranger", "carol@a.example/x", false},
      {"a contact", "alice@a.example/pontra", false},
      {"another resource of the account", "bob@b.example/phone", false},
      {"the server's domain", "b.example", false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string item = "item" + std::to_string(++n) + "@c.example";
    std::string from = k.from ? std::string(" from='") + k.from + "'" : "";
    lines.clear();
    c.feed("<iq type='set' id='push" + std::to_string(n) + "'" + from +
           "><query xmlns='jabber:iq:roster'><item jid='" + item +
           "' subscription='both'/></query></iq>");
    gloox::RosterItem* got = c.client.rosterManager()->getRosterItem(gloox::JID(item));
    EXPECT_EQ(k.taken, got != nullptr);
    EXPECT_EQ(k.taken, c.takeSent().find("type='result'") != std::string::npos);
    EXPECT_EQ(!k.taken, logged("dropped a roster push from " + std::string(k.from ? k.from : "")));
  }
}

TEST_F(GateTest, AnAnswerCountsOnlyFromWhomItWasAsked) {
  Answers answers;
  gloox::IQ iq(gloox::IQ::Get, gloox::JID("alice@a.example/pontra"), newStanzaId());
  c.client.ask(iq, &answers, 1);
  EXPECT_EQ(32u, iq.id().size());
  EXPECT_EQ(1u, c.client.gate().expectedAnswers());
  // A stranger who saw or guessed the id, another resource of the contact, another domain.
  for (const char* forger : {"carol@a.example/x", "alice@a.example/other", "c.example"})
    c.feed("<iq type='result' id='" + iq.id() + "' from='" + forger + "'/>");
  EXPECT_TRUE(answers.from.empty());
  EXPECT_TRUE(
      logged("dropped an answer from carol@a.example/x to a question put to "
             "alice@a.example/pontra"));
  c.feed("<iq type='result' id='" + iq.id() + "' from='alice@a.example/pontra'/>");
  EXPECT_EQ((std::vector<std::string>{"alice@a.example/pontra"}), answers.from);
  EXPECT_EQ(0u, c.client.gate().expectedAnswers());
  // The contact's server answers for it (its resource went away).
  gloox::IQ second(gloox::IQ::Set, gloox::JID("alice@a.example/pontra"), newStanzaId());
  c.client.ask(second, &answers, 2);
  c.feed("<iq type='error' id='" + second.id() +
         "' from='a.example'><error type='cancel'><service-unavailable "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  EXPECT_EQ(2u, answers.from.size());
  // An answer to nothing asked: from the own server it goes on (gloox's own questions), from
  // anyone else it stops here.
  lines.clear();
  c.feed("<iq type='result' id='gloox-own' from='b.example'/>");
  c.feed("<iq type='result' id='gloox-own' from='dave@d.example/x'/>");
  EXPECT_EQ(1u, lines.size());
  EXPECT_TRUE(logged("dropped an answer from dave@d.example/x to nothing asked of it"));
}

TEST_F(GateTest, IdsOfOurOwnAreUnguessable) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newStanzaId();
    EXPECT_EQ(32u, id.size());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef"));
    ids.insert(id);
  }
  EXPECT_EQ(1000u, ids.size());
}

// Strangers see what any client shows; contacts (and the account itself) see the program.
TEST_F(GateTest, StrangersSeeAPlainClientAndContactsTheProgram) {
  struct Case {
    const char* name;
    const char* from;
    bool full;
  } cases[] = {{"a stranger", "carol@a.example/x", false},
               {"a contact", "alice@a.example/pontra", true},
               {"another resource of the account", "bob@b.example/phone", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.feed(std::string("<iq type='get' id='i1' from='") + k.from +
           "'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
    std::string info = c.takeSent();
    EXPECT_NE(std::string::npos, info.find("type='result'")) << info;
    EXPECT_NE(std::string::npos, info.find("category='client'")) << info;
    EXPECT_EQ(k.full, info.find("pontra") != std::string::npos) << info;
    EXPECT_EQ(k.full, info.find("urn:x-pontra:ap2ap:0#App") != std::string::npos) << info;
    EXPECT_EQ(k.full, info.find("jabber:iq:version") != std::string::npos) << info;
    c.feed(std::string("<iq type='get' id='v1' from='") + k.from +
           "'><query xmlns='jabber:iq:version'/></iq>");
    std::string version = c.takeSent();
    EXPECT_EQ(k.full, version.find("xmppmessenger") != std::string::npos) << version;
    EXPECT_EQ(!k.full, version.find("service-unavailable") != std::string::npos) << version;
  }
  // A stranger asking for a node (the capabilities of the program) learns nothing either.
  c.feed(
      "<iq type='get' id='n1' from='carol@a.example/x'><query "
      "xmlns='http://jabber.org/protocol/disco#info' node='http://camaya.net/gloox#x'/></iq>");
  std::string node = c.takeSent();
  EXPECT_NE(std::string::npos, node.find("item-not-found")) << node;
}

TEST_F(GateTest, BytestreamRequestsComeOnlyFromContacts) {
  const std::string open =
      "<open xmlns='http://jabber.org/protocol/ibb' sid='s1' block-size='16384' stanza='iq'/>";
  const std::string s5b =
      "<query xmlns='http://jabber.org/protocol/bytestreams' sid='s2' mode='tcp'/>";
  struct Case {
    const char* name;
    const char* from;
    const std::string& request;
    bool refusedHere;
  } cases[] = {{"a stranger's in-band open", "carol@a.example/x", open, true},
               {"a stranger's SOCKS5 offer", "carol@a.example/x", s5b, true},
               {"the contact's bare JID", "alice@a.example", open, true},
               {"the contact's resource", "alice@a.example/pontra", open, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    refused.clear();
    c.feed(std::string("<iq type='set' id='b1' from='") + k.from + "'>" + k.request + "</iq>");
    std::string answer = c.takeSent();
    EXPECT_EQ(k.refusedHere, !refused.empty());
    EXPECT_EQ(k.refusedHere, answer.find("not-acceptable") != std::string::npos) << answer;
  }
}

// gloox 1.0.24 reads past its buffer on a JID part of 1023 bytes (and then may take the JID as
// empty): such an address never reaches it.
TEST_F(GateTest, ASenderThatIsNoValidJidReachesNobody) {
  std::string from = "carol@a.example/" + std::string(1023, 'r');
  c.feed("<iq type='set' id='x1' from='" + from +
         "'><query xmlns='jabber:iq:roster'><item jid='carol@a.example' "
         "subscription='both'/></query></iq>");
  c.feed("<presence from='" + from + "'/>");
  EXPECT_EQ(nullptr, c.client.rosterManager()->getRosterItem(gloox::JID("carol@a.example")));
  EXPECT_EQ("", c.takeSent()) << "not even an error goes back to an address that is none";
  ASSERT_EQ(1u, lines.size()) << "the second drop folds into the first line";
  EXPECT_TRUE(
      logged("dropped a stanza from an address that is not a valid JID: carol@a.example/rrr"))
      << lines[0];
  // One byte shorter is a JID; an address of 1023 bytes inside a contact's stanza (roster item
  // exchange, which gloox parses) stops it too.
  lines.clear();
  c.feed("<iq type='get' id='x2' from='alice@a.example/" + std::string(1022, 'r') +
         "'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
  EXPECT_NE(std::string::npos, c.takeSent().find("type='result'"));
  c.feed(
      "<message from='alice@a.example/pontra'><x xmlns='http://jabber.org/protocol/rosterx'>"
      "<item action='add' jid='" +
      std::string(1023, 'd') + "@d.example'/></x></message>");
  EXPECT_TRUE(
      logged("dropped a stanza from alice@a.example/pontra: it names an address that is "
             "not a valid JID"));
}

// Every answer waits in gloox's stream-management queue until the server acknowledges it:
// strangers get a burst of answers and then a bounded rate, with one line for the rest; the
// account, its server and contacts are answered as ever.
TEST_F(GateTest, StrangersQuestionsAreAnsweredAtABoundedRate) {
  auto answered = [this](const std::string& from, int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
      c.feed("<iq type='get' id='q" + std::to_string(i) + "' from='" + from +
             "'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
      n += c.takeSent().find("type='result'") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  int stranger = answered("carol@a.example/x", 1000);
  EXPECT_GE(stranger, StanzaGate::kStrangerBurst);
  EXPECT_LT(stranger, 500) << "a burst and what the rate adds while the rest come";
  EXPECT_EQ(1u, lines.size());
  EXPECT_TRUE(
      logged("dropped a request from carol@a.example/x: strangers get at most 100 "
             "answers a second"));
  EXPECT_EQ(0, answered("dave@d.example/y", 1)) << "the budget is for all strangers at once";
  EXPECT_EQ(300, answered("alice@a.example/pontra", 300));
  EXPECT_EQ(300, answered("b.example", 300));
}

// gloox writes out every element it takes by recursion: one nested some ten thousand levels
// deep (a server relays up to its stanza size limit, 512 KiB between servers at Prosody's
// default) would exhaust the stack. Such elements stop at the gate; the client goes on.
TEST_F(GateTest, AnElementNestedDeeperThanXmppNeedsReachesNobody) {
  auto nested = [](const std::string& open, int levels, const std::string& close) {
    std::string xml = open;
    for (int i = 0; i < levels; ++i) xml += "<a>";
    for (int i = 0; i < levels; ++i) xml += "</a>";
    return xml + close;
  };
  // A ping with children: answered when it gets through. iq and ping are levels 1 and 2.
  auto ping = [&](const std::string& id, int depth) {
    return nested(
        "<iq type='get' id='" + id + "' from='dave@d.example/y'><ping xmlns='urn:xmpp:ping'>",
        depth - 2, "</ping></iq>");
  };
  struct Case {
    const char* name;
    std::string xml;
    bool taken;
    const char* line;
  } cases[] = {
      {"a stranger's message 75000 deep",
       nested("<message from='carol@a.example/x' type='chat'><x xmlns='urn:x'>", 75000,
              "</x></message>"),
       false, "dropped a stanza from carol@a.example/x: its elements nest 75002 deep"},
      {"a stream feature from the server 75000 deep",
       nested("<stream:features><x xmlns='urn:x'>", 75000, "</x></stream:features>"), false,
       "dropped a <features> element: its elements nest 75002 deep"},
      {"a ping as deep as taken", ping("p64", GateTest::kMaxDepth), true, nullptr},
      {"a ping one level deeper", ping("p65", GateTest::kMaxDepth + 1), false,
       "its elements nest 65 deep (no more than 64 are taken)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lines.clear();
    c.feed(k.xml);
    std::string sent = c.takeSent();
    EXPECT_EQ(k.taken, sent.find("type='result'") != std::string::npos) << sent;
    EXPECT_EQ(k.taken, lines.empty());
    EXPECT_TRUE(!k.line || logged(k.line)) << (lines.empty() ? "no line" : lines[0]);
    // The stream goes on.
    c.feed("<iq type='get' id='after' from='carol@a.example/x'><ping xmlns='urn:xmpp:ping'/></iq>");
    EXPECT_NE(std::string::npos, c.takeSent().find("id='after'"));
  }
}

// What reaches gloox's parser is bounded per element, not per read: many stanzas in one read,
// and one just within the bound, are all taken; one beyond it ends the line and nothing more
// of it is parsed.
TEST(ParserBounds, EachElementIsBoundedNotTheStream) {
  auto ping = [](const std::string& id, std::size_t padding) {
    return "<iq type='get' id='" + id + "' from='b.example'><ping xmlns='urn:xmpp:ping'><x>" +
           std::string(padding, 'p') + "</x></ping></iq>";
  };
  auto answers = [](const std::string& sent) {
    int n = 0;
    for (std::size_t at = sent.find("type='result'"); at != std::string::npos;
         at = sent.find("type='result'", at + 1))
      ++n;
    return n;
  };
  const std::size_t bound = XmppClient::kMaxElementBytes;
  CaptureClient c("bob@b.example/pontra");
  std::vector<std::string> overflows;
  c.client.setOverflow([&](const std::string& why) { overflows.push_back(why); });
  c.takeSent();
  std::string many;
  for (int i = 0; i < 100; ++i) many += ping("m" + std::to_string(i), 60000);
  c.feed(many);
  EXPECT_EQ(100, answers(c.takeSent())) << "6 MB in one read, 60 KB each";
  std::string within = ping("w", bound - (16 << 10) - 200);
  for (std::size_t at = 0; at < within.size(); at += 65536) c.feed(within.substr(at, 65536));
  EXPECT_EQ(1, answers(c.takeSent())) << "an element just within the bound";
  EXPECT_TRUE(overflows.empty());
  c.feed("<message from='b.example'><body>" + std::string(bound, 'x') + "</body></message>" +
         ping("after", 0));
  ASSERT_EQ(1u, overflows.size());
  EXPECT_EQ("the server sent an element of more than 4 MiB", overflows[0]);
  EXPECT_EQ(0, answers(c.takeSent())) << "nothing after the bound is parsed";
}

// Within the bound of one element fit some 600000 levels of nesting, ten times what gloox's
// recursive delete takes on 8 MiB of stack: what nests too deep is cut out before gloox parses
// it. A stanza so nested is dropped with a line and the stream goes on; one that only opens
// elements until it passes the bound ends the line, and its tags are deleted safely.
TEST(ParserBounds, NestingWithinTheBoundNeverReachesGloox) {
  const std::size_t bound = XmppClient::kMaxElementBytes;
  const int levels = static_cast<int>((bound - (16 << 10)) / 7);
  struct Case {
    const char* name;
    std::string xml;
    const char* line;
    const char* overflow;
  } cases[] = {
      {"a stanza nested just within the bound",
       "<message from='carol@a.example/x'>" +
           [&] {
             std::string deep;
             for (int i = 0; i < levels; ++i) deep += "<a>";
             for (int i = 0; i < levels; ++i) deep += "</a>";
             return deep;
           }() +
           "</message>",
       "its elements nest", nullptr},
      {"elements only opened, past the bound",
       "<message from='carol@a.example/x'>" +
           [&] {
             std::string deep;
             for (std::size_t i = 0; i < bound / 3 + 1; ++i) deep += "<a>";
             return deep;
           }(),
       nullptr, "the server sent an element of more than 4 MiB"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> lines, overflows;
    {
      CaptureClient c("bob@b.example/pontra");
      c.client.gate().setLog([&](const std::string& line) { lines.push_back(line); });
      c.client.setOverflow([&](const std::string& why) { overflows.push_back(why); });
      c.takeSent();
      for (std::size_t at = 0; at < k.xml.size(); at += 65536) c.feed(k.xml.substr(at, 65536));
      c.feed("<iq type='get' id='after' from='b.example'><ping xmlns='urn:xmpp:ping'/></iq>");
      bool answered = c.takeSent().find("id='after'") != std::string::npos;
      EXPECT_EQ(k.overflow == nullptr, answered);
    }
    if (k.line) {
      ASSERT_EQ(1u, lines.size());
      EXPECT_NE(std::string::npos,
                lines[0].find("dropped a stanza from carol@a.example/x: its elements nest " +
                              std::to_string(levels + 1) + " deep (no more than 64 are taken)"))
          << lines[0];
    }
    if (k.overflow) {
      ASSERT_EQ(1u, overflows.size());
      EXPECT_EQ(k.overflow, overflows[0]);
    } else {
      EXPECT_TRUE(overflows.empty());
    }
  }
}

// The bounds leave alone what our peers and servers send: the largest In-Band Bytestream
// chunk we send, a roster of 400 contacts with their groups, a question for our features,
// each in small pieces as a socket would give them.
TEST(ParserBounds, WhatPeersAndServersSendPassesWhole) {
  std::string chunk;
  for (int i = 0; i < IbbStream::kBlockSize; ++i) chunk += static_cast<char>(i * 7);
  std::unique_ptr<gloox::Tag> data(IbbElement::data("s1", 65535, encodeBase64(chunk)).tag());
  std::string roster = "<iq type='set' id='push'><query xmlns='jabber:iq:roster'>";
  for (int i = 0; i < 400; ++i)
    roster += "<item jid='contact" + std::to_string(i) +
              "@c.example' subscription='both' name='Contact " + std::to_string(i) +
              "'><group>Team</group><group>Group " + std::to_string(i % 7) + "</group></item>";
  roster += "</query></iq>";
  struct Case {
    const char* name;
    std::string xml;
    const char* id;
  } cases[] = {
      {"an In-Band Bytestream chunk of 64 KiB",
       "<iq type='set' id='ibb' from='alice@a.example/pontra'>" + data->xml() + "</iq>", "ibb"},
      {"a roster of 400 contacts", roster, "push"},
      {"a question for our features",
       "<iq type='get' id='disco' from='alice@a.example/pontra'><query "
       "xmlns='http://jabber.org/protocol/disco#info'/></iq>",
       "disco"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CaptureClient c("bob@b.example/pontra");
    std::vector<std::string> lines, overflows;
    c.client.gate().setLog([&](const std::string& line) { lines.push_back(line); });
    c.client.gate().setContacts([](const std::string& bare) { return bare == "alice@a.example"; });
    c.client.setOverflow([&](const std::string& why) { overflows.push_back(why); });
    c.takeSent();
    for (std::size_t at = 0; at < k.xml.size(); at += 1024) c.feed(k.xml.substr(at, 1024));
    EXPECT_NE(std::string::npos, c.takeSent().find("id='" + std::string(k.id) + "'"));
    EXPECT_TRUE(lines.empty()) << lines[0];
    EXPECT_TRUE(overflows.empty()) << overflows[0];
  }
}

// gloox seeds rand() with the time whenever a client is made: two made in the same second
// would draw the same SCRAM nonce.
TEST(GlooxRandom, ClientsMadeAtOnceDrawDifferentNonces) {
  XmppClient first(gloox::JID("bob@b.example/pontra"), "pw");
  XmppClient second(gloox::JID("bob@b.example/pontra"), "pw");
  std::string a = first.nonce(), b = second.nonce();
  EXPECT_EQ(32u, a.size());
  EXPECT_NE(a, b);
  // After gloox's own reseeding with the time, the refill makes it unpredictable again.
  ::srand(static_cast<unsigned>(::time(nullptr)));
  std::string timed = first.nonce();
  ::srand(static_cast<unsigned>(::time(nullptr)));
  XmppClient::seedRandom();
  EXPECT_NE(timed, first.nonce());
}

}  // namespace
}  // namespace xmpp
