// xmppmessenger as a program, without a server: help, exit codes, clear errors, and what it
// does while the server cannot be reached.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/bus_fixture.h"
#include "xmpp_fixture.h"

namespace xmpptest {
namespace {

class ProgramTest : public ::testing::Test {
 protected:
  // Runs the program to its end; its exit code, and its output in *out.
  int run(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {XMPPMESSENGER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string log = tmp_.dir() + "/run.log";
    ::unlink(log.c_str());
    int code = testsupport::waitExit(spawn(argv, log));
    *out = readFile(log);
    return code;
  }
  // A configuration file of its own (and a password file) for each call.
  std::string config(const std::string& lines, mode_t passwordMode = 0600) {
    std::string n = std::to_string(++files_);
    std::string pw = tmp_.dir() + "/pw" + n;
    std::ofstream(pw) << "secret\n";
    ::chmod(pw.c_str(), passwordMode);
    std::string path = tmp_.dir() + "/x" + n + ".ini";
    std::ofstream(path) << "[XMPP]\nJID = alice@a.example\nPASSWORDFILE = pw" << n << "\n" << lines;
    return path;
  }
  int files_ = 0;
  testsupport::TempDesktop tmp_;
};

TEST_F(ProgramTest, HelpDocumentsEveryKeyTheControlVerbsAndTheExitCodes) {
  std::string out;
  EXPECT_EQ(0, run({"--help"}, &out));
  for (const char* part : {"JID =",
                           "PASSWORDFILE =",
                           "SERVER =",
                           "PORT =",
                           "TLS =",
                           "CAFILE =",
                           "RESOURCE =",
                           "SUBSCRIBE =",
                           "ACCEPT =",
                           "DESKTOP =",
                           "CONTROL =",
                           "PINGSECONDS =",
                           "RESUMESECONDS =",
                           "WINDOW =",
                           "status",
                           "contacts",
                           "presence WORD",
                           "quit",
                           "Exit status",
                           "$XDG_CONFIG_HOME/pontra/xmppmessenger.ini",
                           "certificate refused: <reason>"})
    EXPECT_NE(std::string::npos, out.find(part)) << part;
}

TEST_F(ProgramTest, BadStartsExitWithTwoAndSayWhat) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--frobnicate"}, "xmppmessenger: bad argument '--frobnicate'"},
      {{"--config", tmp_.dir() + "/none.ini"}, "xmppmessenger: cannot read config file"},
      {{"--config", config("PORT = 0\n")}, "xmppmessenger: PORT: '0' is not a whole number"},
      {{"--config", config("", 0640)}, "group or others can read it (mode 0640)"},
      {{"ctl"}, "xmppmessenger ctl: needs a VERB (see --help)"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(2, run(c.args, &out)) << c.message;
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
    EXPECT_EQ(std::string::npos, out.find("secret")) << out;
  }
}

TEST_F(ProgramTest, CtlThatReachesNoMessengerFailsWithOne) {
  std::string out;
  EXPECT_EQ(
      1, run({"ctl", "--config", config("CONTROL = " + tmp_.dir() + "/no.ctl\n"), "status"}, &out));
  EXPECT_NE(std::string::npos,
            out.find("xmppmessenger ctl: cannot reach xmppmessenger at " + tmp_.dir() + "/no.ctl"))
      << out;
}

// The account's configuration in the settings folder is read only when nobody else could have
// put it there: the folder passes the gateway's checks. A link in the file's place is not read.
TEST_F(ProgramTest, AnUnsafeSettingsFolderIsRefusedBeforeTheConfigurationIsRead) {
  std::string settings = tmp_.dir() + "/cfg/pontra";
  std::filesystem::create_directories(settings);
  ASSERT_EQ(0, ::chmod(settings.c_str(), 0777));
  std::string inside = settings + "/xmppmessenger.ini";
  std::filesystem::copy_file(config("PORT = 0\n"), inside);
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", (tmp_.dir() + "/cfg").c_str(), 1);
  const std::string refusal = "settings folder " + settings +
                              " is writable by group or others (mode 0777); it must be private to "
                              "the user (0700)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  std::string link = tmp_.dir() + "/link.ini";
  std::filesystem::create_symlink(config("PORT = 0\n"), link);
  const Case cases[] = {
      {"default_path", {}, 1, "xmppmessenger: " + refusal},
      {"named_inside", {"--config", inside}, 1, "xmppmessenger: " + refusal},
      {"ctl", {"ctl", "status"}, 1, "xmppmessenger ctl: " + refusal},
      // Elsewhere the folder is not the settings folder: the file itself is read.
      {"named_elsewhere", {"--config", config("PORT = 0\n")}, 2, "PORT: '0' is not a whole number"},
      {"link_elsewhere",
       {"--config", link},
       2,
       "xmppmessenger: cannot read config file " + link + ": it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(c.code, run(c.args, &out));
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
  }
  if (old != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(ProgramTest, AnOpenDesktopIsRefused) {
  std::string desk = tmp_.dir() + "/desk";
  ASSERT_EQ(0, ::mkdir(desk.c_str(), 0777));
  ASSERT_EQ(0, ::chmod(desk.c_str(), 0777));
  std::string out;
  EXPECT_EQ(1,
            run({"--config", config("DESKTOP = desk\nCONTROL = " + tmp_.dir() + "/ctl\n")}, &out));
  EXPECT_NE(std::string::npos, out.find(desk)) << out;
}

// Nothing listens on the port: the messenger keeps trying with backoff, tells a discovering
// gateway it is not available, answers its control socket, and quits when asked.
TEST_F(ProgramTest, WithoutAServerItKeepsTryingAndStaysInControl) {
  std::string path = config("SERVER = 127.0.0.1\nPORT = " + std::to_string(freePort()) +
                            "\nDESKTOP = desk\nCONTROL = " + tmp_.dir() + "/ctl\n");
  ::mkdir((tmp_.dir() + "/desk").c_str(), 0700);
  std::string log = tmp_.dir() + "/m.log";
  pid_t pid = spawn({XMPPMESSENGER_BINARY, "--config", path}, log);
  EXPECT_TRUE(waitUntil([&] {
    return readFile(log).find("sign-in failed: cannot connect to 127.0.0.1") != std::string::npos;
  }));
  std::string out;
  EXPECT_EQ(0, run({"ctl", "--config", path, "status"}, &out));
  EXPECT_EQ(0u, out.find("state: connecting\njid: alice@a.example/pontra\nstreams: 0\n")) << out;
  EXPECT_EQ(1, run({"ctl", "--config", path, "dance"}, &out));
  EXPECT_NE(std::string::npos, out.find("ERROR unknown control command: dance"));
  EXPECT_EQ(0, run({"ctl", "--config", path, "quit"}, &out));
  EXPECT_EQ(0, testsupport::waitExit(pid));
  EXPECT_EQ(std::string::npos, readFile(log).find("secret"));
}

}  // namespace
}  // namespace xmpptest
