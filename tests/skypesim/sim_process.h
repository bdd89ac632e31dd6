#pragma once
// Test ground for the skypesim program: a spawned skypesim on temporary desktops, and a bare
// client that attaches to it over the desktop bus.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/desktopbus.h"
#include "platform/loop.h"

namespace simtest {

// Runs a program with its standard output and error in logPath; returns the pid (-1 on failure).
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath);
std::string readFile(const std::string& path);

class SimProcess {
 public:
  ~SimProcess();
  // Writes config into dir/sim.ini, starts skypesim with a control socket in dir and waits up to
  // 10 s for it to answer there.
  bool start(const std::string& dir, const std::string& config,
             const std::vector<std::string>& extraArgs = {});
  // One control line; the reply, or "" when skypesim cannot be reached.
  std::string ctl(const std::string& line) const;
  // Asks it to stop and returns its exit code (-1 if it had to be killed).
  int stop();
  // Stops it if it runs and checks that it ended cleanly with no sanitizer report in its log.
  void expectCleanEnd();
  void kill();
  std::string log() const { return readFile(dir_ + "/sim.log"); }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// A client window on its own bus, as the gateway's link would use it.
class BusClient {
 public:
  // Opens on desktop; waits pump loop, which must be platform::loop().
  BusClient(const std::string& desktop, platform::ManualLoop& loop);
  ~BusClient();
  bool isOpen() const { return bus_.isOpen(); }
  // Broadcasts the discovery and waits up to timeoutMs for an attach message with that status.
  bool attach(int expectStatus = 0, int timeoutMs = 10000);
  std::intptr_t send(const std::string& text, platform::WindowHandle from = 0);
  // Waits until a notification equal to text arrives; true when it did.
  bool waitText(const std::string& text, int timeoutMs = 10000);
  bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000);
  void close();

  platform::DesktopBus& bus() { return bus_; }
  platform::WindowHandle window() const { return window_; }
  platform::WindowHandle messenger() const { return messenger_; }
  std::vector<std::string> texts;
  std::vector<int> attachStatuses;

 private:
  platform::ManualLoop& loop_;
  platform::DesktopBus bus_;
  platform::WindowHandle window_ = 0;
  platform::WindowHandle messenger_ = 0;
  std::uint32_t attachMessage_ = 0;
  std::uint32_t discoverMessage_ = 0;
};

}  // namespace simtest
