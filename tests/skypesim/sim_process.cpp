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

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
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
  dir_ = dir;
  std::ofstream(dir + "/sim.ini") << config;
  std::vector<std::string> argv = {SKYPESIM_BINARY, "--config",   dir + "/sim.ini",
                                   "--control",     dir + "/ctl", "--verbose"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  pid_ = spawn(argv, dir + "/sim.log");
  if (pid_ < 0) return false;
  std::int64_t end = nowMs() + 10000;
  while (nowMs() < end) {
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

BusClient::BusClient(const std::string& desktop, platform::ManualLoop& loop) : loop_(loop) {
  if (!bus_.open(desktop)) return;
  attachMessage_ = bus_.registerWindowMessage("SkypeControlAPIAttach");
  discoverMessage_ = bus_.registerWindowMessage("SkypeControlAPIDiscover");
  window_ = bus_.createWindow(
      [this](platform::WindowHandle, std::uint32_t m, std::uint64_t w,
             std::int64_t l) -> std::intptr_t {
        if (m == attachMessage_) {
          attachStatuses.push_back(static_cast<int>(l));
          if (l == 0) messenger_ = w;
          return 1;
        }
        if (m != platform::WM_COPYDATA || w != messenger_ || messenger_ == 0) return 0;
        const auto* r = reinterpret_cast<const platform::CopyDataRecord*>(l);
        std::string text;
        if (r->data != nullptr) text.assign(static_cast<const char*>(r->data), r->byteCount);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        texts.push_back(text);
        return 1;
      },
      false);
}

BusClient::~BusClient() {
  close();
}

void BusClient::close() {
  if (window_ != 0) bus_.destroyWindow(window_);
  window_ = 0;
  bus_.close();
}

bool BusClient::attach(int expectStatus, int timeoutMs) {
  std::size_t seen = attachStatuses.size();
  bus_.postToAllTopLevel(discoverMessage_, window_, 0);
  return waitFor(
      [&] {
        return std::find(attachStatuses.begin() + seen, attachStatuses.end(), expectStatus) !=
               attachStatuses.end();
      },
      timeoutMs);
}

std::intptr_t BusClient::send(const std::string& text, platform::WindowHandle from) {
  return bus_.sendCopyData(messenger_, from ? from : window_, 0, text.c_str(),
                           static_cast<std::uint32_t>(text.size() + 1), 3000);
}

bool BusClient::waitText(const std::string& text, int timeoutMs) {
  return waitFor([&] { return std::find(texts.begin(), texts.end(), text) != texts.end(); },
                 timeoutMs);
}

bool BusClient::waitFor(const std::function<bool()>& done, int timeoutMs) {
  return testsupport::pumpUntil(loop_, done, timeoutMs);
}

}  // namespace simtest
