#pragma once
// Ground for tests that use the desktop bus: a private temporary desktop, a manual loop installed
// as the process's loop, and processes forked onto the same desktop.

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "platform/desktopbus.h"
#include "platform/loop.h"

namespace testsupport {

// A fresh desktop directory (mode 0700) under the system's temp folder; removed with all it
// holds when the object goes.
class TempDesktop {
 public:
  TempDesktop();
  ~TempDesktop();
  TempDesktop(const TempDesktop&) = delete;
  TempDesktop& operator=(const TempDesktop&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Installs loop as platform::loop() while it lives and puts the previous one back after.
class ManualLoopScope {
 public:
  ManualLoopScope();
  ~ManualLoopScope();
  ManualLoopScope(const ManualLoopScope&) = delete;
  ManualLoopScope& operator=(const ManualLoopScope&) = delete;
  platform::ManualLoop loop;

 private:
  platform::Loop* previous_;
};

// Pumps loop (real time passes, the manual clock does not) until done() holds or timeoutMs pass.
bool pumpUntil(platform::ManualLoop& loop, const std::function<bool()>& done,
               int timeoutMs = 10000);

// Forks a process that closes the buses it inherited (without removing the parent's socket),
// installs a PollLoop, opens a bus of its own on dir and exits with body's result (99 when the
// bus does not open). body serves messages with serveUntilQuit(loop).
using BusProcessBody = std::function<int(platform::DesktopBus& bus, platform::PollLoop& loop)>;
pid_t forkBusProcess(const std::string& dir, const BusProcessBody& body,
                     std::initializer_list<platform::DesktopBus*> inherited = {});

// Runs loop until quit is requested or timeoutMs pass; true when it was asked to quit.
bool serveUntilQuit(platform::PollLoop& loop, int timeoutMs = 20000);

// The exit code of a forked process; -1 when it died of a signal or did not end within
// timeoutMs (then it is killed).
int waitExit(pid_t pid, int timeoutMs = 10000);

}  // namespace testsupport
