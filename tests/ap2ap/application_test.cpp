#include <gtest/gtest.h>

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

class ListenerRecorder : public QB_SKYPEAPPLICATIONLISTENER {
 public:
  void notifyStreamChange() override { ++streamChanges; }
  void notifyTransferRate(int index, double sent, double received) override {
    rates.push_back({index, sent, received});
  }
  struct Rate {
    int index;
    double sent;
    double received;
  };
  int streamChanges = 0;
  std::vector<Rate> rates;
};

class ApplicationTest : public TunnelTest {
 protected:
  // The records are cleared last, so that what the set-up itself sends or logs does not count in a
  // test.
  void SetUp() override {
    TunnelTest::SetUp();
    QB_SKYPEMODEL::getInstance()->notifyUsers("bob,carol");  // bob is selected
    app.setApplicationName(kApp, 0);
    app.addListener(&listener);
    recorder.commands.clear();
    eventLog.lines.clear();
  }
  void TearDown() override {
    QB_SKYPEMODEL::releaseInstance();
    QB_SKYPECOM::releaseInstance();
    TunnelTest::TearDown();
  }
  // Each format passed here must take a string, a string and an int, in that order: entry name,
  // user and stream ID.
  std::string line(const char* format, const char* user, int id) {
    char text[512];
    std::snprintf(text, sizeof text, format, getEntryName(0), user, id);
    return text;
  }
  int logged(const char* format, const char* user, int id) {
    return eventLog.count("EV", line(format, user, id));
  }

  static constexpr const char* kConnected = "%s用 Skype STREAM は %s と　ID=%d で接続";
  static constexpr const char* kDropped = "%s用 Skype STREAM は %s と　ID=%d を切断";
  // kDropped is the beginning of kRefused, so a substring search for the first finds the second
  // too; the tests tell them apart by ID.
  static constexpr const char* kRefused = "%s用 Skype STREAM は %s と　ID=%d を切断(拒否）";

  QB_SKYPEAPPLICATION app;
  ListenerRecorder listener;
};

// The whole text has to match: neither another name nor the right name with one more character may
// set the created flag. Acceptance is followed at once by the first CONNECTABLE query.
TEST_F(ApplicationTest, CreateEchoIsAcceptedOnlyWhenItEqualsTheCommandSent) {
  app.createApplication();
  ASSERT_EQ(recorder.commands, std::vector<std::string>{"CREATE APPLICATION PontraForZev2000"});
  EXPECT_EQ(app.replyCreateApplication("CREATE APPLICATION Other"), 0);
  EXPECT_EQ(app.replyCreateApplication("CREATE APPLICATION PontraForZev2000x"), 0);
  EXPECT_EQ(app.getCreated(), 0);
  EXPECT_EQ(app.replyCreateApplication("CREATE APPLICATION PontraForZev2000"), 1);
  EXPECT_EQ(app.getCreated(), 1);
  EXPECT_EQ(recorder.commands.back(), "GET APPLICATION PontraForZev2000 CONNECTABLE");
}

TEST_F(ApplicationTest, ConnectableQueryRepeatsEvery301TicksOnceCreated) {
  for (int i = 0; i < 400; ++i) app.timerTick();
  EXPECT_EQ(recorder.count("GET APPLICATION"), 0);
  app.createApplication();
  app.replyCreateApplication("CREATE APPLICATION PontraForZev2000");
  // Drops the query that acceptance sends by itself, which would make the count 3.
  recorder.commands.clear();
  for (int i = 0; i < 301 * 2; ++i) app.timerTick();
  EXPECT_EQ(recorder.count("GET APPLICATION PontraForZev2000 CONNECTABLE"), 2);
}

// No setApplicationName here, so each of the four calls must return without a command or a rate
// report.
TEST_F(ApplicationTest, UnnamedApplicationSendsNothingAndReportsNoRate) {
  QB_SKYPEAPPLICATION unnamed;
  unnamed.addListener(&listener);
  unnamed.createApplication();
  unnamed.connect("bob");
  unnamed.queryConnectable();
  unnamed.reportTransferRate();
  EXPECT_TRUE(recorder.commands.empty());
  EXPECT_TRUE(listener.rates.empty());
}

