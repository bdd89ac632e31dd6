#pragma once
// Test ground for the skypesim program: a spawned skypesim on temporary desktops, and a bare
// client that attaches to it over the desktop bus.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "messenger/bus_client.h"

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

using BusClient = messenger_test::BusClient;

}  // namespace simtest
