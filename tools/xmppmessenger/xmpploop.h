#pragma once
// The messenger's event loop: platform's timers, readable and writable descriptors (a socket
// with more to send than the kernel takes needs the latter) and posted tasks.

#include <functional>

#include "platform/loop.h"

namespace xmpp {

class XmppLoop : public platform::BasicLoop {
 public:
  // watchWritable calls handler while fd is writable, until unwatched.
  void unwatchWritable(int id) { unwatch(id); }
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
};

}  // namespace xmpp
