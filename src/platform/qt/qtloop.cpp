/*
 * Runs timers, descriptor watches and queued tasks on Qt's event loop. Timers and watches draw ids
 * from one counter but sit in separate maps, so an id means something only to the stop call of its
 * own kind; an unknown id is ignored. Every handler is connected through context_, so it runs in
 * that object's thread and is cut off when it is destroyed.
 */
#include "platform/qt/qtloop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

namespace platform {

QtLoop::QtLoop() = default;
QtLoop::~QtLoop() = default;

int QtLoop::startTimer(int periodMs, std::function<void()> handler) {
  int id = nextId_++;
  auto timer = std::make_unique<QTimer>();
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(periodMs);
  QObject::connect(timer.get(), &QTimer::timeout, &context_, [handler]() { handler(); });
  timer->start();
  timers_[id] = std::move(timer);
  return id;
}

void QtLoop::stopTimer(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  // A timer may be stopped from inside its own handler: delete it later.
  it->second.release()->deleteLater();
  timers_.erase(it);
}

int QtLoop::watchReadable(int fd, std::function<void()> handler) {
  return watch(fd, QSocketNotifier::Read, std::move(handler));
}

int QtLoop::watchWritable(int fd, std::function<void()> handler) {
  return watch(fd, QSocketNotifier::Write, std::move(handler));
}

int QtLoop::watch(int fd, QSocketNotifier::Type type, std::function<void()> handler) {
  int id = nextId_++;
  auto notifier = std::make_unique<QSocketNotifier>(fd, type);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, &context_,
                   [handler]() { handler(); });
  notifiers_[id] = std::move(notifier);
  return id;
}

void QtLoop::unwatch(int watchId) {
  auto it = notifiers_.find(watchId);
  if (it == notifiers_.end()) return;
  it->second->setEnabled(false);
  // The handler of this very notifier may be running, so deletion waits for the loop.
  it->second.release()->deleteLater();
  notifiers_.erase(it);
}

void QtLoop::post(std::function<void()> task) {
  // Queued even from the loop's own thread, so the task does not run inside its caller.
  QMetaObject::invokeMethod(&context_, [task]() { task(); }, Qt::QueuedConnection);
}

void QtLoop::quit(int code) { QCoreApplication::exit(code); }

}  // namespace platform
