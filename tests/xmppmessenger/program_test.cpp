// xmppmessenger as a program, without a server: help, exit codes, clear errors, and what it
// does while the server cannot be reached.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/bus_fixture.h"
#include "xmpp_fixture.h"

namespace xmpptest {
namespace {

// Starts the messenger as a child process and judges it from outside, by its exit code, its log
// and what its ctl verbs answer. Starts that should end by themselves go through run(), which
// waits for them. Tests of a messenger that stays up spawn it directly, poll its log for a line,
// then send quit through ctl and wait for the exit. config() writes the files a start needs into
// the fixture's temporary folder. The two TLS tests also bring up peers on loopback, in a thread
// and an openssl child, and stop both before they return.
class ProgramTest : public ::testing::Test {
 protected:
  // Runs the program to its end; its exit code, and its output in *out.
  int run(const std::vector<std::string>& args, std::string* out) {
    // argv[0] is the binary itself, so args holds just what a user would type after the program
    // name.
    std::vector<std::string> argv = {XMPPMESSENGER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each call uses this same path, so the old log is removed first and *out holds the output of
    // this run alone.
    std::string log = tmp_.dir() + "/run.log";
    ::unlink(log.c_str());
    int code = testsupport::waitExit(spawn(argv, log));
    *out = readFile(log);
    return code;
  }
  // A configuration file of its own (and a password file) for each call.
  std::string config(const std::string& lines, mode_t passwordMode = 0600) {
    std::string n = std::to_string(++files_);
    // The configuration names the password file without a folder, so both files are written side
    // by side. The mode is set by chmod afterwards, because the mode of a file made by ofstream
    // depends on the umask.
    std::string pw = tmp_.dir() + "/pw" + n;
    std::ofstream(pw) << "secret\n";
    ::chmod(pw.c_str(), passwordMode);
    std::string path = tmp_.dir() + "/x" + n + ".ini";
    // The caller's lines come last and so fall into the [XMPP] section. The temporary stream
    // closes at the end of the statement, so the file is complete before its path is returned.
    std::ofstream(path) << "[XMPP]\nJID = alice@a.example\nPASSWORDFILE = pw" << n << "\n" << lines;
    return path;
  }
  // Numbers the file pairs, pw1 with x1.ini, then pw2 with x2.ini, so that several configurations
  // can exist at once in one test, as in the tables of cases below.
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
                           "certificate refused: <reason>",
                           "ALLOWPLAIN = 0",
                           "LOCALSTREAMHOSTS = 0",
                           "contact revoked: <jid>"})
    EXPECT_NE(std::string::npos, out.find(part)) << part;
  // The first paragraph tells how streams travel by default.
  std::string first = out.substr(0, out.find("\n\nOptions:"));
  EXPECT_NE(std::string::npos, first.find("SOCKS5")) << first;
  EXPECT_EQ(std::string::npos, first.find("is an\nIn-Band Bytestream")) << first;
}

TEST_F(ProgramTest, BadStartsExitWithTwoAndSayWhat) {
  // The table is built before the first run, so its configuration files all exist by then, each
  // with its own number. The modes 0640 and 0620 differ in one group bit, read against write, and
  // each must be named by its own message.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--frobnicate"}, "xmppmessenger: bad argument '--frobnicate'"},
      {{"--config", tmp_.dir() + "/none.ini"}, "xmppmessenger: cannot read config file"},
      {{"--config", config("PORT = 0\n")}, "xmppmessenger: PORT: '0' is not a whole number"},
      {{"--config", config("", 0640)}, "group or others can read it (mode 0640)"},
      {{"--config", config("", 0620)}, "group or others can write it (mode 0620)"},
      {{"ctl"}, "xmppmessenger ctl: needs a VERB (see --help)"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(2, run(c.args, &out)) << c.message;
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
    // The password file contains the word "secret", so finding it in the output would mean the
    // password was printed.
    EXPECT_EQ(std::string::npos, out.find("secret")) << out;
  }
}

TEST_F(ProgramTest, CtlThatReachesNoMessengerFailsWithOne) {
  std::string out;
  // The control path is absolute and nothing has created a socket there. A messenger that cannot
  // be reached gives 1, while a ctl without a verb gives 2 in the test above.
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
  // create_directories is subject to the umask, so the open mode is set explicitly. The refusal
  // text expected below quotes exactly 0777.
  ASSERT_EQ(0, ::chmod(settings.c_str(), 0777));
  std::string inside = settings + "/xmppmessenger.ini";
  // The copied configuration is itself invalid. Had it been read, the run would end with 2 and a
  // message about PORT, so an exit code of 1 with the folder's refusal shows that the folder was
  // checked first.
  std::filesystem::copy_file(config("PORT = 0\n"), inside);
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may invalidate the pointer getenv returned. After that, old
  // serves only to tell a variable that was unset from one that was empty.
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
  // The first three cases reach the settings folder by the default path, by a named file and
  // through ctl. The last two name files outside it, so the folder's mode must not matter: one
  // fails with 2 on its contents, the other for being a link.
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
  // The environment belongs to the whole test process and is inherited by later children, so it is
  // put back as it was, including being unset.
  if (old != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(ProgramTest, AnOpenDesktopIsRefused) {
  std::string desk = tmp_.dir() + "/desk";
  ASSERT_EQ(0, ::mkdir(desk.c_str(), 0777));
  // mkdir applies the umask to its mode, so with a umask of 022 the folder would be 0755. The
  // chmod makes it truly open to others.
  ASSERT_EQ(0, ::chmod(desk.c_str(), 0777));
  std::string out;
  EXPECT_EQ(1,
            run({"--config", config("DESKTOP = desk\nCONTROL = " + tmp_.dir() + "/ctl\n")}, &out));
  // The configuration says just "desk", yet the message has to contain the folder's full path.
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
  // The first failed attempt is awaited before ctl is used, so the status below is that of a
  // messenger already between attempts.
  EXPECT_TRUE(waitUntil([&] {
    return readFile(log).find("sign-in failed: cannot connect to 127.0.0.1") != std::string::npos;
  }));
  std::string out;
  EXPECT_EQ(0, run({"ctl", "--config", path, "status"}, &out));
  // A find result of 0 means the answer begins with these three lines. No RESOURCE is configured,
  // so the "pontra" in the JID is the default.
  EXPECT_EQ(0u, out.find("state: connecting\njid: alice@a.example/pontra\nstreams: 0\n")) << out;
  // An unknown verb must fail for the caller alone: the quit that follows still finds the
  // messenger running.
  EXPECT_EQ(1, run({"ctl", "--config", path, "dance"}, &out));
  EXPECT_NE(std::string::npos, out.find("ERROR unknown control command: dance"));
  EXPECT_EQ(0, run({"ctl", "--config", path, "quit"}, &out));
  EXPECT_EQ(0, testsupport::waitExit(pid));
  EXPECT_EQ(std::string::npos, readFile(log).find("secret"));
}

// A server that speaks only TLS 1.1, and one that hangs up on the TLS greeting: the log names
// the versions this side speaks, not just a closed connection.
TEST_F(ProgramTest, AServerWithOnlyOlderTlsVersionsIsNamedSo) {
  const std::string d = tmp_.dir();
  // The certificate is self-signed and is also given to the messenger as CAFILE, so trust is not
  // what fails here. With -nodes the key has no passphrase for openssl to ask for.
  ASSERT_TRUE(shell("cd '" + d +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                    "-nodes -keyout tls.key -out tls.pem -days 2 -subj /CN=a.example "
                    "-addext subjectAltName=DNS:a.example"));
  int oldTls = freePort();
  // OpenSSL 3 rejects TLS 1.1 handshakes at its higher security levels, so level 0 is needed for
  // this server to offer that version at all.
  pid_t server = spawn({"/usr/bin/openssl", "s_server", "-accept",
                        "127.0.0.1:" + std::to_string(oldTls), "-cert", d + "/tls.pem", "-key",
                        d + "/tls.key", "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0", "-quiet"},
                       d + "/s_server.log");
  // A listener that reads the greeting and hangs up.
  int hangUp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(hangUp, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(hangUp, 4));
  // The socket was bound with port 0, which lets the kernel choose one. getsockname writes the
  // chosen port back into a, where the table of cases reads it.
  socklen_t length = sizeof a;
  ::getsockname(hangUp, reinterpret_cast<sockaddr*>(&a), &length);
  std::atomic<bool> stop{false};
  std::thread rude([&] {
    while (!stop) {
      pollfd p{hangUp, POLLIN, 0};
      // The wait is limited to 50 ms so that the loop looks at stop again even when no one
      // connects; a blocking accept would leave join() waiting.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(hangUp, nullptr, nullptr, SOCK_CLOEXEC);
      char greeting[4096];
      ::recv(c, greeting, sizeof greeting, 0);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  });
  struct Case {
    const char* name;
    int port;
    const char* line;
  } cases[] = {
      {"TLS 1.1 only", oldTls,
       "sign-in failed: TLS handshake failed: the server speaks neither TLS 1.2 nor TLS 1.3"},
      {"hangs up on the greeting", ntohs(a.sin_port),
       "during the TLS handshake (this messenger speaks TLS 1.2 and TLS 1.3 only)"},
  };
  for (const Case& c : cases) {
    std::string path =
        config("SERVER = 127.0.0.1\nPORT = " + std::to_string(c.port) +
               "\nTLS = direct\nCAFILE = tls.pem\nDESKTOP = desk\nCONTROL = " + d + "/ctl\n");
    ::mkdir((d + "/desk").c_str(), 0700);
    // The port is part of the name, so a line logged in one case cannot satisfy the wait of the
    // next.
    std::string log = d + "/tls-" + std::to_string(c.port) + ".log";
    pid_t pid = spawn({XMPPMESSENGER_BINARY, "--config", path}, log);
    // openssl may not be listening yet at the first attempt. The messenger tries again after a
    // failure, so the wait allows for later attempts.
    EXPECT_TRUE(waitUntil([&] { return readFile(log).find(c.line) != std::string::npos; }, 10000))
        << c.name << ": " << readFile(log);
    std::string out;
    run({"ctl", "--config", path, "quit"}, &out);
    // Both cases share one desktop folder and one control socket, so this messenger must have
    // ended before the next one starts.
    EXPECT_EQ(0, testsupport::waitExit(pid));
  }
  stop = true;
  // The thread uses hangUp and stop by reference, so it has to finish before the descriptor is
  // closed and the variables go out of scope.
  rude.join();
  ::close(hangUp);
  ::kill(server, SIGTERM);
  testsupport::waitExit(server);
}

// What a server, or anyone on the line before TLS, may send beyond any bound: the line is given
// up with a line in the log, the messenger stays and tries again. Before TLS: elements nested
// 200000 deep, then a hang-up (gloox deletes an element's tags by recursion); after TLS: one
// element of 64 MiB (gloox keeps it whole in memory).
TEST_F(ProgramTest, WhatAServerSendsBeyondAnyBoundEndsTheLineNotTheMessenger) {
  const std::string d = tmp_.dir();
  // The features element and the x inside it are left open, so whatever follows counts as content
  // of one element that never completes.
  const std::string header =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' from='a.example' id='s1' "
      "version='1.0'><stream:features><x xmlns='urn:x'>";
  std::string deep = header;
  // 200000 times 3 bytes is 600000 bytes, about 586 KiB. The 64 KiB allowed before TLS are used up
  // before the 22000th element, far from the full depth.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(plain, 4));
  socklen_t length = sizeof a;
  ::getsockname(plain, reinterpret_cast<sockaddr*>(&a), &length);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread nester([&] {
    while (!stop) {
      pollfd p{plain, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(plain, nullptr, nullptr, SOCK_CLOEXEC);
      // Counted before anything is sent, so a refusal in the log always belongs to a connection
      // already counted. The comparison of lines with attempts below relies on this.
      ++accepted;
      char greeting[4096];
      ::recv(c, greeting, sizeof greeting, 0);
      for (std::size_t at = 0; at < deep.size();) {
        // send may take only part of the data, so the loop goes on from at. The messenger is
        // expected to hang up midway; MSG_NOSIGNAL turns that into an error return, where SIGPIPE
        // would end the test process.
        ssize_t n = ::send(c, deep.data() + at, deep.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  });
  ASSERT_TRUE(shell("cd '" + d +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                    "-nodes -keyout tls.key -out tls.pem -days 2 -subj /CN=a.example "
                    "-addext subjectAltName=DNS:a.example 2>/dev/null"));
  {
    // The inner scope closes the stream, so all of the file is on disk before the server opens it.
    // 64 << 20 is 67108864 bytes, sixteen times the 4 MiB limit.
    std::ofstream big(d + "/big.xml");
    big << header << std::string(64 << 20, 'y');
  }
  int tls = freePort();
  // s_server sends its standard input to the client, and the shell is there for that redirection.
  // exec replaces the shell with openssl, so pid server is openssl itself and the SIGTERM at the
  // end reaches it.
  pid_t server =
      spawn({"/bin/sh", "-c",
             "exec /usr/bin/openssl s_server -accept 127.0.0.1:" + std::to_string(tls) +
                 " -cert '" + d + "/tls.pem' -key '" + d + "/tls.key' < '" + d + "/big.xml'"},
            d + "/s_server.log");
  // Without -quiet, s_server prints ACCEPT once it is listening, which makes this a reliable sign
  // that the port is open.
  ASSERT_TRUE(waitUntil(
      [&] { return readFile(d + "/s_server.log").find("ACCEPT") != std::string::npos; }, 5000))
      << readFile(d + "/s_server.log");
  struct Case {
    const char* name;
    int port;
    const char* tlsMode;
    const char* line;
    std::atomic<int>* attempts;  // where the attempts are counted, if they are
  } cases[] = {
      {"before TLS, 200000 elements nested", ntohs(a.sin_port), "starttls",
       "more than 64 KiB came before TLS began", &accepted},
      {"after TLS, one element of 64 MiB", tls, "direct",
       "the server sent an element of more than 4 MiB", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path =
        config("SERVER = 127.0.0.1\nPORT = " + std::to_string(c.port) + "\nTLS = " + c.tlsMode +
               "\nCAFILE = " + d + "/tls.pem\nDESKTOP = desk\nCONTROL = " + d + "/ctl\n");
    ::mkdir((d + "/desk").c_str(), 0700);
    std::string log = d + "/bound-" + std::to_string(c.port) + ".log";
    pid_t pid = spawn({XMPPMESSENGER_BINARY, "--config", path}, log);
    EXPECT_TRUE(waitUntil([&] { return readFile(log).find(c.line) != std::string::npos; }, 10000))
        << readFile(log);
    // It tries again, and tells each time in one line.
    if (c.attempts) {
      // Two accepted connections prove a retry. The second may still be in progress when the log
      // is read, so one refusal line is enough as the lower bound.
      EXPECT_TRUE(waitUntil([&] { return *c.attempts >= 2; }, 10000)) << readFile(log);
      std::string text = readFile(log);
      int lines = 0;
      for (std::size_t at = text.find(c.line); at != std::string::npos;
           at = text.find(c.line, at + 1))
        ++lines;
      EXPECT_GE(lines, 1);
      // The log was read before the counter, and the counter only grows, so a connection arriving
      // in between cannot break this bound. A failure means that one attempt logged the line more
      // than once.
      EXPECT_LE(lines, *c.attempts) << text;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // ended, so this detects a crash without waiting.
    EXPECT_EQ(0, ::waitpid(pid, &status, WNOHANG)) << "ended with status " << status;
    std::string out;
    run({"ctl", "--config", path, "quit"}, &out);
    EXPECT_EQ(0, testsupport::waitExit(pid));
  }
  stop = true;
  // Joined before the listening socket is closed, since the thread still polls it until it sees
  // stop.
  nester.join();
  ::close(plain);
  ::kill(server, SIGTERM);
  testsupport::waitExit(server);
}

}  // namespace
}  // namespace xmpptest
