// The in-band window on emulated paths: a link with a round trip and a rate (a queue in front of
// it, as at a rate-limited server), a sender that always has chunks to send. The window must
// grow until the link is full, stay within its bound, and stay small where the link is slow.

#include "flowwindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

namespace xmpp {
namespace {

struct Path {
  const char* name;
  std::int64_t rttMs;
  double bytesPerSecond;
  int maximum;
  // What the run must show.
  double minShareOfLink;  // of the link's rate, over the last half of the run
  int largestWindowAtMost;
  std::int64_t laterRttMs = 0;  // the round trip from the middle of the run on, when not 0
};

struct Outcome {
  double share = 0;
  int largest = 0;
  int smallest = 0;
  int last = 0;
};

// Two simulated minutes' worth of chunks of 10 KB, at most.
Outcome run(const Path& p, std::int64_t seconds) {
  const std::size_t chunk = 10240;
  FlowWindow window(p.maximum);
  struct Pending {
    FlowWindow::Flight flight;
    std::int64_t answerMs;
  };
  std::deque<Pending> flying;
  double linkFreeMs = 0;  // when the link's queue has room for the next chunk
  std::uint64_t late = 0;
  Outcome out;
  out.smallest = window.size();
  const std::int64_t end = seconds * 1000;
  for (std::int64_t now = 0; now < end; ++now) {
    while (!flying.empty() && flying.front().answerMs <= now) {
      window.answered(flying.front().flight, now);
      if (now >= end / 2) late += flying.front().flight.bytes;
      flying.pop_front();
    }
    while (static_cast<int>(flying.size()) < window.size()) {
      bool full = static_cast<int>(flying.size()) + 1 >= window.size();
      FlowWindow::Flight f = window.sent(chunk, now, full);
      linkFreeMs = std::max(linkFreeMs, static_cast<double>(now)) +
                   1000.0 * static_cast<double>(chunk) / p.bytesPerSecond;
      std::int64_t rtt = p.laterRttMs != 0 && now >= end / 2 ? p.laterRttMs : p.rttMs;
      flying.push_back({f, static_cast<std::int64_t>(linkFreeMs) + rtt});
      out.largest = std::max(out.largest, window.size());
    }
    out.largest = std::max(out.largest, window.size());
    out.smallest = std::min(out.smallest, window.size());
  }
  out.share = static_cast<double>(late) / (p.bytesPerSecond * static_cast<double>(seconds) / 2);
  out.last = window.size();
  return out;
}

class FlowWindowPath : public ::testing::TestWithParam<Path> {};

TEST_P(FlowWindowPath, FillsTheLinkWithinItsBound) {
  const Path& p = GetParam();
  Outcome o = run(p, 30);
  EXPECT_GE(o.share, p.minShareOfLink) << "window " << o.last;
  EXPECT_LE(o.largest, p.largestWindowAtMost);
  EXPECT_LE(o.largest, p.maximum);
  EXPECT_GE(o.smallest, std::min(FlowWindow::kMinimum, p.maximum));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FlowWindowPath,
    ::testing::Values(
        // 1 MB/s over 200 ms: 20 chunks on the way; the initial 8 would give 40 %.
        Path{"LongFastPath", 200, 1000000, 64, 0.9, 64},
        // A path longer than the bound can fill: the bound holds, and so the rate.
        Path{"LongerThanTheBound", 500, 10000000, 64, 0.1, 64},
        // The server's 10 kB/s: a few chunks, not a queue of 64 at the server.
        Path{"RateLimitedServer", 60, 10000, 64, 0.9, 8},
        // A short path: little in flight is enough.
        Path{"ShortPath", 2, 5000000, 64, 0.9, 16},
        // A bound below what the path needs is kept.
        Path{"SmallBound", 200, 1000000, 4, 0.15, 4},
        // The path gets ten times longer halfway: the window does not collapse (8 chunks per
        // 200 ms are 40 % of the link).
        Path{"APathThatGetsLonger", 20, 1000000, 64, 0.35, 64, 200}),
    [](const ::testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

TEST(FlowWindow, GrowsOnlyWhileTheWindowHoldsTheSenderBack) {
  FlowWindow w(64);
  EXPECT_EQ(FlowWindow::kInitial, w.size());
  // One chunk at a time, each answered after 100 ms: the sender, not the window, sets the pace.
  for (int i = 0; i < 20; ++i) w.answered(w.sent(1000, i * 100, false), i * 100 + 100);
  EXPECT_EQ(FlowWindow::kInitial, w.size());
  EXPECT_EQ(100, w.minRttMs());
  // A full window of 8 answered within one round trip: it doubles and more.
  std::vector<FlowWindow::Flight> flights;
  for (int i = 0; i < 8; ++i) flights.push_back(w.sent(1000, 2000, i == 7));
  for (auto& f : flights) w.answered(f, 2100);
  EXPECT_GE(w.size(), 16);
  EXPECT_LE(w.size(), 64);
}

}  // namespace
}  // namespace xmpp