// An entry is user:id. bob is the selected contact, so bob:1 gets slot 0 with a TCP manager, one
// log line and one listener call. The created flag is set too, although createApplication was not
// called.
TEST_F(ApplicationTest, NewStreamOfTheSelectedContactIsCreated) {
  app.application("STREAMS bob:1");
  ASSERT_EQ(app.slotCount(), 1);
  ASSERT_NE(app.streamAt(0), nullptr);
  EXPECT_STREQ(app.streamAt(0)->getUser(), "bob");
  EXPECT_EQ(app.streamAt(0)->getId(), 1);
  EXPECT_STREQ(app.streamAt(0)->getApplicationName(), kApp);
  EXPECT_EQ(app.streamAt(0)->getServerPort(), 2401);
  EXPECT_NE(app.streamAt(0)->getTcpManager(), nullptr);
  EXPECT_EQ(logged(kConnected, "bob", 1), 1);
  EXPECT_EQ(listener.streamChanges, 1);
  EXPECT_EQ(trace.count("CONNECT USERID=bob, ID=1\n"), 1);
  EXPECT_EQ(app.getCreated(), 1);

  app.application("STREAMS bob:1");  // the same list again changes nothing
  EXPECT_EQ(app.slotCount(), 1);
  EXPECT_EQ(listener.streamChanges, 1);
}

// Three texts count as empty, the last because bob has no ID. Each round opens bob:1 again, which
// works only because the round before left no slot behind.
TEST_F(ApplicationTest, EmptyListRemovesEveryStreamAndLeavesNoSlots) {
  for (const char* empty : {"STREAMS", "STREAMS ", "STREAMS bob"}) {
    app.application("STREAMS bob:1");
    ASSERT_EQ(app.slotCount(), 1) << empty;
    eventLog.lines.clear();
    listener.streamChanges = 0;
    app.application(empty);
    EXPECT_EQ(app.slotCount(), 0) << empty;
    EXPECT_EQ(logged(kDropped, "bob", 1), 1) << empty;
    EXPECT_EQ(listener.streamChanges, 1) << empty;
  }
  EXPECT_EQ(trace.count("!!STREAM ALL DISCONNECT DETECT!\n"), 3);
}

// The pointer comparison shows that bob:1 is the same object, not one dropped and made again.
TEST_F(ApplicationTest, SecondStreamIsRefusedAndTheFirstRemains) {
  app.application("STREAMS bob:1");
  QB_SKYPESTREAM* first = app.streamAt(0);
  recorder.commands.clear();
  app.application("STREAMS bob:1 bob:2");
  ASSERT_EQ(app.slotCount(), 1);
  EXPECT_EQ(app.streamAt(0), first);
  EXPECT_EQ(recorder.commands,
            std::vector<std::string>{"ALTER APPLICATION PontraForZev2000 DISCONNECT bob:2"});
  EXPECT_EQ(logged(kRefused, "bob", 2), 1);
  EXPECT_EQ(logged(kDropped, "bob", 1), 0);
}

// The new entry is judged while bob:1 still holds the slot, so bob:3 is refused first and bob:1
// removed second; the order of the log lines pins this.
TEST_F(ApplicationTest, ListWithOnlyANewStreamRefusesItAndRemovesTheOldOne) {
  app.application("STREAMS bob:1");
  eventLog.lines.clear();
  app.application("STREAMS bob:3");
  ASSERT_EQ(app.slotCount(), 1);  // one empty slot stays
  EXPECT_EQ(app.streamAt(0), nullptr);
  EXPECT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 DISCONNECT bob:3"), 1);
  ASSERT_EQ(eventLog.lines.size(), 2u);
  EXPECT_EQ(eventLog.count("EV", line(kRefused, "bob", 3)), 1);
  EXPECT_NE(eventLog.lines[0].find("bob と　ID=3 を切断(拒否）"), std::string::npos);
  EXPECT_NE(eventLog.lines[1].find("bob と　ID=1 を切断"), std::string::npos);

  app.application("STREAMS bob:4");  // the empty slot still refuses
  EXPECT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 DISCONNECT bob:4"), 1);
  EXPECT_EQ(app.streamAt(0), nullptr);
  // Only a list without streams takes the slot itself away, and after that bob:5 is accepted.
  app.application("STREAMS");
  EXPECT_EQ(app.slotCount(), 0);
  app.application("STREAMS bob:5");
  ASSERT_EQ(app.slotCount(), 1);
  EXPECT_EQ(app.streamAt(0)->getId(), 5);
}

