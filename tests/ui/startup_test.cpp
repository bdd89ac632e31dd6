#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/bus_fixture.h"
#include "ui/cmarlooneapp.h"
#include "ui/cmarloonedlg.h"
#include "ui/singleinstance.h"
#include "ui_fixture.h"

extern char** environ;

namespace {

TEST(StartUp, DebugSwitchMustMatchExactly) {
  struct Case {
    std::vector<std::string> args;
    int debug;
  };
  for (const Case& c :
       {Case{{"pontra"}, 0}, Case{{"pontra", "-X473"}, 1}, Case{{"pontra", "a", "b", "-X473"}, 1},
        Case{{"pontra", "-x473"}, 0}, Case{{"pontra", "-X4731"}, 0}, Case{{"pontra", "X473"}, 0},
        Case{{"-X473"}, 0}}) {
    EXPECT_EQ(CMarloOneApp::hasDebugSwitch(c.args), c.debug) << c.args.back();
  }
}

TEST(StartUp, ProgramFolderIsTheFolderOfTheRunningFile) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(CMarloOneApp::programFolder(), self.parent_path().string());
}

TEST(SingleInstance, SecondLockOnTheSameDesktopIsRefused) {
  TempFolder desktop;
  TempFolder other;
  EXPECT_EQ(SingleInstance::lockFileName("PontraForCVS Ⅱ"), "__QUILBROOK__PontraForCVS Ⅱ");
  auto first = std::make_unique<SingleInstance>();
  ASSERT_EQ(first->acquire(desktop.path(), "PontraForCVS Ⅱ"), SingleInstance::kAcquired);
  SingleInstance second;
  EXPECT_EQ(second.acquire(desktop.path(), "PontraForCVS Ⅱ"), SingleInstance::kAlreadyRunning);
  // Another title or another desktop is another program.
  SingleInstance otherTitle;
  EXPECT_EQ(otherTitle.acquire(desktop.path(), "Other"), SingleInstance::kAcquired);
  SingleInstance otherDesktop;
  EXPECT_EQ(otherDesktop.acquire(other.path(), "PontraForCVS Ⅱ"), SingleInstance::kAcquired);
  first.reset();
  SingleInstance third;
  EXPECT_EQ(third.acquire(desktop.path(), "PontraForCVS Ⅱ"), SingleInstance::kAcquired);
}

TEST(SingleInstance, MissingDesktopFails) {
  SingleInstance lock;
  EXPECT_EQ(lock.acquire("/nonexistent/desktop", "PontraForCVS Ⅱ"), SingleInstance::kFailed);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Real programs on a private desktop, each in a folder of its own (the program's folder is its
// working folder), offscreen, with message boxes written to standard error.
class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(desktop_.path().c_str(), 0700);
    folder_ = work_.path("app");
    std::filesystem::create_directory(folder_);
    binary_ = folder_ + "/pontra";
    std::filesystem::copy_file(PONTRA_BINARY, binary_);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  pid_t start(const std::vector<std::string>& args, const std::string& out, const std::string& err,
              const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("QB_DESKTOP=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
          entry.rfind("PONTRA_MESSAGEBOX=", 0) == 0)
        continue;
      env.push_back(entry);
    }
    env.push_back("QB_DESKTOP=" + desktop_.path());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("PONTRA_MESSAGEBOX=stderr");
    for (const std::string& e : extraEnv) env.push_back(e);
    std::vector<char*> argv{binary_.data()};
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::chdir("/");
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
  }

  // True once some process holds the single-instance lock of the desktop.
  bool lockHeld() {
    std::string path = desktop_.path(SingleInstance::lockFileName("PontraForCVS Ⅱ"));
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  template <typename F>
  bool waitFor(F done, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // The exit code, or -1 when it did not end within the time.
  int waitExit(pid_t pid, int timeoutMs = 10000) {
    int status = 0;
    bool ended = waitFor([&]() { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Posts the quit message to every top-level window of the desktop.
  void postQuit() {
    testsupport::ManualLoopScope loop;
    platform::DesktopBus bus;
    ASSERT_EQ(bus.open(desktop_.path()), 1);
    EXPECT_EQ(bus.postToAllTopLevel(CMarloOneDlg::kQuitMessage, 0, 0), 1);
    bus.close();
  }

  TempFolder desktop_;
  TempFolder work_;
  std::string folder_;
  std::string binary_;
  std::vector<pid_t> started_;
};

TEST_F(RealProgram, SecondCopyOnTheSameDesktopShowsTheMessageAndEnds) {
  pid_t first = start({"-X473"}, work_.path("first.out"), work_.path("first.err"));
  ASSERT_TRUE(waitFor([&]() { return lockHeld(); })) << readAll(work_.path("first.err"));
  // The window exists once its bus socket is bound.
  std::string socket = desktop_.path(std::to_string(first) + ".sock");
  ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(socket); }));

  pid_t second = start({}, work_.path("second.out"), work_.path("second.err"));
  EXPECT_EQ(waitExit(second), 1);
  EXPECT_NE(readAll(work_.path("second.err")).find("２重起動:      既に起動されています.     \n"),
            std::string::npos)
      << readAll(work_.path("second.err"));
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first copy must keep running";

  postQuit();
  EXPECT_EQ(waitExit(first), 0);
  std::string out = readAll(work_.path("first.out"));
  EXPECT_NE(out.find("1番目の引数=-X473\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUGMODE ON\n"), std::string::npos) << out;
  EXPECT_NE(out.find("********** Start MarloOne DEBUG MODE  *******\n"), std::string::npos);
  EXPECT_NE(out.find("CurrentDir=" + folder_), std::string::npos) << out;
}

TEST_F(RealProgram, WithoutTheSwitchTraceIsDiscardedAndTheFolderIsTheProgramsOwn) {
  std::string picture = work_.path("window.png");
  pid_t pid =
      start({"-x473"}, work_.path("out"), work_.path("err"), {"PONTRA_SCREENSHOT=" + picture});
  std::string socket = desktop_.path(std::to_string(pid) + ".sock");
  ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(socket); }))
      << readAll(work_.path("err"));
  // Started from "/", it works in its own folder.
  std::string cwd = "/proc/" + std::to_string(pid) + "/cwd";
  EXPECT_TRUE(waitFor([&]() {
    std::error_code error;
    return std::filesystem::read_symlink(cwd, error).string() == folder_;
  }));
  // Offscreen, the window still renders: its picture is written every second.
  ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(picture); }));
  EXPECT_EQ(readAll(picture).substr(1, 3), "PNG");
  postQuit();
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_EQ(readAll(work_.path("out")), "");
}

TEST_F(RealProgram, RefusedDesktopShowsAClearMessage) {
  ::chmod(desktop_.path().c_str(), 0777);
  pid_t pid = start({}, work_.path("out"), work_.path("err"));
  EXPECT_EQ(waitExit(pid), 1);
  ::chmod(desktop_.path().c_str(), 0700);
  EXPECT_NE(readAll(work_.path("err")).find("デスクトップのフォルダを使用できません。"),
            std::string::npos)
      << readAll(work_.path("err"));
}

}  // namespace
