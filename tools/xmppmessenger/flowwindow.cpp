#include "flowwindow.h"

#include <algorithm>
#include <cmath>

namespace xmpp {

FlowWindow::FlowWindow(int maximum)
    : maximum_(std::max(1, maximum)), size_(std::min(kInitial, std::max(1, maximum))) {}

std::uint64_t FlowWindow::rate() const {
  std::uint64_t best = 0;
  for (const auto& [when, r] : rates_) best = std::max(best, r);
  return best;
}

FlowWindow::Flight FlowWindow::sent(std::size_t bytes, std::int64_t nowMs, bool full) const {
  return Flight{nowMs, delivered_, bytes, full};
}

void FlowWindow::answered(const Flight& flight, std::int64_t nowMs) {
  delivered_ += flight.bytes;
  std::int64_t rtt = std::max<std::int64_t>(1, nowMs - flight.sentMs);
  // The shortest of the stream's life: later ones may hold time queued behind other chunks.
  if (minRtt_ == 0 || rtt < minRtt_) minRtt_ = rtt;
  chunkBytes_ = chunkBytes_ == 0 ? static_cast<double>(flight.bytes)
                                 : 0.875 * chunkBytes_ + 0.125 * static_cast<double>(flight.bytes);
  // What was acknowledged over this chunk's flight, per second of it.
  std::uint64_t sample =
      (delivered_ - flight.deliveredBefore) * 1000 / static_cast<std::uint64_t>(rtt);
  while (!rates_.empty() && nowMs - rates_.front().first > kRateSpanMs) rates_.pop_front();
  // A sender with nothing more to send measures its own pace, not the path's: such samples only
  // count when they are the highest, and only a full window moves the window.
  if (flight.limited || sample > rate()) rates_.emplace_back(nowMs, sample);
  if (!flight.limited) return;
  double perRtt = static_cast<double>(rate()) * static_cast<double>(minRtt_) / 1000.0;
  int target = static_cast<int>(std::ceil(2.0 * perRtt / std::max(1.0, chunkBytes_))) + 2;
  size_ = std::clamp(target, std::min(kMinimum, maximum_), maximum_);
}

}  // namespace xmpp