// Each row offers one stream with ID 7. enableUser 0 admits the selected contact alone, 1 admits
// any known contact, and entryEnabled 0 turns away even the selected one.
TEST_F(ApplicationTest, WhoMayConnect) {
  struct Case {
    const char* user;
    int enableUser;
    int entryEnabled;
    bool accepted;
  };
  const Case cases[] = {
      {"bob", 0, 1, true},   {"carol", 0, 1, false},    // only the selected contact
      {"carol", 1, 1, true}, {"mallory", 1, 1, false},  // any contact of the list
      {"bob", 0, 0, false},                             // entry not in use
  };
  for (const Case& c : cases) {
    settings.enableUser = c.enableUser;
    settings.entryEnabled = c.entryEnabled;
    eventLog.lines.clear();
    recorder.commands.clear();
    std::string list = std::string("STREAMS ") + c.user + ":7";
    app.application(list.c_str());
    EXPECT_EQ(app.slotCount(), c.accepted ? 1 : 0) << c.user;
    EXPECT_EQ(logged(c.accepted ? kConnected : kRefused, c.user, 7), 1) << c.user;
    EXPECT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 DISCONNECT"), c.accepted ? 0 : 1)
        << c.user;
    // Frees the slot of an accepted case; left in place, it would make the next row a second
    // stream, refused for the wrong reason.
    app.application("STREAMS");
  }
}

// Slots keep their position: when bob:1 goes, slot 0 becomes null and carol stays in slot 1. bob:3
// then takes slot 0 although it comes second in the list. carol is not the selected contact and
// gets in through enableUser 1.
TEST_F(ApplicationTest, ManyPeersAreAcceptedOnlyInServerModeWhenAllowed) {
  settings.allowManyPeers = 1;
  settings.appMode = 0;
  settings.enableUser = 1;
  app.application("STREAMS bob:1 carol:2");
  EXPECT_EQ(app.slotCount(), 2);
  app.application("STREAMS carol:2");
  ASSERT_EQ(app.slotCount(), 2);
  EXPECT_EQ(app.streamAt(0), nullptr);
  app.application("STREAMS carol:2 bob:3");  // fills the empty slot
  ASSERT_EQ(app.slotCount(), 2);
  ASSERT_NE(app.streamAt(0), nullptr);
  EXPECT_EQ(app.streamAt(0)->getId(), 3);
}

// A list with a format error must have no effect, not even for its valid entries: it is traced,
// while the slot, the stream's ready flag and the command record stay as they were.
TEST_F(ApplicationTest, MalformedListsAreDroppedWithALine) {
  app.application("STREAMS bob:1");
  QB_SKYPESTREAM* stream = app.streamAt(0);
  stream->sendNullPacket();  // not ready until an empty SENDING list
  recorder.commands.clear();

  // A name without an ID is an error here because bob:1 came before it; alone, as in "STREAMS
  // bob", the list counts as empty.
  app.application("STREAMS bob:1 carol");
  EXPECT_EQ(
      trace.count("QB_SKYPEAPPLICATION::application(STREAMS bob:1 carol)書式エラーユーザ名なし\n"),
      1);
  app.application("SENDING bob:1");
  EXPECT_EQ(trace.count("QB_SKYPEAPPLICATION::application(SENDING bob:1)書式エラー IDなし\n"), 1);
  app.application("RECEIVED bob:1");
  EXPECT_EQ(trace.count("書式エラー\n"), 1);
  // bob:1=5 would be read if it stood alone; the bad second entry stops the READ.
  app.application("RECEIVED bob:1=5 carol");
  EXPECT_EQ(trace.count("書式エラー:APPLICATION RECEIVED bob:1=5 carol\n"), 1);
  app.application("NONSENSE");
  EXPECT_EQ(trace.count("書式エラー：ここにはこないはず\n"), 1);

  EXPECT_EQ(app.slotCount(), 1);
  EXPECT_EQ(app.streamAt(0), stream);
  EXPECT_EQ(stream->getSendReady(), 0);
  EXPECT_TRUE(recorder.commands.empty());
}

