// Streams of several contacts and several streams of one contact in one application: who may
// open them, how many, and that one stream's stalled reader or pending data holds back no other.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ap2ap/qb_skypeapplication.h"
#include "ap2ap/stream_fixture.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "support/qb_que.h"

using namespace tunneltest;

namespace {

constexpr const char* kApp = "PontraForZev2000";
constexpr const char* kRefused = "%s用 Skype STREAM は %s と　ID=%d を切断(拒否）";

class PeersTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    QB_SKYPEMODEL::getInstance()->notifyUsers("bob,carol,dave");  // bob is selected
    app.setApplicationName(kApp, 0);
    settings.appMode = 0;
    settings.allowManyPeers = 1;
    settings.enableUser = 1;
    recorder.commands.clear();
    eventLog.lines.clear();
  }
  void TearDown() override {
    QB_SKYPEMODEL::releaseInstance();
    QB_SKYPECOM::releaseInstance();
    TunnelTest::TearDown();
  }
  int refusedLines(const char* user, int id) {
    char text[256];
    std::snprintf(text, sizeof text, kRefused, getEntryName(0), user, id);
    return eventLog.count("EV", text);
  }
  std::vector<std::string> idsOf() const {
    std::vector<std::string> ids;
    for (int i = 0; i < app.slotCount(); ++i)
      if (QB_SKYPESTREAM* s = app.streamAt(i))
        ids.push_back(std::string(s->getUser()) + ":" + std::to_string(s->getId()));
    return ids;
  }
  // A stream whose local program does not read: its endpoint's receive queue is full.
  void stall(QB_SKYPESTREAM* stream) {
    auto owned = std::make_unique<TestManager>();
    QB_SOCKETTCP* main = owned->addMain();
    stream->setTcpManager(std::move(owned));
    unsigned char packet[40] = {};
    for (int i = 0; i < QB_QUE::kEntries; ++i) main->receiveQueue()->enqueue(packet, 40);
  }

  QB_SKYPEAPPLICATION app;
};

// A server takes streams of many contacts at once, and up to MAXCONNECTIONS of each.
TEST_F(PeersTest, AServerTakesEachContactUpToItsLimit) {
  settings.maxConnections = 2;
  app.application("STREAMS bob:1 carol:2");
  app.application("STREAMS bob:1 carol:2 bob:3 carol:4 bob:5");
  EXPECT_EQ(idsOf(), (std::vector<std::string>{"bob:1", "carol:2", "bob:3", "carol:4"}));
  EXPECT_EQ(refusedLines("bob", 5), 1);
  EXPECT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 DISCONNECT bob:5"), 1);
  EXPECT_EQ(app.streamCount("bob"), 2);
  EXPECT_EQ(app.streamCount(), 4);
}

// A further stream of a contact says at once that it was taken: one null packet at the next
// tick, on it alone.
TEST_F(PeersTest, AServerGreetsAFurtherStreamOfAContact) {
  settings.maxConnections = 4;
  app.application("STREAMS bob:1 carol:2");
  app.timerTick();
  EXPECT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 WRITE"), 0);
  app.application("STREAMS bob:1 carol:2 bob:3");
  app.timerTick();
  ASSERT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 WRITE"), 1);
  ASSERT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 WRITE bob:3 "), 1);
  std::vector<unsigned char> packet = packetOfWrite(recorder.commands.back());
  EXPECT_EQ(tunnel::readHeader(packet.data(), packet.size()).kind, tunnel::kNull);
}

TEST_F(PeersTest, WithOnePeerOnlyTheSecondContactIsRefused) {
  settings.allowManyPeers = 0;
  settings.maxConnections = 8;
  app.application("STREAMS bob:1 carol:2 bob:3");
  EXPECT_EQ(idsOf(), std::vector<std::string>{"bob:1"});
  EXPECT_EQ(refusedLines("carol", 2), 1);
}

// ALLOW names who may open the entry's streams, whatever ENABLEUSER and the selection say; a
// name in it that is not a contact opens nothing.
TEST_F(PeersTest, AllowListDecidesWhoMayOpenStreams) {
  struct Case {
    const char* name;
    const char* allow;
    int enableUser;
    const char* stream;
    bool accepted;
  };
  const Case cases[] = {
      {"ListedContact", "carol,dave", 1, "carol:2", true},
      {"ContactNotListed", "carol,dave", 1, "bob:1", false},
      {"ListedWithoutEnableUser", "carol", 0, "carol:2", true},
      {"SelectedButNotListed", "carol", 0, "bob:1", false},
      {"ListedButNoContact", "mallory carol", 1, "mallory:9", false},
      {"EmptyListKeepsTheOldRule", "", 0, "bob:1", true},
      {"EmptyListKeepsTheOldRuleForOthers", "", 0, "carol:2", false},
      {"BlanksOnly", "  ,  ", 1, "dave:4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.allow = c.allow;
    settings.enableUser = c.enableUser;
    eventLog.lines.clear();
    recorder.commands.clear();
    // An application of its own: a contact's repeated refusals fold into one line.
    QB_SKYPEAPPLICATION entry;
    entry.setApplicationName(kApp, 0);
    entry.application((std::string("STREAMS ") + c.stream).c_str());
    EXPECT_EQ(entry.slotCount(), c.accepted ? 1 : 0);
    std::string user(c.stream, std::strchr(c.stream, ':'));
    int id = std::atoi(std::strchr(c.stream, ':') + 1);
    EXPECT_EQ(refusedLines(user.c_str(), id), c.accepted ? 0 : 1);
    EXPECT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 DISCONNECT"), c.accepted ? 0 : 1);
  }
}

// A client-mode side takes only the streams it asked for: a contact cannot open a listener
// there by opening streams.
TEST_F(PeersTest, AClientRefusesAFurtherStreamItDidNotAskFor) {
  settings.appMode = 1;
  settings.maxConnections = 8;
  settings.clientPort = 0;  // a port the system picks; only the table matters here
  app.application("STREAMS bob:1");
  app.application("STREAMS bob:1 bob:2");
  EXPECT_EQ(idsOf(), std::vector<std::string>{"bob:1"});
  EXPECT_EQ(refusedLines("bob", 2), 1);
}

// The messenger names the stalled stream first: the stream behind it is read all the same.
TEST_F(PeersTest, AStalledReaderDoesNotHoldBackTheReadsOfOthers) {
  app.application("STREAMS bob:1 carol:2");
  stall(app.findStream("bob", 1));
  recorder.commands.clear();
  app.application("RECEIVED bob:1=50 carol:2=70");
  EXPECT_EQ(recorder.commands,
            std::vector<std::string>{"ALTER APPLICATION PontraForZev2000 READ carol:2"});
  EXPECT_EQ(app.findStream("bob", 1)->getReadPending(), 1);
}

// The messenger still sends a stalled contact's data: every other stream may write again.
TEST_F(PeersTest, DataPendingForOneContactHoldsBackNoOtherStream) {
  app.application("STREAMS bob:1 carol:2");
  QB_SKYPESTREAM* bob = app.findStream("bob", 1);
  QB_SKYPESTREAM* carol = app.findStream("carol", 2);
  bob->sendNullPacket();
  carol->sendNullPacket();
  ASSERT_EQ(bob->getSendReady(), 0);
  ASSERT_EQ(carol->getSendReady(), 0);
  app.application("SENDING bob:1=40");
  EXPECT_EQ(bob->getSendReady(), 0);
  EXPECT_EQ(carol->getSendReady(), 1);
  app.application("SENDING");
  EXPECT_EQ(bob->getSendReady(), 1);
}

}  // namespace
