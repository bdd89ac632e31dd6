/*
 * Checks how the gateway program starts: which arguments it takes, when it needs a display, how
 * one lock per desktop keeps a second copy out, and where settings and logs go. The first tests
 * call the argument, display and lock functions directly inside the test process. The RealProgram
 * tests run a copy of the binary in a child process and watch it from outside. Such a test starts
 * the child, waits for its lock or for a status answer on the desktop bus, posts the quit message,
 * and then compares the exit code, output files and folders. The wait matters because a quit
 * posted before the window exists reaches nobody.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/bus_fixture.h"
#include "engine/qb_gatestatus.h"
#include "platform/singleinstance.h"
#include "ui/appinfo.h"
#include "ui/cmarlooneapp.h"
#include "ui/cmarloonedlg.h"
#include "ui_fixture.h"

extern char** environ;

namespace {

using platform::SingleInstance;

// The first element is the program name and is skipped, so {"-X473"} alone gives 0. The other rows
// pin case, length and the leading dash, and show that the switch may stand at any later position.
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

TEST(StartUp, ArgumentsOfOursAndOfQtAreTakenEverythingElseIsRefused) {
  struct Case {
    std::vector<std::string> args;
    int debug;
    bool help;
    std::string configDir;
    std::string error;
  };
  // The Qt rows mix one and two dashes, and values given as the next argument or after "=".
  // "-reverse" takes no value, so "-reverse=1" is refused as a whole. "-h" before "-X473" still
  // yields debug 1, so parsing goes on after a help switch.
  for (const Case& c : {
           Case{{"pontra"}, 0, false, "", ""},
           Case{{"pontra", "-X473", "--config", "/x/y"}, 1, false, "/x/y", ""},
           Case{{"pontra", "--config=rel"}, 0, false, "rel", ""},
           Case{{"pontra", "--help"}, 0, true, "", ""},
           Case{{"pontra", "-h", "-X473"}, 1, true, "", ""},
           Case{{"pontra", "-style", "Fusion", "--platform=offscreen", "-reverse"},
                0,
                false,
                "",
                ""},
           Case{{"pontra", "-x473"}, 0, false, "", "unknown argument '-x473'"},
           Case{{"pontra", "-X4731"}, 0, false, "", "unknown argument '-X4731'"},
           Case{{"pontra", "--bogus"}, 0, false, "", "unknown argument '--bogus'"},
           Case{{"pontra", "--config"}, 0, false, "", "--config needs a folder"},
           Case{{"pontra", "--config", ""}, 0, false, "", "--config needs a folder"},
           Case{{"pontra", "-style"}, 0, false, "", "'-style' needs a value"},
           Case{{"pontra", "-reverse=1"}, 0, false, "", "unknown argument '-reverse=1'"},
       }) {
    CMarloOneApp::Arguments a = CMarloOneApp::parseArguments(c.args);
    // Labels a failure with the first real argument; the row with the program name alone has none,
    // hence the size check.
    std::string line = c.args.size() > 1 ? c.args[1] : "";
    EXPECT_EQ(a.error, c.error) << line;
    // For a refused line just the error text is part of the contract, so the other fields are left
    // unchecked.
    if (!c.error.empty()) continue;
    EXPECT_EQ(a.debug, c.debug) << line;
    EXPECT_EQ(a.help, c.help) << line;
    EXPECT_EQ(a.configDir, c.configDir) << line;
  }
}

TEST(StartUp, ADisplayIsNeededOnlyByPlatformsThatShowWindows) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool refused;
  };
  // A platform argument beats QT_QPA_PLATFORM in both directions, as the rows with "-platform"
  // show. An empty DISPLAY counts as none. WAYLAND_DISPLAY does not satisfy xcb, and "wayland;xcb"
  // with just DISPLAY set is refused, although xcb stands later in the list.
  for (const Case& c : {
           Case{{}, {"pontra"}, true},
           Case{{{"DISPLAY", ""}}, {"pontra"}, true},
           Case{{{"DISPLAY", ":0"}}, {"pontra"}, false},
           Case{{{"WAYLAND_DISPLAY", "wayland-0"}}, {"pontra"}, false},
           Case{{{"QT_QPA_PLATFORM", "offscreen"}}, {"pontra"}, false},
           Case{{{"QT_QPA_PLATFORM", "minimal:enable_fonts"}}, {"pontra"}, false},
           Case{{{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "w"}}, {"pontra"}, true},
           Case{{{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}, {"pontra"}, true},
           Case{{{"QT_QPA_PLATFORM", "xcb"}}, {"pontra", "-display", ":3"}, false},
           Case{{{"QT_QPA_PLATFORM", "xcb"}}, {"pontra", "-platform", "offscreen"}, false},
           Case{{}, {"pontra", "--platform=offscreen"}, false},
           Case{{{"QT_QPA_PLATFORM", "offscreen"}}, {"pontra", "-platform", "xcb"}, true},
       }) {
    // Stands in for getenv, so the cases don't depend on the real environment. An unset name gives
    // nullptr and a variable set to nothing gives "", which keeps the first two rows distinct. The
    // pointer stays valid because the case outlives the call.
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string why = CMarloOneApp::missingDisplay(c.args, env);
    EXPECT_EQ(why, c.refused ? CMarloOneApp::kNoDisplay : "")
        << c.args.back() << " " << c.env.size();
  }
}

// The lock file's name is built from the title. If these two constants drifted apart, locks made
// with them would be different files and would not exclude each other.
TEST(StartUp, BothGatewaysLockWithTheWindowTitle) {
  EXPECT_STREQ(platform::kGatewayTitle, ui::kWindowTitle);
}

TEST(StartUp, ProgramFolderIsTheFolderOfTheRunningFile) {
  // The kernel resolves this link to the binary that is running, here the test program itself, so
  // the expected folder does not depend on the working folder or on how the test was called.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(CMarloOneApp::programFolder(), self.parent_path().string());
}

TEST(SingleInstance, SecondLockOnTheSameDesktopIsRefused) {
  TempFolder desktop;
  TempFolder other;
  EXPECT_EQ(SingleInstance::lockFileName("PontraForCVS Ⅱ"), "__QUILBROOK__PontraForCVS Ⅱ");
  // Held by pointer so that the lock can be given up in the middle of the test by destroying its
  // owner.
  auto first = std::make_unique<SingleInstance>();
  ASSERT_EQ(first->acquire(desktop.path(), "PontraForCVS Ⅱ"), SingleInstance::kAcquired);
  // Both objects live in the same process, so the refusal has to work between two owners there as
  // well. Locks of the flock kind do this; POSIX record locks belong to the process and would let
  // the second one through.
  SingleInstance second;
  EXPECT_EQ(second.acquire(desktop.path(), "PontraForCVS Ⅱ"), SingleInstance::kAlreadyRunning);
  // Another title or another desktop is another program.
  SingleInstance otherTitle;
  EXPECT_EQ(otherTitle.acquire(desktop.path(), "Other"), SingleInstance::kAcquired);
  SingleInstance otherDesktop;
  EXPECT_EQ(otherDesktop.acquire(other.path(), "PontraForCVS Ⅱ"), SingleInstance::kAcquired);
  // Destroying the owner must free the lock. The refused object is still alive at this point, so
  // the third acquire also proves that a refused attempt leaves nothing locked.
  first.reset();
  SingleInstance third;
  EXPECT_EQ(third.acquire(desktop.path(), "PontraForCVS Ⅱ"), SingleInstance::kAcquired);
}

// A folder that cannot be used is reported apart from a lock that is taken, so a caller can tell
// the two failures from each other.
TEST(SingleInstance, MissingDesktopFails) {
  SingleInstance lock;
  EXPECT_EQ(lock.acquire("/nonexistent/desktop", "PontraForCVS Ⅱ"), SingleInstance::kFailed);
}

// A file that cannot be opened reads as "", which lets a polling test call this before the child
// has created its output file.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Real programs on a private desktop, each started from "/" as a copy in a folder of its own,
// offscreen, with message boxes written to standard error. HOME and the XDG folders point into
// the test's own folder, so that no run touches the real home folder.
class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(desktop_.path().c_str(), 0700);
    // The program gets a subfolder rather than the top of the work folder, because its
    // translations are looked up in a sibling folder named share.
    folder_ = work_.path("app");
    std::filesystem::create_directory(folder_);
    binary_ = folder_ + "/pontra";
    // A real copy, not a symbolic link: the program finds its folder through the running file, and
    // a link would lead it back to the build folder.
    std::filesystem::copy_file(PONTRA_BINARY, binary_);
    // Its translations beside it, as installed: <program folder>/../share.
    std::filesystem::create_directory_symlink(PONTRA_SHARE_DIR, work_.path("share"));
    // A copy run from its own folder, as the tests have always run it.
    writeIni(folder_ + "/PontraForCVS.ini", 0);
  }
  // Runs after a failed assertion too, so no program is left behind when the folders are removed.
  void TearDown() override {
    for (pid_t pid : started_) {
      // Zero means the child is still running. For a child that waitExit has already collected the
      // call returns -1, so its number, which may belong to another process by now, gets no
      // signal.
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // Replaces an existing file. The temporary stream is closed at the end of the statement, so the
  // content is written before a program is started on it.
  static void writeIni(const std::string& path, int eventLog) {
    std::ofstream(path) << "[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\nEVENTLOG=" << eventLog << "\n";
  }

  // env: "NAME=VALUE" sets, "NAME" removes.
  pid_t start(const std::vector<std::string>& args, const std::string& out, const std::string& err,
              const std::vector<std::string>& extraEnv = {}) {
    // Keyed by name, so a later assignment replaces the inherited value instead of adding a second
    // entry for the same variable.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // Splits at the first "=", since a value may contain more of them.
      std::size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["QB_DESKTOP"] = desktop_.path();
    vars["QT_QPA_PLATFORM"] = "offscreen";
    vars["PONTRA_MESSAGEBOX"] = "stderr";
    vars["HOME"] = work_.path("home");
    vars.erase("XDG_CONFIG_HOME");
    vars.erase("XDG_STATE_HOME");
    // The sources' Japanese unless a test asks for another language.
    vars.erase("LC_ALL");
    vars.erase("LC_MESSAGES");
    vars["LANG"] = "C.UTF-8";
    vars["LANGUAGE"] = "ja";
    // Applied last so that a test can override or remove the defaults above. "NAME=" sets an empty
    // value, which is different from removing the name.
    for (const std::string& e : extraEnv) {
      std::size_t eq = e.find('=');
      if (eq == std::string::npos) {
        vars.erase(e);
      } else {
        vars[e.substr(0, eq)] = e.substr(eq + 1);
      }
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    std::vector<char*> argv{binary_.data()};
    // execve takes pointers to writable characters, so the constant arguments are copied first.
    // The pointers lead into these strings, so neither copies nor env may grow or go away once
    // their addresses are taken.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The argument and environment arrays are finished before the fork; the child then makes just
    // system calls until execve replaces it.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Truncating means a test that starts several programs with the same file names reads the
      // output of the latest one, not a mixture.
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // Starting in "/" makes sure that a working folder seen later was chosen by the program
      // itself. Exit code 126 means this step failed and 127 means that execve did; waitExit
      // passes both on to the test.
      if (::chdir("/") != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // Noted at once, so TearDown can end the child even if the test stops at its next check.
    started_.push_back(pid);
    return pid;
  }

  // True once some process holds the single-instance lock of the desktop.
  bool lockHeld() {
    std::string path = desktop_.path(SingleInstance::lockFileName("PontraForCVS Ⅱ"));
    // Opened without O_CREAT: before any program has made the lock file the answer is simply
    // false, and asking does not create it.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // Tries to take the lock without waiting. If that succeeds nobody held it, and closing the
    // descriptor gives it back at once.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  // Polls about every 20 ms on a clock that does not jump when the system time is changed. The
  // limit is checked between calls, so a slow condition such as queryStatus can run past it.
  template <typename F>
  bool waitFor(F done, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts. It also means the condition is tested at least once, even with a timeout of 0.
    return done();
  }

  // The exit code, or -1 when it did not end within the time.
  int waitExit(pid_t pid, int timeoutMs = 10000) {
    int status = 0;
    // waitpid returns 0 while the child runs and its pid once it has ended, which also collects
    // it. Call this once per ended child: a second call never sees the pid again and gives -1
    // after the full timeout.
    bool ended = waitFor([&]() { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!ended) return -1;
    // Death by a signal also gives -1, so a crash cannot pass for one of the expected codes 0, 1
    // or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Posts the quit message to every top-level window of the desktop.
  void postQuit() {
    // Declared before the bus so that it is destroyed after it.
    testsupport::ManualLoopScope loop;
    platform::DesktopBus bus;
    // A failed ASSERT leaves just this function. The caller goes on, and its waitExit then reports
    // that the program did not end.
    ASSERT_EQ(bus.open(desktop_.path()), 1);
    EXPECT_EQ(bus.postToAllTopLevel(CMarloOneDlg::kQuitMessage, 0, 0), 1);
    bus.close();
  }

  // Asks the desktop's gateway for its status as pontractl does; "" when none answers in time.
  std::string queryStatus(int timeoutMs = 200) {
    testsupport::ManualLoopScope scope;
    platform::DesktopBus bus;
    if (!bus.open(desktop_.path())) return "";
    std::string answer;
    // A window of our own is needed as the return address: its handle travels with the query, and
    // the answer arrives here as a WM_COPYDATA record. The text is copied into answer inside the
    // callback, so nothing points into the record afterwards.
    platform::WindowHandle own = bus.createWindow(
        [&](platform::WindowHandle, std::uint32_t message, std::uint64_t,
            std::int64_t lParam) -> std::intptr_t {
          if (message != platform::WM_COPYDATA) return 0;
          const auto* r = reinterpret_cast<const platform::CopyDataRecord*>(lParam);
          // Records with another number are acknowledged but ignored, so they cannot be mistaken
          // for the status.
          if (r->number == QB_GATESTATUS::kAnswerNumber)
            answer.assign(static_cast<const char*>(r->data), r->byteCount);
          return 1;
        },
        false);
    bus.postToAllTopLevel(bus.registerWindowMessage(QB_GATESTATUS::kQueryMessageName), own, 0);
    testsupport::pumpUntil(
        scope.loop, [&] { return !answer.empty(); }, timeoutMs);
    // The callback refers to the local answer, so the window is taken down before that string goes
    // out of scope.
    bus.destroyWindow(own);
    bus.close();
    return answer.c_str();  // without the closing NUL
  }

  // The status of the program once its window answers on the bus.
  std::string waitForStatus() {
    std::string status;
    // Each try opens the bus afresh and waits up to 200 ms for an answer. If none comes, the
    // failure is recorded but the test goes on with an empty status.
    EXPECT_TRUE(waitFor([&]() { return !(status = queryStatus()).empty(); }))
        << readAll(work_.path("err"));
    return status;
  }

  // Runs the program until its window answers on the bus, then quits it; its working folder.
  std::string runAndQuit(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
    pid_t pid = start(args, work_.path("out"), work_.path("err"), env);
    lastStatus_ = waitForStatus();
    std::error_code error;
    // Read between the status answer and the quit: earlier the program may still be in "/", later
    // its /proc entry is gone. With the error code a failed read gives an empty path, which fails
    // the caller's comparison instead of throwing.
    std::string cwd =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string();
    postQuit();
    EXPECT_EQ(waitExit(pid), 0) << readAll(work_.path("err"));
    return cwd;
  }

  static int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Drops the file type bits and keeps the permissions: a folder with st_mode 040700 gives 0700.
    // A missing path gives -1, which no real mode can equal.
    return static_cast<int>(st.st_mode & 07777);
  }
  static bool exists(const std::string& path) { return std::filesystem::exists(path); }

  TempFolder desktop_;
  TempFolder work_;
  std::string folder_;
  std::string binary_;
  std::vector<pid_t> started_;
  // The answer from the latest runAndQuit, kept because that function returns the working folder
  // instead.
  std::string lastStatus_;
};

TEST_F(RealProgram, SecondCopyOnTheSameDesktopShowsTheMessageAndEnds) {
  pid_t first = start({"-X473"}, work_.path("first.out"), work_.path("first.err"));
  ASSERT_TRUE(waitFor([&]() { return lockHeld(); })) << readAll(work_.path("first.err"));
  // The window exists once it answers on the bus.
  std::string status = waitForStatus();
  EXPECT_NE(status.find("program: pontra\npid: " + std::to_string(first) + "\nmode: client\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\nlink: not attached\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\ngate: closed\n"), std::string::npos) << status;

  // Started after the first copy has answered on the bus, so there is a window that the request to
  // come to the front can reach.
  pid_t second = start({}, work_.path("second.out"), work_.path("second.err"));
  EXPECT_EQ(waitExit(second), 1);
  std::string err = readAll(work_.path("second.err"));
  EXPECT_NE(err.find("２重起動:      既に起動されています.     \n"), std::string::npos) << err;
  // Beside the box: a line on standard error, and the running window comes to the front.
  EXPECT_NE(err.find("pontra: a gateway already runs on the desktop " + desktop_.path() +
                     "; its window is raised\n"),
            std::string::npos)
      << err;
  // Polled, because the end of the second copy does not mean that the first has already handled
  // the request and written its line.
  EXPECT_TRUE(waitFor([&]() {
    return readAll(work_.path("first.out"))
               .find("CMarloOneDlg: a second copy asked for the window") != std::string::npos;
  })) << readAll(work_.path("first.out"));
  // Zero means still running, and such a call collects nothing, so waitExit below can still fetch
  // the exit code.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first copy must keep running";

  postQuit();
  EXPECT_EQ(waitExit(first), 0);
  std::string out = readAll(work_.path("first.out"));
  EXPECT_NE(out.find("1番目の引数=-X473\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUGMODE ON\n"), std::string::npos) << out;
  EXPECT_NE(out.find("********** Start MarloOne DEBUG MODE  *******\n"), std::string::npos);
  // A line of its own: the next trace line does not run on behind the folder.
  EXPECT_NE(out.find("CurrentDir=" + folder_ + "\n"), std::string::npos) << out;
}

// A German locale gets English: the box of a second start and the line beside it.
TEST_F(RealProgram, AGermanLocaleGetsEnglishBoxes) {
  pid_t first = start({}, work_.path("first.out"), work_.path("first.err"));
  ASSERT_TRUE(waitFor([&]() { return lockHeld(); })) << readAll(work_.path("first.err"));
  waitForStatus();
  // LANGUAGE has to be removed as well as LANG changed, because start() sets it to "ja" and it
  // takes precedence over LANG when a translation is chosen.
  pid_t second = start({}, work_.path("second.out"), work_.path("second.err"),
                       {"LANG=de_DE.UTF-8", "LANGUAGE"});
  EXPECT_EQ(waitExit(second), 1);
  std::string err = readAll(work_.path("second.err"));
  EXPECT_NE(err.find("Second start:      Already running.     \n"), std::string::npos) << err;
  EXPECT_EQ(err.find("既に"), std::string::npos) << err;
  postQuit();
  EXPECT_EQ(waitExit(first), 0);
}

// Without a font that has Japanese letters a Japanese locale gets English, never boxes.
TEST_F(RealProgram, WithoutAJapaneseFontTheWindowsAreInEnglish) {
  // A font setup that offers just the DejaVu folder, which has no Japanese letters. Its cache goes
  // into the test's folder too.
  std::string fonts = work_.path("fonts.conf");
  std::ofstream(fonts) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                       << "<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>"
                       << work_.path("font-cache") << "</cachedir></fontconfig>\n";
  pid_t first = start({}, work_.path("first.out"), work_.path("first.err"));
  ASSERT_TRUE(waitFor([&]() { return lockHeld(); })) << readAll(work_.path("first.err"));
  // The language settings are still Japanese here, so the missing font alone must cause the switch
  // to English.
  pid_t second =
      start({}, work_.path("second.out"), work_.path("second.err"), {"FONTCONFIG_FILE=" + fonts});
  EXPECT_EQ(waitExit(second), 1);
  std::string err = readAll(work_.path("second.err"));
  EXPECT_NE(err.find("pontra: no font with Japanese letters is installed"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Second start:      Already running.     \n"), std::string::npos) << err;
  // With the fonts it has, the first copy speaks Japanese.
  EXPECT_EQ(readAll(work_.path("first.err")).find("no font"), std::string::npos);
  postQuit();
  EXPECT_EQ(waitExit(first), 0);
}

TEST_F(RealProgram, WithoutTheSwitchTraceIsDiscardedAndTheFolderIsTheProgramsOwn) {
  std::string picture = work_.path("window.png");
  pid_t pid = start({}, work_.path("out"), work_.path("err"), {"PONTRA_SCREENSHOT=" + picture});
  waitForStatus();
  // Started from "/", it works in its own folder.
  std::string cwd = "/proc/" + std::to_string(pid) + "/cwd";
  // Polled with an error code, so a link that cannot be read at the moment counts as "not yet"
  // instead of ending the test.
  EXPECT_TRUE(waitFor([&]() {
    std::error_code error;
    return std::filesystem::read_symlink(cwd, error).string() == folder_;
  }));
  // Offscreen, the window still renders: its picture is written every second.
  ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(picture); }));
  // A PNG file begins with the byte 0x89 followed by the letters "PNG", so the comparison starts
  // at index 1.
  EXPECT_EQ(readAll(picture).substr(1, 3), "PNG");
  postQuit();
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_EQ(readAll(work_.path("out")), "");
}

TEST_F(RealProgram, RefusedDesktopShowsAClearMessage) {
  ::chmod(desktop_.path().c_str(), 0777);
  pid_t pid = start({}, work_.path("out"), work_.path("err"));
  // The exit is awaited before the folder's mode is put back; otherwise the program might look at
  // the folder when it is already private again.
  EXPECT_EQ(waitExit(pid), 1);
  ::chmod(desktop_.path().c_str(), 0700);
  EXPECT_NE(readAll(work_.path("err")).find("デスクトップのフォルダを使用できません。"),
            std::string::npos)
      << readAll(work_.path("err"));
}

TEST_F(RealProgram, HelpNamesTheSwitchTheFoldersAndTheDesktopAndMakesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string settingsLine;
  };
  const std::string mine = work_.path("mine");
  for (const Case& c : {
           Case{{"--help"},
                "Settings file: " + folder_ + "/PontraForCVS.ini (beside the program file)"},
           Case{{"-h", "--config", mine},
                "Settings file: " + mine + "/PontraForCVS.ini (named by --config)"},
       }) {
    // Removing the offscreen setting shows that help is printed without a platform being chosen
    // for it.
    pid_t pid = start(c.args, work_.path("out"), work_.path("err"), {"QT_QPA_PLATFORM"});
    EXPECT_EQ(waitExit(pid), 0);
    std::string out = readAll(work_.path("out"));
    for (const std::string& part :
         {std::string("usage: pontra [-X473] [--config DIR]"), std::string("  -X473 "),
          std::string("  --config DIR "), c.settingsLine,
          std::string("Desktop:       ") + desktop_.path() + "\n", std::string("Exit status:")})
      EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    EXPECT_EQ(readAll(work_.path("err")), "");
  }
  // The second case named this folder with --config, yet help just prints the path and must not
  // create it.
  EXPECT_FALSE(exists(mine));
  EXPECT_FALSE(exists(work_.path("home")));
}

TEST_F(RealProgram, ABadArgumentGetsOneLineThatPointsToHelpAndStatusTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-x473"},
        std::vector<std::string>{"-X473", "--config"}}) {
    pid_t pid = start(args, work_.path("out"), work_.path("err"));
    EXPECT_EQ(waitExit(pid), 2) << args.back();
    std::string err = readAll(work_.path("err"));
    // A search limited to position 0 is a test for the prefix. Together with the single newline
    // counted below, it pins the whole output to one line that starts with the program name and
    // ends with the hint.
    EXPECT_EQ(err.rfind("pontra: ", 0), 0u) << err;
    EXPECT_NE(err.find(" (see --help)\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Matters most for the row with "-X473": the bad argument after it is refused before any debug
    // trace is printed.
    EXPECT_EQ(readAll(work_.path("out")), "");
    EXPECT_FALSE(lockHeld());
  }
}

TEST_F(RealProgram, WithoutADisplayOneClearLineAndStatusOne) {
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"},
        // A display that is named but not there: Qt's own start fails, not with an abort.
        std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "DISPLAY=:8737", "WAYLAND_DISPLAY"}}) {
    pid_t pid = start({}, work_.path("out"), work_.path("err"), env);
    EXPECT_EQ(waitExit(pid), 1) << env[1];
    // Compares the whole of standard error, so an additional message from Qt in the case with the
    // unreachable display would fail here.
    EXPECT_EQ(readAll(work_.path("err")), std::string(CMarloOneApp::kNoDisplay) + "\n") << env[1];
    EXPECT_FALSE(lockHeld());
  }
}

// The four places of the settings and the log. EVENTLOG=1 in the settings file that the program
// reads makes it write the log's closing line, which shows where both were.
TEST_F(RealProgram, InstalledWithNothingBesideItUsesTheXdgFolders) {
  // SetUp put this file beside the program, and its presence alone would keep settings and log
  // there.
  std::filesystem::remove(folder_ + "/PontraForCVS.ini");
  const std::string home = work_.path("home");
  // Just the settings folder is prepared. The state folder and its parents are missing, so the
  // program has to make them, and the modes checked below are its own doing.
  std::filesystem::create_directories(home + "/.config/pontra");
  writeIni(home + "/.config/pontra/PontraForCVS.ini", 1);
  EXPECT_EQ(runAndQuit({}), home + "/.config/pontra");
  EXPECT_NE(lastStatus_.find("settings file: " + home + "/.config/pontra/PontraForCVS.ini\n"),
            std::string::npos)
      << lastStatus_;
  EXPECT_NE(lastStatus_.find("log folder: " + home + "/.local/state/pontra\n"), std::string::npos);
  EXPECT_EQ(modeOf(home + "/.local/state/pontra"), 0700);
  EXPECT_EQ(modeOf(home + "/.local/state"), 0700);
  EXPECT_TRUE(exists(home + "/.local/state/pontra/LOG0.log"));
  EXPECT_TRUE(exists(home + "/.local/state/pontra/PontraForTcp.ini"));
  EXPECT_FALSE(exists(home + "/.config/pontra/LOG0.log"));
  EXPECT_FALSE(exists(folder_ + "/LOG0.log"));

  // $XDG_CONFIG_HOME and $XDG_STATE_HOME, made when missing.
  const std::string config = work_.path("xdg-config");
  const std::string state = work_.path("xdg-state");
  // The settings file under the home folder still exists, so this also shows that the two
  // variables win over it. The new settings folder holds no file, and the program starts all the
  // same.
  EXPECT_EQ(runAndQuit({}, {"XDG_CONFIG_HOME=" + config, "XDG_STATE_HOME=" + state}),
            config + "/pontra");
  EXPECT_EQ(modeOf(config + "/pontra"), 0700);
  EXPECT_EQ(modeOf(state + "/pontra"), 0700);
}

TEST_F(RealProgram, ASettingsFileBesideTheProgramKeepsEverythingThere) {
  writeIni(folder_ + "/PontraForCVS.ini", 1);
  EXPECT_EQ(runAndQuit({}), folder_);
  EXPECT_TRUE(exists(folder_ + "/LOG0.log"));
  EXPECT_TRUE(exists(folder_ + "/PontraForTcp.ini"));
  EXPECT_FALSE(exists(work_.path("home/.config/pontra")));
  EXPECT_FALSE(exists(work_.path("home/.local/state/pontra")));
}

TEST_F(RealProgram, ConfigNamesOneFolderForBothAndIsMadePrivate) {
  // Logging is switched on here as well, so if the program wrongly used this folder a LOG0.log
  // would appear in it and the last check of this part would fail.
  writeIni(folder_ + "/PontraForCVS.ini", 1);
  const std::string mine = work_.path("mine");
  std::filesystem::create_directory(mine);
  writeIni(mine + "/PontraForCVS.ini", 1);
  EXPECT_EQ(runAndQuit({"--config", mine, "-style", "Fusion"}), mine);
  EXPECT_TRUE(exists(mine + "/LOG0.log"));
  EXPECT_TRUE(exists(mine + "/PontraForTcp.ini"));
  EXPECT_FALSE(exists(folder_ + "/LOG0.log"));

  // Two levels that don't exist yet; both must be created, and both with mode 0700, not just the
  // innermost one.
  const std::string fresh = work_.path("fresh/deeper");
  EXPECT_EQ(runAndQuit({"--config=" + fresh}), fresh);
  EXPECT_EQ(modeOf(fresh), 0700);
  EXPECT_EQ(modeOf(work_.path("fresh")), 0700);
  EXPECT_FALSE(exists(work_.path("home/.config/pontra")));
  EXPECT_FALSE(exists(work_.path("home/.local/state/pontra")));
}

TEST_F(RealProgram, AFolderThatCannotBeMadeIsAClearErrorWithStatusOne) {
  // An ordinary file placed where a folder would be needed, so creating anything below it must
  // fail.
  const std::string file = work_.path("plain-file");
  std::ofstream(file) << "x";
  // With a settings file beside the program the log would stay there too, and the XDG_STATE_HOME
  // case would never reach the blocked path.
  std::filesystem::remove(folder_ + "/PontraForCVS.ini");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;
  };
  // Names the file that is in the way, not the folder that was asked for: for "--config" with
  // plain-file/sub the cause given is plain-file.
  const std::string cause = " cannot be made: " + file + " exists and is not a directory\n";
  for (const Case& c :
       {Case{{"--config", file + "/sub"}, {}, "pontra: settings folder " + file + "/sub" + cause},
        Case{{},
             {"XDG_STATE_HOME=" + file},
             "pontra: event-log folder " + file + "/pontra" + cause}}) {
    pid_t pid = start(c.args, work_.path("out"), work_.path("err"), c.env);
    EXPECT_EQ(waitExit(pid), 1);
    std::string err = readAll(work_.path("err"));
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("設定のフォルダを使用できません。"), std::string::npos) << err;
  }
  // The failed starts must leave the user's file as it was, neither replaced by a folder nor
  // emptied.
  EXPECT_EQ(readAll(file), "x");
}

}  // namespace
