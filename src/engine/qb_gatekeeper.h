#pragma once
// Keeps a gate open that the person opened: once it has been open, a gate that shuts (the far
// gateway or the messenger went away, the contact went offline) is opened again as soon as that
// contact is online and connectable, with an event-log line, until the person closes it. The
// engine owns it, tells it about stream changes and ticks it; window thread only.

#include <string>

class CPontraForTcpCom;

class QB_GATEKEEPER {
 public:
  static constexpr int kTickMs = 500;
  // An open that brings no stream within this many ticks is forgotten: only a gate that was
  // open is kept.
  static constexpr int kFirstOpenTicks = 120;
  // After an attempt that brought no stream, the next one waits this long, doubling each time.
  static constexpr int kFirstRetryTicks = 10;
  static constexpr int kLongestRetryTicks = 120;

  explicit QB_GATEKEEPER(CPontraForTcpCom& engine);

  // An open of the gate to this contact was just asked of the messenger.
  void opened(const std::string& contact);
  // The person closed the gate, or chose another contact: nothing is reopened any more.
  void forget();
  // The gate as the engine reports it now (1 while any stream exists).
  void streamChange(int open);
  void tick();

  // 1 from the open until forget, while reopening is possible.
  int isKept() const { return state_ != kIdle ? 1 : 0; }
  // 1 once the kept gate has shut and waits to open again.
  int isReopening() const { return state_ == kShut ? 1 : 0; }
  const std::string& contact() const { return contact_; }

 private:
  enum State { kIdle, kOpening, kOpen, kShut };

  // 1 when the contact is the selected one, online and connectable.
  int contactReady();
  void attempt();

  CPontraForTcpCom& engine_;
  State state_ = kIdle;
  std::string contact_;
  int ticks_ = 0;
  int retryTicks_ = kFirstRetryTicks;
  bool attempted_ = false;
};
