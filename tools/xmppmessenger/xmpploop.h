#pragma once
// The messenger's event loop: platform's timers, readable descriptors and posted tasks, and
// also writable descriptors, which a socket with more to send than the kernel takes needs.

#include <functional>
#include <map>

#include "platform/loop.h"

namespace xmpp {

class XmppLoop : public platform::BasicLoop {
 public:
  // Calls handler while fd is writable, until unwatched.
  int watchWritable(int fd, std::function<void()> handler);
  void unwatchWritable(int id);
  // Runs until quit; returns the exit code.
  int run();
  // Runs for at most ms milliseconds, or until quit.
  void runFor(int ms);
  // Until done() holds or ms pass; true when it held.
  bool runUntil(const std::function<bool()>& done, int ms);
  // The loop's clock, in milliseconds (what its timers go by).
  std::int64_t clockMs() const { return nowMs(); }

 protected:
  std::int64_t nowMs() const override;
  // Polls the watched descriptors for up to timeoutMs and calls the handlers of ready ones.
  void pollOnce(int timeoutMs);

 private:
  std::map<int, Watch> writers_;
  int nextWriter_ = 1;
};

}  // namespace xmpp