// Control bytes must reach the trace as visible text. The four calls cover a stream list, a
// received list, an unknown notification and a READ reply.
TEST_F(ApplicationTest, ControlBytesOfNotificationsReachTheTraceEscaped) {
  app.application("STREAMS bob:1");
  trace.clear();
  const char* hostile =
      "STREAMS bob:1 \x1b\x07"
      "evil:2";  // two literals: "\x07e" would be one escape
  app.application(hostile);
  app.application("RECEIVED bob:1=5 \x1b[2J\x1b[H");
  app.application("\x1b]0;owned\x07");
  app.replyAlterApplication("READ bob:1 \x1b]2;x\x07");
  EXPECT_EQ(trace.count("CONNECT USERID=\\x1b\\x07evil, ID=2\n"), 1);
  int escaped = 0;
  for (const std::string& line : trace.lines()) {
    escaped += line.find("\\x1b") != std::string::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Unsigned, so that UTF-8 bytes compare as 0x80 and up instead of as negative numbers below
      // 0x20.
      auto byte = static_cast<unsigned char>(line[i]);
      bool lineEnd = byte == '\n' && i + 1 == line.size();
      EXPECT_FALSE((byte < 0x20 && byte != '\t' && !lineEnd) || byte == 0x7f) << line;
    }
  }
  // Guards against the loop passing because nothing with an escape was traced.
  EXPECT_GE(escaped, 2);
}

// An entry such as bob:1=100 is passed to its stream and traced there, but readiness returns only
// with the bare SENDING.
TEST_F(ApplicationTest, OnlyAnEmptySendingListMakesStreamsReady) {
  app.application("STREAMS bob:1");
  QB_SKYPESTREAM* stream = app.streamAt(0);
  stream->sendNullPacket();
  app.application("SENDING bob:1=100");
  EXPECT_EQ(stream->getSendReady(), 0);
  EXPECT_EQ(trace.count("QB_SKYPESTREAM::repSending(100)\n"), 1);
  app.application("SENDING");
  EXPECT_EQ(stream->getSendReady(), 1);
  EXPECT_EQ(trace.count("!!STREAM SENDING ALL CLEAR DETECT!\n"), 1);
}

TEST_F(ApplicationTest, ReceivedListReadsTheFirstEntryOnly) {
  app.application("STREAMS bob:1 bob:2");
  recorder.commands.clear();
  app.application("RECEIVED bob:1=50 bob:2=70");
  EXPECT_EQ(recorder.commands,
            std::vector<std::string>{"ALTER APPLICATION PontraForZev2000 READ bob:1"});
  app.application("RECEIVED");
  EXPECT_EQ(trace.count("QB_SKYPEAPPLICATION::application() RECEIVE SEQ COMLETE!\n"), 1);
  EXPECT_EQ(recorder.commands.size(), 1u);
}

// With the receive queue full, two notices and ten ticks send nothing. Once one entry is taken
// out, the waiting READ goes out on a tick, and only one.
TEST_F(ApplicationTest, ReadWaitsUntilTheEndpointHasRoom) {
  app.application("STREAMS bob:1");
  QB_SKYPESTREAM* stream = app.streamAt(0);
  auto owned = std::make_unique<TestManager>();
  QB_SOCKETTCP* main = owned->addMain();
  stream->setTcpManager(std::move(owned));
  unsigned char packet[40] = {};
  for (int i = 0; i < QB_QUE::kEntries; ++i) main->receiveQueue()->enqueue(packet, 40);
  stream->sendNullPacket();  // keeps the ticks from writing keep-alives
  recorder.commands.clear();

  app.application("RECEIVED bob:1=50");
  app.application("RECEIVED bob:1=50");
  for (int i = 0; i < 10; ++i) app.timerTick();
  EXPECT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 READ"), 0);

  unsigned char buffer[QB_QUE::kEntrySize];
  ASSERT_EQ(main->receiveQueue()->dequeue(buffer), 1);
  app.timerTick();
  app.timerTick();
  EXPECT_EQ(recorder.commands,
            std::vector<std::string>{"ALTER APPLICATION PontraForZev2000 READ bob:1"});
}

