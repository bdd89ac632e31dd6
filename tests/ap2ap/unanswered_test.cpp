#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ap2ap/qb_skypeapplication.h"
#include "ap2ap/stream_fixture.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "support/qb_que.h"

using namespace tunneltest;

namespace {

constexpr const char* kDisconnect = "ALTER APPLICATION PontraForZev2000 DISCONNECT bob:1";
constexpr const char* kAskStreams = "GET APPLICATION PontraForZev2000 STREAMS";
constexpr const char* kUnanswered = "%s用 Skype STREAM は %s と　ID=%d の相手が応答しないので切断";

// One stream of bob, ticked as the model ticks it; the far side's behaviour is played per tick.
class UnansweredTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    QB_SKYPEMODEL::getInstance()->notifyUsers("bob");
    app.setApplicationName("PontraForZev2000", 0);
    fresh();
  }
  // An empty table, then one new stream bob:1 with a manager of the test's.
  void fresh() {
    app.application("STREAMS");
    app.application("STREAMS bob:1");
    ASSERT_NE(app.streamAt(0), nullptr);
    auto owned = std::make_unique<TestManager>();
    main = owned->addMain();
    app.streamAt(0)->setTcpManager(std::move(owned));
    recorder.commands.clear();
    eventLog.lines.clear();
    heard_ = 0;
  }
  void TearDown() override {
    QB_SKYPEMODEL::releaseInstance();
    QB_SKYPECOM::releaseInstance();
    TunnelTest::TearDown();
  }
  struct Far {
    bool talks;           // a keep-alive from the far side every 600 ticks
    bool confirmsWrites;  // the messenger reports our writes sent
    bool sends;           // data waits for us, but our queue has no room for it
  };
  void tick(const Far& far, int i) {
    app.timerTick();
    QB_SKYPESTREAM* stream = app.streamAt(0);
    if (stream == nullptr) return;
    if (far.confirmsWrites && stream->getSendReady() == 0) app.application("SENDING");
    if (far.talks && i % 600 == 599) {
      std::string hex = hexOf(controlPacket(tunnel::kNull, 0, 0, heard_++));
      app.replyAlterApplication(("READ bob:1 " + hex).c_str());
    }
    if (far.sends && i == 0) {
      unsigned char packet[40] = {};
      for (int n = 0; n < QB_QUE::kEntries; ++n) main->receiveQueue()->enqueue(packet, 40);
      app.application("RECEIVED bob:1=50");
    }
  }
  int ended() const {
    char text[256];
    std::snprintf(text, sizeof text, kUnanswered, getEntryName(0), "bob", 1);
    return eventLog.count("EV", text);
  }

  QB_SKYPEAPPLICATION app;
  QB_SOCKETTCP* main = nullptr;
  std::uint32_t heard_ = 0;
};

TEST_F(UnansweredTest, WhichStreamsAreAskedAboutAndEnded) {
  struct Case {
    const char* name;
    Far far;
    bool silent;
  };
  const Case cases[] = {
      {"far_side_silent", {false, true, false}, true},
      {"silent_and_writes_held", {false, false, false}, true},
      {"far_side_talks_and_confirms", {true, true, false}, false},
      // A far reader that pauses holds our writes back; its keep-alives still come.
      {"writes_held_while_the_far_side_talks", {true, false, false}, false},
      {"far_side_waits_for_our_room", {false, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (int i = 0; i < QB_SKYPESTREAM::kUnansweredTicks + 10; ++i) tick(c.far, i);
    EXPECT_EQ(recorder.count(kAskStreams) > 0, c.silent);
    EXPECT_EQ(recorder.count(kDisconnect) > 0, c.silent);
    EXPECT_EQ(ended() > 0, c.silent);
  }
}

TEST_F(UnansweredTest, SilenceAsksTheMessengerEvery45SecondsThenEndsTheStreamAfter6Minutes) {
  const Far silent{false, true, false};
  int i = 0;
  for (; i < QB_SKYPESTREAM::kSilenceCheckTicks - 1; ++i) tick(silent, i);
  EXPECT_EQ(recorder.count(kAskStreams), 0);
  tick(silent, i++);
  EXPECT_EQ(recorder.count(kAskStreams), 1);
  EXPECT_EQ(trace.count("QB_SKYPEAPPLICATION: bob:1 silent for 2250 ticks\n"), 1);
  // The messenger still lists the stream (it may be bridging a lost session): it stays.
  app.application("STREAMS bob:1");
  ASSERT_NE(app.streamAt(0), nullptr);
  for (; i < QB_SKYPESTREAM::kUnansweredTicks - 1; ++i) tick(silent, i);
  EXPECT_EQ(recorder.count(kAskStreams),
            QB_SKYPESTREAM::kUnansweredTicks / QB_SKYPESTREAM::kSilenceCheckTicks - 1);
  EXPECT_EQ(recorder.count(kDisconnect), 0);
  tick(silent, i++);
  EXPECT_EQ(recorder.count(kDisconnect), 1);
  EXPECT_EQ(ended(), 1);
  EXPECT_EQ(trace.count("QB_SKYPEAPPLICATION: bob:1 unanswered for 18000 ticks\n"), 1);
  // Once the messenger reports it gone, the gate is shut.
  app.application("STREAMS");
  EXPECT_EQ(app.slotCount(), 0);
}

TEST_F(UnansweredTest, AStreamTheMessengerNoLongerHasGoesWithItsAnswer) {
  const Far silent{false, true, false};
  for (int i = 0; i < QB_SKYPESTREAM::kSilenceCheckTicks; ++i) tick(silent, i);
  ASSERT_EQ(recorder.count(kAskStreams), 1);
  app.application("STREAMS");
  EXPECT_EQ(app.slotCount(), 0);
  char text[256];
  std::snprintf(text, sizeof text, "%s用 Skype STREAM は %s と　ID=%d を切断", getEntryName(0),
                "bob", 1);
  EXPECT_EQ(eventLog.count("EV", text), 1);
}

}  // namespace
