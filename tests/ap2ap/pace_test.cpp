// A stream at the pace the settings give: at most that many packets per tick, never a WRITE
// before an empty SENDING list, and a packet that finds the stream idle written at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ap2ap/qb_skypeapplication.h"
#include "ap2ap/stream_fixture.h"
#include "platform/loop.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "support/qb_que.h"

using namespace tunneltest;

namespace {

constexpr const char* kApp = "App";
constexpr int kPort = 2401;

// An application with the stream bob:1, made by a STREAMS report at the settings' pace, whose
// manager the test holds.
class PaceTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    platform::setLoop(&loop);
    QB_SKYPEMODEL::getInstance()->notifyUsers("bob");
    app.setApplicationName(kApp, 0);
  }
  void TearDown() override {
    app.resetStreams();
    platform::setLoop(nullptr);
    QB_SKYPEMODEL::releaseInstance();
    QB_SKYPECOM::releaseInstance();
    TunnelTest::TearDown();
  }
  QB_SKYPESTREAM* open(int pace) {
    settings.packetsPerTick = pace;
    app.application("STREAMS bob:1");
    QB_SKYPESTREAM* stream = app.streamAt(0);
    auto owned = std::make_unique<TestManager>();
    manager = owned.get();
    main = manager->addMain();
    stream->setTcpManager(std::move(owned));
    recorder.commands.clear();
    return stream;
  }
  // What the worker does: one data packet into the send queue.
  void queue(int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<unsigned char> p =
          dataPacket(tunnel::kMainData, kPort, "packet " + std::to_string(queued++), 0);
      ASSERT_EQ(1, main->sendQueue()->enqueue(p.data(), static_cast<unsigned>(p.size())));
    }
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& c : recorder.commands) {
      if (c.rfind("ALTER APPLICATION App WRITE bob:1 ", 0) != 0) continue;
      std::vector<unsigned char> p = packetOfWrite(c);
      out.emplace_back(p.begin() + tunnel::kHeaderLength, p.end());
    }
    return out;
  }
  int writes() const { return static_cast<int>(payloads().size()); }

  platform::ManualLoop loop;
  QB_SKYPEAPPLICATION app;
  TestManager* manager = nullptr;
  QB_SOCKETTCP* main = nullptr;
  int queued = 0;
};

TEST_F(PaceTest, SettingsPaceReachesTheStreamAndItsManager) {
  struct Case {
    int pace;
    bool traced;
  };
  for (Case c : {Case{1, false}, Case{16, true}, Case{64, true}}) {
    SCOPED_TRACE(c.pace);
    trace.clear();
    QB_SKYPESTREAM* stream = open(c.pace);
    EXPECT_EQ(c.pace, stream->getPacketsPerTick());
    EXPECT_EQ(c.pace, manager->getPace());
    EXPECT_EQ(c.pace > 1, manager->hasWake());
    std::string line = "stream pace: " + std::to_string(c.pace) + " packets per tick\n";
    EXPECT_EQ(c.traced ? 1 : 0, trace.count(line));
    app.resetStreams();
  }
}

class PaceBudget : public PaceTest, public ::testing::WithParamInterface<int> {};

// Each tick writes one packet; each empty SENDING list lets one more go until the tick's budget
// is spent, and a SENDING list that still names the stream lets none go.
TEST_P(PaceBudget, AtMostThePacePerTickAndEachAfterAnEmptySendingList) {
  const int pace = GetParam();
  open(pace);
  queue(QB_QUE::kEntries);
  int sent = 0;
  for (int tick = 0; sent < QB_QUE::kEntries; ++tick) {
    ASSERT_LT(tick, QB_QUE::kEntries) << "the stream stopped writing";
    app.timerTick();
    int inTick = writes() - sent;
    ASSERT_EQ(1, inTick);
    for (int k = 0; k < pace + 2; ++k) {
      app.application("SENDING bob:1=100");
      EXPECT_EQ(inTick, writes() - sent) << "a WRITE before an empty SENDING list";
      app.application("SENDING");
      loop.pump();
      if (writes() - sent > inTick) ++inTick;
    }
    EXPECT_EQ(std::min(pace, QB_QUE::kEntries - sent), inTick);
    sent += inTick;
  }
  std::vector<std::string> got = payloads();
  ASSERT_EQ(QB_QUE::kEntries, static_cast<int>(got.size()));
  for (int i = 0; i < QB_QUE::kEntries; ++i) EXPECT_EQ("packet " + std::to_string(i), got[i]);
  EXPECT_EQ(static_cast<std::uint32_t>(QB_QUE::kEntries), app.streamAt(0)->getSendSequence());
}

INSTANTIATE_TEST_SUITE_P(Paces, PaceBudget, ::testing::Values(1, 2, 16, 64),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Pace" + std::to_string(info.param);
                         });

// The worker's wake comes from its own thread; the loop then writes without waiting for a tick.
TEST_F(PaceTest, PacketIntoAnIdleStreamGoesAtOnceWithoutATick) {
  QB_SKYPESTREAM* stream = open(4);
  queue(1);
  std::thread worker([this] { manager->wakeStream(); });
  worker.join();
  loop.pump(1000);
  ASSERT_EQ(1, writes());
  // Not ready again until SENDING is empty: the next packet waits, woken or not.
  queue(1);
  manager->wakeStream();
  loop.pump(50);
  EXPECT_EQ(1, writes());
  app.application("SENDING");
  EXPECT_EQ(2, writes());
  // The tick's budget: two more, then the wake finds none left until the next tick.
  for (int i = 0; i < 3; ++i) {
    app.application("SENDING");
    queue(1);
    manager->wakeStream();
    loop.pump(50);
  }
  EXPECT_EQ(4, writes());
  EXPECT_EQ(4, stream->getWrittenThisTick());
  app.application("SENDING");
  app.timerTick();
  EXPECT_EQ(5, writes());
}

TEST_F(PaceTest, AtPaceOneAQueuedPacketWaitsForTheTick) {
  open(1);
  queue(1);
  manager->wakeStream();  // no wake at pace 1
  loop.pump(50);
  app.application("SENDING");
  EXPECT_EQ(0, writes());
  app.timerTick();
  EXPECT_EQ(1, writes());
}

// Ticks after packets that went between ticks are not idle: no keep-alive while data flows.
TEST_F(PaceTest, TicksWithPacketsBetweenThemAreNotIdle) {
  QB_SKYPESTREAM* stream = open(4);
  for (int i = 0; i < 700; ++i) {
    app.timerTick();  // finds the queue empty
    queue(1);
    manager->wakeStream();
    loop.pump();
    app.application("SENDING");
  }
  std::vector<std::string> got = payloads();
  ASSERT_EQ(700u, got.size());
  EXPECT_EQ(1, stream->getIdleTicks());  // only the first, before any packet
  for (const std::string& payload : got) EXPECT_EQ(0u, payload.rfind("packet ", 0)) << payload;
}

}  // namespace
