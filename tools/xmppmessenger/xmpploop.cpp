/*
 * Runs one poll() per pass over both the readable and the writable descriptors, between running
 * posted tasks and firing due timers. runFor drives these passes until a deadline or a quit; run
 * and runUntil repeat it in slices.
 */
#include "xmpploop.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace xmpp {

int XmppLoop::watchWritable(int fd, std::function<void()> handler) {
  int id = nextWriter_++;
  writers_[id] = Watch{fd, std::move(handler)};
  return id;
}

void XmppLoop::unwatchWritable(int id) {
  writers_.erase(id);
}

std::int64_t XmppLoop::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void XmppLoop::pollOnce(int timeoutMs) {
  struct Entry {
    bool writer;
    int id;
  };
  std::vector<pollfd> fds;
  std::vector<Entry> entries;
  for (auto& [id, w] : watches_) {
    fds.push_back(pollfd{w.fd, POLLIN, 0});
    entries.push_back(Entry{false, id});
  }
  for (auto& [id, w] : writers_) {
    fds.push_back(pollfd{w.fd, POLLOUT, 0});
    entries.push_back(Entry{true, id});
  }
  int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) continue;
    auto& table = entries[i].writer ? writers_ : watches_;
    auto it = table.find(entries[i].id);
    if (it == table.end()) continue;  // unwatched by an earlier handler
    // The handler is copied because it may unwatch itself, which would destroy the function while
    // it runs.
    auto handler = it->second.handler;
    handler();
  }
}

void XmppLoop::runFor(int ms) {
  std::int64_t end = nowMs() + ms;
  while (!quitRequested_) {
    runPosted();
    if (quitRequested_) break;
    std::int64_t now = nowMs();
    if (now >= end) break;
    std::int64_t wait = std::min(end, nextDueMs()) - now;
    // A task posted by another task must not wait for a timer or descriptor, so poll only looks
    // and returns.
    if (!posted_.empty()) wait = 0;
    pollOnce(static_cast<int>(std::max<std::int64_t>(0, wait)));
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
    // runFor does not look at done(), so slices of at most 20 ms bound how late a change is
    // noticed.
    runFor(static_cast<int>(std::min<std::int64_t>(left, 20)));
  }
  return true;
}

}  // namespace xmpp
