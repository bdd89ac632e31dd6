#pragma once
// The window thread's event loop as the core sees it: window timers, readable descriptors and
// deferred tasks. Production binds it to Qt (platform/qt), tools to PollLoop, tests to ManualLoop
// (timers fire only when the test advances the clock).

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace platform {

class Loop {
 public:
  virtual ~Loop() = default;
  // Starts a periodic timer; returns its id (> 0). Precise timers for 20 ms and 1000 ms.
  virtual int startTimer(int periodMs, std::function<void()> handler) = 0;
  virtual void stopTimer(int id) = 0;
  // Calls handler on the loop thread whenever fd is readable; returns a watch id (> 0).
  virtual int watchReadable(int fd, std::function<void()> handler) = 0;
  // The same whenever fd is writable (a full socket has room again).
  virtual int watchWritable(int fd, std::function<void()> handler) = 0;
  virtual void unwatch(int watchId) = 0;
  // Runs task later on the loop thread, never inside the caller.
  virtual void post(std::function<void()> task) = 0;
  // Asks the loop to end with the given exit code.
  virtual void quit(int code) = 0;
};

// The process's loop; set once at start-up (or by a test fixture).
Loop& loop();
void setLoop(Loop* loop);
bool hasLoop();

// Lets other threads wake the loop thread: signal() may be called from any thread, and the loop
// then calls the handler on its own thread; signals that come before that call fold into one.
// Made and destroyed on the loop thread; without a loop, or without an eventfd, it never calls.
class LoopWake {
 public:
  explicit LoopWake(std::function<void()> handler);
  ~LoopWake();
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;

  void signal();

 private:
  void take();

  int fd_ = -1;
  int watch_ = 0;
  std::function<void()> handler_;
};

// Timer and descriptor bookkeeping shared by PollLoop and ManualLoop.
class BasicLoop : public Loop {
 public:
  int startTimer(int periodMs, std::function<void()> handler) override;
  void stopTimer(int id) override;
  int watchReadable(int fd, std::function<void()> handler) override;
  int watchWritable(int fd, std::function<void()> handler) override;
  void unwatch(int watchId) override;
  void post(std::function<void()> task) override;
  void quit(int code) override;

  bool quitRequested() const { return quitRequested_; }
  int exitCode() const { return exitCode_; }
  int timerCount() const { return static_cast<int>(timers_.size()); }

 protected:
  struct Timer {
    int periodMs;
    std::int64_t dueMs;
    std::function<void()> handler;
  };
  struct Watch {
    int fd;
    std::function<void()> handler;
    short events;
  };
  virtual std::int64_t nowMs() const = 0;
  // Fires every timer due at nowMs() (each at most once per call) and runs posted tasks.
  void fireDue();
  void runPosted();
  // Runs the tasks posted before the call; those they post wait for the next pass.
  void runPostedOnce();
  // Polls the watched descriptors for up to timeoutMs and calls the handlers of ready ones.
  void pollWatches(int timeoutMs);
  std::int64_t nextDueMs() const;

  std::map<int, Timer> timers_;
  std::map<int, Watch> watches_;
  // The poll set of watches_, rebuilt only after a watch was added or removed.
  std::vector<pollfd> pollFds_;
  std::vector<int> pollIds_;
  bool pollSetStale_ = true;
  int pollDepth_ = 0;
  std::vector<std::function<void()>> posted_;
  int nextId_ = 1;
  bool quitRequested_ = false;
  int exitCode_ = 0;
};

// A real loop on poll(2) and the steady clock, for programs without Qt.
class PollLoop : public BasicLoop {
 public:
  // Runs until quit; returns the exit code.
  int run();
  // Runs for at most ms milliseconds (or until quit).
  void runFor(int ms);

 protected:
  std::int64_t nowMs() const override;
};

// A loop for tests: time moves only through advance(); descriptors are polled without waiting.
class ManualLoop : public BasicLoop {
 public:
  // Moves the clock by ms, firing every timer tick on the way in time order; also dispatches
  // readable descriptors and posted tasks after each step.
  void advance(int ms);
  // Dispatches readable descriptors (waiting up to waitMs for the first) and posted tasks.
  void pump(int waitMs = 0);
  // Fires the timer with this id once, as if it were due.
  void fireTimer(int id);
  std::int64_t now() const { return now_; }

 protected:
  std::int64_t nowMs() const override { return now_; }

 private:
  std::int64_t now_ = 0;
};

}  // namespace platform
