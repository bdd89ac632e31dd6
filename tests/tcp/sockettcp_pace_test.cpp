// An endpoint at a pace above 1: at most that many reads and writes in one relay cycle, several
// where there is work waiting, and a packet that finds it idle is written in the cycle it came.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "tcp/qb_sockettcp.h"
#include "tcp_fixture.h"

using namespace tcptest;

namespace {

// The relay cycle of each event, noted on the worker thread.
class CycleLog {
 public:
  void note(int cycle) {
    std::lock_guard<std::mutex> lock(mutex_);
    cycles_.push_back(cycle);
  }
  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(cycles_.size());
  }
  int mostInOneCycle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<int, int> perCycle;
    int most = 0;
    for (int c : cycles_) most = std::max(most, ++perCycle[c]);
    return most;
  }
  int last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cycles_.empty() ? -1 : cycles_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> cycles_;
};

// An outgoing endpoint at a pace, connected to a service of the test; its writes to the service
// are noted with their cycle, its reads from the service through the wake it calls.
class PacedClient {
 public:
  explicit PacedClient(int pace) {
    platform::setTraceSink([this](const std::string& text) {
      if (text.rfind("Thread:Send complete!", 0) == 0) writes.note(ep.getRelayCycles());
    });
    ep.setPace(pace, [this] { reads.note(ep.getRelayCycles()); });
    ep.createClient(service.port(), "127.0.0.1");
    connected = ep.connectServer() == 1;
    if (connected) ep.startThread();
    serviceSide = service.accept();
  }
  ~PacedClient() {
    ep.stopThread();
    platform::setTraceSink(nullptr);
    if (serviceSide >= 0) close(serviceSide);
  }
  PacedClient(const PacedClient&) = delete;
  PacedClient& operator=(const PacedClient&) = delete;

  // The peer's data packet, as the tunnel model puts it in.
  void putReceived(const std::string& payload) {
    unsigned char buffer[tunnel::kMaxPacket];
    std::size_t size =
        tunnel::buildData(buffer, tunnel::kMainData, static_cast<std::uint16_t>(service.port()),
                          payload.data(), payload.size());
    ASSERT_EQ(1, ep.enqueueReceived(buffer, static_cast<unsigned>(size)));
  }

  Listener service;
  QB_SOCKETTCP ep;
  CycleLog writes;
  CycleLog reads;
  bool connected = false;
  int serviceSide = -1;
};

class EndpointPace : public ::testing::TestWithParam<int> {};

TEST_P(EndpointPace, WritesAtMostThePacePerCycleAndSeveralWhenTheyWait) {
  const int pace = GetParam();
  PacedClient c(pace);
  ASSERT_TRUE(c.connected);
  ASSERT_GE(c.serviceSide, 0);
  const std::string all = pattern(QB_QUE::kEntries * 1000, 7);
  for (int i = 0; i < QB_QUE::kEntries; ++i) c.putReceived(all.substr(i * 1000, 1000));
  EXPECT_EQ(all, readBytes(c.serviceSide, all.size()));
  ASSERT_TRUE(waitFor([&] { return c.writes.count() == QB_QUE::kEntries; }));
  EXPECT_LE(c.writes.mostInOneCycle(), pace);
  if (pace > 1) {
    EXPECT_GE(c.writes.mostInOneCycle(), 2);
  }
}

TEST_P(EndpointPace, ReadsAtMostThePacePerCycleAndWakesTheStreamForEach) {
  const int pace = GetParam();
  PacedClient c(pace);
  ASSERT_TRUE(c.connected);
  ASSERT_GE(c.serviceSide, 0);
  const std::string all = pattern(40 * QB_SOCKETTCP::kReadSize, 9);
  BackgroundSender sender(c.serviceSide, all);
  std::string got;
  int packets = 0;
  Packet p;
  while (got.size() < all.size() && waitPacket(c.ep.sendQueue(), &p)) {
    got += p.payload;
    ++packets;
  }
  sender.join();
  EXPECT_EQ(all, got);
  if (pace == 1) {
    EXPECT_EQ(0, c.reads.count());  // nothing to wake at today's pace
    return;
  }
  EXPECT_EQ(packets, c.reads.count());
  EXPECT_LE(c.reads.mostInOneCycle(), pace);
  EXPECT_GE(c.reads.mostInOneCycle(), 2);
}

INSTANTIATE_TEST_SUITE_P(Paces, EndpointPace, ::testing::Values(1, 2, 4, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Pace" + std::to_string(info.param);
                         });

// At pace 1 a packet waits for the cycle after the one it came in; above 1 the worker wakes.
// A packet that happens to come as a cycle begins may still go in the next one: two of three.
TEST(EndpointPaceIdle, PacketIntoAnIdleEndpointIsWrittenInTheCycleItCame) {
  PacedClient c(4);
  ASSERT_TRUE(c.connected);
  ASSERT_GE(c.serviceSide, 0);
  int sameCycle = 0;
  for (int i = 0; i < 3; ++i) {
    const int before = c.ep.getRelayCycles();
    ASSERT_TRUE(waitFor([&] { return c.ep.getRelayCycles() >= before + 2; }));  // idle now
    int put = c.ep.getRelayCycles();
    c.putReceived("ping" + std::to_string(i));
    const int after = c.ep.getRelayCycles();
    ASSERT_EQ("ping" + std::to_string(i), readBytes(c.serviceSide, 5));
    ASSERT_TRUE(waitFor([&] { return c.writes.count() == i + 1; }));
    if (put == after && c.writes.last() == put) ++sameCycle;
  }
  EXPECT_GE(sameCycle, 2);
}

// A full send queue: above pace 1 the worker reads again as soon as the tunnel's takes (each
// said) have freed a few entries, not at the next cycle. Takes that happen as a cycle ends may
// still see the refill in the next one: two of three.
TEST(EndpointPaceRoom, TakesFromAFullSendQueueAreRefilledInTheSameCycle) {
  PacedClient c(64);
  ASSERT_TRUE(c.connected);
  ASSERT_GE(c.serviceSide, 0);
  const std::string all = pattern(80 * QB_SOCKETTCP::kReadSize, 5);
  BackgroundSender sender(c.serviceSide, all);
  std::string got;
  Packet p;
  int sameCycle = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitFor([&] { return c.ep.sendQueue()->freeEntries() == 0; }));
    const int before = c.ep.getRelayCycles();
    for (int k = 0; k < QB_SOCKETTCP::kRoomWakeEntries; ++k) {
      ASSERT_TRUE(takePacket(c.ep.sendQueue(), &p));
      got += p.payload;
      c.ep.sendQueueTaken();
    }
    ASSERT_TRUE(waitFor([&] { return c.ep.sendQueue()->freeEntries() == 0; }));
    if (c.ep.getRelayCycles() == before) ++sameCycle;
  }
  while (got.size() < all.size() && waitPacket(c.ep.sendQueue(), &p)) {
    got += p.payload;
    c.ep.sendQueueTaken();
  }
  sender.join();
  EXPECT_EQ(all, got);
  EXPECT_GE(sameCycle, 2);
}

}  // namespace
