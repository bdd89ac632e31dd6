/*
 * Holds the Qt objects behind integer ids, so that callers of the loop need no Qt types.
 */
#pragma once
// The window thread's loop on Qt: precise QTimers, QSocketNotifiers and queued tasks.

#include <QObject>
#include <QSocketNotifier>
#include <map>
#include <memory>

#include "platform/loop.h"

class QTimer;

namespace platform {

class QtLoop : public Loop {
 public:
  QtLoop();
  // Defined in the .cpp, where QTimer is a complete type; unique_ptr could not delete it here.
  ~QtLoop() override;
  int startTimer(int periodMs, std::function<void()> handler) override;
  void stopTimer(int id) override;
  int watchReadable(int fd, std::function<void()> handler) override;
  int watchWritable(int fd, std::function<void()> handler) override;
  void unwatch(int watchId) override;
  void post(std::function<void()> task) override;
  void quit(int code) override;

 private:
  int watch(int fd, QSocketNotifier::Type type, std::function<void()> handler);

  // Declared before the maps, so it outlives the timers and notifiers connected to it.
  QObject context_;
  std::map<int, std::unique_ptr<QTimer>> timers_;
  std::map<int, std::unique_ptr<QSocketNotifier>> notifiers_;
  int nextId_ = 1;
};

}  // namespace platform