// Walks through the ways a pending READ is settled: by its answer, by a RECEIVED list without the
// stream, and by time. The count goes 1, 2, 3, 4.
TEST_F(ApplicationTest, NoSecondReadWhileTheFirstIsUnanswered) {
  app.application("STREAMS bob:1");
  QB_SKYPESTREAM* stream = app.streamAt(0);
  auto owned = std::make_unique<TestManager>();
  QB_SOCKETTCP* main = owned->addMain();
  stream->setTcpManager(std::move(owned));
  unsigned char packet[40] = {};
  for (int i = 0; i < QB_QUE::kEntries - 1; ++i) main->receiveQueue()->enqueue(packet, 40);
  stream->sendNullPacket();
  recorder.commands.clear();
  const std::string read = "ALTER APPLICATION PontraForZev2000 READ bob:1";
  auto reads = [&] { return recorder.count(read); };

  // One free entry: room for the first READ's packet only.
  app.application("RECEIVED bob:1=50");
  app.application("RECEIVED bob:1=50 bob:2=5");
  for (int i = 0; i < 5; ++i) app.timerTick();
  EXPECT_EQ(reads(), 1);

  // The answer (here a packet nobody queues) frees the stream for the READ that waited.
  app.replyAlterApplication(("READ bob:1 " + hexOf(controlPacket(tunnel::kNull, 0, 0, 0))).c_str());
  app.timerTick();
  EXPECT_EQ(reads(), 2);

  // A list that no longer names the stream answers its READ as well.
  app.application("RECEIVED bob:2=5");
  // No tick is needed this time: the notice itself sends the READ.
  app.application("RECEIVED bob:1=50");
  EXPECT_EQ(reads(), 3);

  // An answer that never comes holds the next READ for a while, not for ever.
  app.application("RECEIVED bob:1=50");
  for (int i = 0; i < QB_SKYPESTREAM::kReadReplyTicks - 1; ++i) app.timerTick();
  EXPECT_EQ(reads(), 3);
  // Two ticks, so the test does not depend on whether the wait ends on the same tick that sends
  // the READ.
  app.timerTick();
  app.timerTick();
  EXPECT_EQ(reads(), 4);
}

// bob:11 starts with bob:1 but names another stream, so its packet must not reach the handler: one
// size of 40, not two.
TEST_F(ApplicationTest, ReadReplyReachesTheNamedStream) {
  app.application("STREAMS bob:1");
  std::vector<int> sizes;
  // Streams keep the handler they were created with; give this one a recorder.
  app.streamAt(0)->setPacketHandler(
      [&](QB_SKYPESTREAM&, unsigned char*, int size, int) { sizes.push_back(size); });
  std::string hex = hexOf(controlPacket(tunnel::kNull, 0, 0, 0));
  app.replyAlterApplication(("READ bob:1 " + hex).c_str());
  app.replyAlterApplication(("READ bob:11 " + hex).c_str());
  EXPECT_EQ(sizes, std::vector<int>{40});
  app.connect("bob");
  app.replyAlterApplication("CONNECT bob");
  EXPECT_EQ(trace.count("CONNECT REPLY OK\n"), 1);
}

// Contacts keep the order of notifyUsers: bob is 0, carol 1. A list replaces the marks of the one
// before, so the bare CONNECTABLE clears carol's.
TEST_F(ApplicationTest, ConnectableListMarksTheContacts) {
  app.application("CONNECTABLE carol");
  const auto& contacts = QB_SKYPEMODEL::getInstance()->contacts();
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0].connectable[0], 0);
  EXPECT_EQ(contacts[1].connectable[0], 1);
  app.application("CONNECTABLE");
  EXPECT_EQ(QB_SKYPEMODEL::getInstance()->contacts()[1].connectable[0], 0);
}

// Only payload bytes count, not the 40-byte header: "12345" gives 5 and "abc" 3. The second report
// shows 0 because the first one cleared the counters.
TEST_F(ApplicationTest, TransferRateSumsAndClearsTheCounters) {
  app.application("STREAMS bob:1");
  QB_SKYPESTREAM* stream = app.streamAt(0);
  auto data = dataPacket(tunnel::kMainData, 2401, "12345", 0);
  stream->sendPacket(static_cast<int>(data.size()), data.data());
  stream->repRead(("bob:1 " + hexOf(dataPacket(tunnel::kMainData, 2401, "abc", 0))).c_str());
  app.reportTransferRate();
  app.reportTransferRate();
  ASSERT_EQ(listener.rates.size(), 2u);
  EXPECT_EQ(listener.rates[0].index, 0);
  EXPECT_EQ(listener.rates[0].sent, 5.0);
  EXPECT_EQ(listener.rates[0].received, 3.0);
  EXPECT_EQ(listener.rates[1].sent, 0.0);
  EXPECT_EQ(listener.rates[1].received, 0.0);
}

// Unlike a refusal, a reset sends no DISCONNECT. It also takes back the created flag that the
// STREAMS list had set.
TEST_F(ApplicationTest, ResetDropsEveryStreamWithoutACommand) {
  app.application("STREAMS bob:1");
  recorder.commands.clear();
  app.resetStreams();
  EXPECT_EQ(app.slotCount(), 0);
  EXPECT_EQ(app.getCreated(), 0);
  EXPECT_EQ(logged("%s用 Skype STREAM は %s と　ID=%d をキャンセル", "bob", 1), 1);
  EXPECT_TRUE(recorder.commands.empty());
}

}  // namespace
