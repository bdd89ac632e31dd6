#pragma once
// How many chunks an in-band stream keeps in flight: what the path carries, twice the rate the
// far side acknowledges times the shortest round trip seen, and two more, between kMinimum and
// the configured bound. While a full window is what holds the sender back, that doubles it per
// round trip; once the path is full, more in flight would only queue at the server (where
// pings and presence wait behind it), and it stops growing. It never goes below kMinimum: a
// path that got longer than the shortest round trip seen would otherwise shrink it further
// with every round trip. Loop thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace xmpp {

class FlowWindow {
 public:
  static constexpr int kInitial = 8;
  static constexpr int kMinimum = kInitial;
  static constexpr std::int64_t kRateSpanMs = 2000;  // rate samples kept this long

  struct Flight {
    std::int64_t sentMs = 0;
    std::uint64_t deliveredBefore = 0;  // bytes acknowledged when it went
    std::size_t bytes = 0;
    bool limited = false;  // the window was full with it
  };

  explicit FlowWindow(int maximum);

  int size() const { return size_; }
  int maximum() const { return maximum_; }
  // 0 until measured.
  std::int64_t minRttMs() const { return minRtt_; }
  std::uint64_t rate() const;  // bytes per second acknowledged, the highest recent sample

  // A chunk of bytes goes out; full: with it the window is full.
  Flight sent(std::size_t bytes, std::int64_t nowMs, bool full) const;
  // Its answer came.
  void answered(const Flight& flight, std::int64_t nowMs);

 private:
  int maximum_;
  int size_;
  std::uint64_t delivered_ = 0;
  std::int64_t minRtt_ = 0;
  double chunkBytes_ = 0;                                     // running average
  std::deque<std::pair<std::int64_t, std::uint64_t>> rates_;  // (when, bytes per second)
};

}  // namespace xmpp
