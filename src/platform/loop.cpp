/*
 * Runs timers, descriptor watches and deferred tasks on one thread, waiting in poll(2). BasicLoop
 * holds them in two maps and a vector; PollLoop drives these by the steady clock, ManualLoop by a
 * counter that its caller advances. Handlers may start, stop, watch, unwatch or post while they
 * run, so a pass works on collected ids or a moved-out list and looks each id up again before the
 * call. Other threads may use only LoopWake::signal, as nothing here takes a lock. setLoop must
 * come before loop(), which dereferences the pointer as it is.
 */
#include "platform/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace platform {
namespace {
Loop* gLoop = nullptr;
}

Loop& loop() {
  return *gLoop;
}
void setLoop(Loop* l) {
  gLoop = l;
}
bool hasLoop() {
  return gLoop != nullptr;
}

LoopWake::LoopWake(std::function<void()> handler) : handler_(std::move(handler)) {
  if (!hasLoop()) return;
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return;
  watch_ = loop().watchReadable(fd_, [this] { take(); });
}

LoopWake::~LoopWake() {
  // Unwatched before the close, so that the loop does not poll a closed number that another file
  // may get next.
  if (watch_ != 0 && hasLoop()) loop().unwatch(watch_);
  if (fd_ >= 0) close(fd_);
}

void LoopWake::signal() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // A counter at its limit is readable already.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void LoopWake::take() {
  std::uint64_t count = 0;
  // Reading an eventfd sets its counter back to zero: three signals before this read give count 3
  // and one handler call.
  if (read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return;
  if (handler_) handler_();
}

int BasicLoop::startTimer(int periodMs, std::function<void()> handler) {
  int id = nextId_++;
  // A period below 1 becomes 1; with 0 the due time would never pass the clock and
  // ManualLoop::advance would not end.
  timers_[id] = Timer{std::max(1, periodMs), nowMs() + std::max(1, periodMs), std::move(handler)};
  return id;
}

void BasicLoop::stopTimer(int id) {
  timers_.erase(id);
}

int BasicLoop::watchReadable(int fd, std::function<void()> handler) {
  int id = nextId_++;
  watches_[id] = Watch{fd, std::move(handler), POLLIN};
  pollSetStale_ = true;
  return id;
}

int BasicLoop::watchWritable(int fd, std::function<void()> handler) {
  int id = nextId_++;
  watches_[id] = Watch{fd, std::move(handler), POLLOUT};
  pollSetStale_ = true;
  return id;
}

void BasicLoop::unwatch(int watchId) {
  if (watches_.erase(watchId) != 0) pollSetStale_ = true;
}

void BasicLoop::post(std::function<void()> task) {
  posted_.push_back(std::move(task));
}

void BasicLoop::quit(int code) {
  quitRequested_ = true;
  exitCode_ = code;
}

void BasicLoop::fireDue() {
  std::int64_t now = nowMs();
  std::vector<int> due;
  for (auto& [id, t] : timers_)
    if (t.dueMs <= now) due.push_back(id);
  for (int id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // stopped by an earlier handler
    it->second.dueMs += it->second.periodMs;
    // With period 20 and due time 100, a call at 105 gives 120; a call at 175 first gives 120,
    // which is past, and so 195.
    if (it->second.dueMs <= now) it->second.dueMs = now + it->second.periodMs;  // no catch-up burst
    // A copy, because the handler may stop its own timer and so destroy the stored function while
    // it runs.
    auto handler = it->second.handler;
    handler();
  }
}

void BasicLoop::runPosted() {
  while (!posted_.empty()) {
    auto tasks = std::move(posted_);
    posted_.clear();
    for (auto& task : tasks) task();
  }
}

void BasicLoop::runPostedOnce() {
  auto tasks = std::move(posted_);
  posted_.clear();
  for (auto& task : tasks) task();
}

void BasicLoop::pollWatches(int timeoutMs) {
  // A handler that polls again (a nested wait) gets a set of its own: the outer pass still
  // walks the one it polled.
  std::vector<pollfd> nestedFds;
  std::vector<int> nestedIds;
  const bool nested = pollDepth_ > 0;
  std::vector<pollfd>& fds = nested ? nestedFds : pollFds_;
  std::vector<int>& ids = nested ? nestedIds : pollIds_;
  if (nested || pollSetStale_) {
    fds.clear();
    ids.clear();
    for (auto& [id, w] : watches_) {
      fds.push_back(pollfd{w.fd, w.events, 0});
      ids.push_back(id);
    }
    if (!nested) pollSetStale_ = false;
  }
  if (fds.empty()) {
    // With nothing to watch, poll serves as the sleep until the next timer.
    if (timeoutMs > 0) ::poll(nullptr, 0, timeoutMs);
    return;
  }
  int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return;
  ++pollDepth_;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!(fds[i].revents & (fds[i].events | POLLERR | POLLHUP))) continue;
    auto it = watches_.find(ids[i]);
    if (it == watches_.end()) continue;  // unwatched by an earlier handler
    auto handler = it->second.handler;
    handler();
  }
  --pollDepth_;
}

std::int64_t BasicLoop::nextDueMs() const {
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (auto& [id, t] : timers_) next = std::min(next, t.dueMs);
  return next;
}

std::int64_t PollLoop::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int PollLoop::run() {
  while (!quitRequested_) runFor(1000);
  return exitCode_;
}

void PollLoop::runFor(int ms) {
  std::int64_t end = nowMs() + ms;
  while (!quitRequested_) {
    // Only the tasks posted so far: a task that keeps posting must not starve timers and input.
    runPostedOnce();
    if (quitRequested_) break;  // a posted task may have asked to quit
    std::int64_t now = nowMs();
    if (now >= end) break;
    // At time 400 with end 1000 and a timer due at 420 the wait is 20; without timers nextDueMs is
    // the largest value and end decides. Tasks already posted make it 0.
    std::int64_t wait = posted_.empty() ? std::min(end, nextDueMs()) - now : 0;
    pollWatches(static_cast<int>(std::max<std::int64_t>(0, wait)));
    fireDue();
  }
  runPostedOnce();
}

void ManualLoop::advance(int ms) {
  std::int64_t end = now_ + ms;
  pump(0);
  while (true) {
    std::int64_t next = nextDueMs();
    if (next > end) break;
    now_ = std::max(now_, next);
    fireDue();
    pump(0);
  }
  now_ = end;
  pump(0);
}

void ManualLoop::pump(int waitMs) {
  runPosted();
  pollWatches(waitMs);
  // Keep going while descriptors have more to say.
  for (int i = 0; i < 1000; ++i) {
    runPosted();
    std::vector<pollfd> fds;
    for (auto& [id, w] : watches_) fds.push_back(pollfd{w.fd, w.events, 0});
    // The round limit ends the pump even when a handler leaves its descriptor readable.
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) break;
    pollWatches(0);
  }
  runPosted();
}

void ManualLoop::fireTimer(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto handler = it->second.handler;
  handler();
  runPosted();
}

}  // namespace platform
