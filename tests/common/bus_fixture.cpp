/*
 * Gives bus tests a throwaway desktop directory, a loop they can swap in, and child processes that
 * share the directory. A child builds its own loop and bus and reports back only through its exit
 * code, which the parent collects with waitExit(). Timeouts use the steady clock, so they pass
 * even when a manual loop's clock stands still.
 */
#include "common/bus_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testsupport {
namespace {
std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

TempDesktop::TempDesktop() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qb-test-XXXXXX").string();
  // mkdtemp writes the final name into the buffer it is given. On failure dir_ stays empty, and
  // the destructor then removes nothing.
  char* made = ::mkdtemp(pattern.data());
  if (made != nullptr) dir_ = made;  // mkdtemp creates it 0700
}

TempDesktop::~TempDesktop() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

ManualLoopScope::ManualLoopScope() : previous_(platform::hasLoop() ? &platform::loop() : nullptr) {
  platform::setLoop(&loop);
}

ManualLoopScope::~ManualLoopScope() {
  platform::setLoop(previous_);
}

bool pumpUntil(platform::ManualLoop& loop, const std::function<bool()>& done, int timeoutMs) {
  std::int64_t end = nowMs() + timeoutMs;
  // The condition is tested before the time, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (nowMs() >= end) return false;
    loop.pump(20);
  }
  return true;
}

pid_t forkBusProcess(const std::string& dir, const BusProcessBody& body,
                     std::initializer_list<platform::DesktopBus*> inherited) {
  pid_t pid = ::fork();
  // The parent returns here, also with -1 when the fork failed; only the child goes on.
  if (pid != 0) return pid;
  for (platform::DesktopBus* bus : inherited) bus->close();
  platform::DesktopBus::instance().close();
  platform::PollLoop loop;
  platform::setLoop(&loop);
  int code = 99;
  {
    // The inner block ends the bus's life before _exit, which runs no destructors.
    platform::DesktopBus bus;
    if (bus.open(dir)) code = body(bus, loop);
  }
  ::_exit(code);
}

bool serveUntilQuit(platform::PollLoop& loop, int timeoutMs) {
  std::int64_t end = nowMs() + timeoutMs;
  // Short slices: a quit asked for by a posted task is seen at the next slice.
  while (!loop.quitRequested() && nowMs() < end) loop.runFor(50);
  return loop.quitRequested();
}

int waitExit(pid_t pid, int timeoutMs) {
  std::int64_t end = nowMs() + timeoutMs;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (nowMs() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
