/*
 * Runs posted tasks, waits on descriptors and then fires due timers, round after round, until a
 * quit or a deadline.
 */
#include "xmpploop.h"

#include <algorithm>
#include <chrono>

namespace xmpp {

std::int64_t XmppLoop::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void XmppLoop::runFor(int ms) {
  std::int64_t end = nowMs() + ms;
  while (!quitRequested_) {
    runPosted();
    if (quitRequested_) break;
    std::int64_t now = nowMs();
    if (now >= end) break;
    std::int64_t wait = std::min(end, nextDueMs()) - now;
    // A task posted by another task must not sit out the wait, so the poll gets no time.
    if (!posted_.empty()) wait = 0;
    pollWatches(static_cast<int>(std::max<std::int64_t>(0, wait)));
    fireDue();
  }
  runPosted();
}

int XmppLoop::run() {
  while (!quitRequested_) runFor(1000);
  return exitCode_;
}

bool XmppLoop::runUntil(const std::function<bool()>& done, int ms) {
  std::int64_t end = nowMs() + ms;
  while (!done()) {
    std::int64_t left = end - nowMs();
    if (left <= 0 || quitRequested_) return done();
    // Short slices, so that done() is asked again about every 20 ms.
    runFor(static_cast<int>(std::min<std::int64_t>(left, 20)));
  }
  return true;
}

}  // namespace xmpp
