/*
 * Runs skypesim as a child process for the tests and talks to it through its control socket. start
 * writes the config, spawns the program and polls "status" until it answers; ctl then carries
 * single control lines. pid_ is -1 while no child is owned, and both stop and kill wait for the
 * child before they reset it, so a later teardown or destructor does nothing twice.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/bus_fixture.h"
#include "controlsocket.h"

namespace simtest {
namespace {

// The steady clock keeps the deadline in start unaffected by changes to the system time.
std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  // execv needs a null-terminated array of pointers; they point into argv, which outlives the
  // call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

SimProcess::~SimProcess() {
  kill();
}

bool SimProcess::start(const std::string& dir, const std::string& config,
                       const std::vector<std::string>& extraArgs) {
  // Set before the polling below, because ctl and log build their paths from it.
  dir_ = dir;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // skypesim reads it.
  std::ofstream(dir + "/sim.ini") << config;
  std::vector<std::string> argv = {SKYPESIM_BINARY, "--config",   dir + "/sim.ini",
                                   "--control",     dir + "/ctl", "--verbose"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  pid_ = spawn(argv, dir + "/sim.log");
  if (pid_ < 0) return false;
  std::int64_t end = nowMs() + 10000;
  while (nowMs() < end) {
    // Until the socket answers, ctl returns "", which does not begin with "OK", and the loop tries
    // again after 20 ms.
    if (ctl("status").rfind("OK", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string SimProcess::ctl(const std::string& line) const {
  std::string reply, error;
  if (!skypesim::ControlSocket::request(dir_ + "/ctl", line, &reply, &error)) return "";
  return reply;
}

int SimProcess::stop() {
  if (pid_ < 0) return -1;
  ctl("stop");
  int code = testsupport::waitExit(pid_);
  pid_ = -1;
  return code;
}

void SimProcess::expectCleanEnd() {
  // An empty dir_ means start was never called, so there is no log to check.
  if (dir_.empty()) return;
  if (pid_ >= 0) {
    EXPECT_EQ(0, stop()) << log();
  }
  EXPECT_EQ(std::string::npos, log().find("Sanitizer")) << log();
}

void SimProcess::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  testsupport::waitExit(pid_);
  pid_ = -1;
}

}  // namespace simtest
