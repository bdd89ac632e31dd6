// skypesim as a program: real desktop buses, the control socket, pontractl.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/bus_fixture.h"
#include "controlsocket.h"
#include "engine/qb_gatestatus.h"
#include "sim_process.h"

namespace simtest {
namespace {

constexpr const char* kApp = "PontraForZev2000";

// Builds a text as skypesim sends it; rest brings its own leading blank. app(" STREAMS bob:1")
// gives "APPLICATION PontraForZev2000 STREAMS bob:1".
std::string app(const std::string& rest) {
  return std::string("APPLICATION ") + kApp + rest;
}
// Builds a command, and also the echo with which skypesim confirms it.
std::string alter(const std::string& rest) {
  return std::string("ALTER APPLICATION ") + kApp + rest;
}

class SimBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.dir().empty());
    alice_ = tmp_.dir() + "/alice";
    bob_ = tmp_.dir() + "/bob";
  }

  void TearDown() override { sim_.expectCleanEnd(); }

  // extra lands directly under the [skypesim] header, so it must hold keys of that section. Carol
  // is a contact with a fixed presence but no section of her own, so no desktop stands behind her.
  void startSim(const std::string& extra = "", const std::vector<std::string>& args = {}) {
    std::string config = "[skypesim]\n" + extra +
                         "\n[user alice]\ndesktop = alice\ncontacts = bob, carol:OFFLINE\n"
                         "[user bob]\ndesktop = bob\ncontacts = alice\n";
    ASSERT_TRUE(sim_.start(tmp_.dir(), config, args)) << sim_.log();
  }

  // Both attached with the application created.
  void twoWithApp(BusClient& a, BusClient& b) {
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    // The texts are cleared after the echo of CREATE, so that a test starts with empty lists and
    // can compare them whole.
    for (BusClient* c : {&a, &b}) {
      ASSERT_EQ(1, c->send(std::string("CREATE APPLICATION ") + kApp));
      ASSERT_TRUE(c->waitText(std::string("CREATE APPLICATION ") + kApp));
      c->texts.clear();
    }
  }

  testsupport::TempDesktop tmp_;
  testsupport::ManualLoopScope scope_;
  std::string alice_, bob_;
  SimProcess sim_;
};

TEST_F(SimBusTest, TwoDesktopsCarryAStreamEndToEnd) {
  startSim();
  BusClient a(alice_, scope_.loop), b(bob_, scope_.loop);
  ASSERT_TRUE(a.isOpen() && b.isOpen());
  twoWithApp(a, b);
  // The messenger's window is learned by attaching and must differ from the client's own window.
  EXPECT_NE(0u, a.messenger());
  EXPECT_NE(a.messenger(), a.window());

  ASSERT_EQ(1, a.send(std::string("GET APPLICATION ") + kApp + " CONNECTABLE"));
  // Alice has two contacts, but just bob is connectable: he is attached and has created the
  // application, while carol is offline.
  ASSERT_TRUE(a.waitText(app(" CONNECTABLE bob")));

  a.texts.clear();
  ASSERT_EQ(1, a.send(alter(" CONNECT bob")));
  ASSERT_TRUE(a.waitText(app(" STREAMS bob:1")));
  // Each side names the stream by the other's handle, so the same stream is bob:1 for alice and
  // alice:1 for bob.
  ASSERT_TRUE(b.waitText(app(" STREAMS alice:1")));
  // The order matters as well as the content: the echo of the command, then the attempt, then the
  // finished stream.
  EXPECT_EQ((std::vector<std::string>{alter(" CONNECT bob"), app(" CONNECTING bob"),
                                      app(" STREAMS bob:1")}),
            a.texts);

  std::string hex;
  // The i / 7 term breaks the plain 16-character cycle, which helps a lost or swapped piece to
  // show. For i = 1 the index is 31 % 16 = 15, 'f'; for i = 7 it is (217 + 1) % 16 = 10, 'a'.
  for (int i = 0; i < 20000; ++i) hex += "0123456789abcdef"[(i * 31 + i / 7) % 16];
  a.texts.clear();
  ASSERT_EQ(1, a.send(alter(" WRITE bob:1 " + hex)));
  // The size counts the characters of the text, so 20000 hex digits are reported as 20000 and not
  // as 10000 bytes.
  ASSERT_TRUE(b.waitText(app(" RECEIVED alice:1=20000")));
  ASSERT_TRUE(a.waitText(app(" SENDING")));
  // The echo of a WRITE leaves out the data. SENDING then lists what is under way, and a SENDING
  // with nothing behind it says that the queue is empty again.
  EXPECT_EQ((std::vector<std::string>{alter(" WRITE bob:1"), app(" SENDING bob:1=20000"),
                                      app(" SENDING")}),
            a.texts);

  ASSERT_EQ(1, b.send(alter(" READ alice:1")));
  ASSERT_TRUE(b.waitText(app(" RECEIVED")));
  // The READ reply with the data comes just before the empty RECEIVED, so it is the second text
  // from the end.
  EXPECT_EQ(alter(" READ alice:1 " + hex), b.texts.at(b.texts.size() - 2));

  // A disconnect from one side must end the stream for both, shown by a STREAMS with no entries at
  // each client.
  ASSERT_EQ(1, a.send(alter(" DISCONNECT bob:1")));
  ASSERT_TRUE(a.waitText(app(" STREAMS")));
  ASSERT_TRUE(b.waitText(app(" STREAMS")));

  // An unknown command is still accepted by the send, which returns 1; the refusal comes as an
  // ERROR text.
  ASSERT_EQ(1, a.send("GET TIME"));
  EXPECT_TRUE(a.waitText("ERROR 2 Unknown command"));
}

// A command is handled before it is answered: when the client's send returns, the command's
// notifications already wait on its bus (nothing is pumped in between), in their order.
TEST_F(SimBusTest, ACommandsNotificationsWaitForTheClientWhenItsSendReturns) {
  startSim();
  BusClient a(alice_, scope_.loop), b(bob_, scope_.loop);
  twoWithApp(a, b);
  ASSERT_EQ(1, a.send(alter(" CONNECT bob")));
  ASSERT_TRUE(a.waitText(app(" STREAMS bob:1")));
  ASSERT_TRUE(b.waitText(app(" STREAMS alice:1")));
  // Both lists are emptied here so that the checks for empty texts below speak of the WRITE and
  // the READ alone.
  a.texts.clear();
  b.texts.clear();

  ASSERT_EQ(1, a.send(alter(" WRITE bob:1 00ff")));
  EXPECT_TRUE(a.texts.empty());
  EXPECT_TRUE(a.bus().hasWaiting());
  ASSERT_TRUE(a.waitText(app(" SENDING")));
  EXPECT_EQ(
      (std::vector<std::string>{alter(" WRITE bob:1"), app(" SENDING bob:1=4"), app(" SENDING")}),
      a.texts);

  // Bob must hear of the data before his list is cleared, or this notification would turn up among
  // the texts compared after the READ.
  ASSERT_TRUE(b.waitText(app(" RECEIVED alice:1=4")));
  b.texts.clear();
  ASSERT_EQ(1, b.send(alter(" READ alice:1")));
  EXPECT_TRUE(b.texts.empty());
  EXPECT_TRUE(b.bus().hasWaiting());
  ASSERT_TRUE(b.waitText(app(" RECEIVED")));
  EXPECT_EQ((std::vector<std::string>{alter(" READ alice:1 00ff"), app(" RECEIVED")}), b.texts);
}

TEST_F(SimBusTest, OnlyTheAttachedClientIsServed) {
  startSim();
  BusClient a(alice_, scope_.loop);
  ASSERT_TRUE(a.attach());
  // A second window on alice's own bus that never went through discovery. Its command must be
  // refused with 0 although it comes from the same process as the attached client.
  platform::WindowHandle stranger = a.bus().createWindow(nullptr, false);
  EXPECT_EQ(0, a.send("SEARCH FRIENDS", stranger));
  EXPECT_EQ(1, a.send("SEARCH FRIENDS"));
  EXPECT_TRUE(a.waitText("USERS bob,carol"));
  // One text in the list shows that the stranger's command produced no second answer.
  EXPECT_EQ(1u, a.texts.size());

  // Empty or unterminated texts are answered like any unknown command, and nothing else changes.
  EXPECT_EQ(1, a.bus().sendCopyData(a.messenger(), a.window(), 0, nullptr, 0));
  // The length of 4 cuts "PINGPONG" to "PING" with no terminator behind it. The PONG in the list
  // below shows that skypesim goes by the length and does not read on.
  EXPECT_EQ(1, a.bus().sendCopyData(a.messenger(), a.window(), 0, "PINGPONG", 4));
  EXPECT_EQ(1, a.send("GET CURRENTUSERHANDLE"));
  ASSERT_TRUE(a.waitText("CURRENTUSERHANDLE alice"));
  EXPECT_EQ((std::vector<std::string>{"USERS bob,carol", "ERROR 2 Unknown command", "PONG",
                                      "CURRENTUSERHANDLE alice"}),
            a.texts);
}

TEST_F(SimBusTest, ControlChangesAttachPresenceAndLink) {
  startSim("pendingms = 200");
  BusClient a(alice_, scope_.loop), b(bob_, scope_.loop);
  EXPECT_EQ("OK\n", sim_.ctl("attach bob refused"));
  // The argument is the attach status to wait for: 2 for refused, 3 for not available, 0 for
  // success.
  EXPECT_TRUE(b.attach(2));
  EXPECT_EQ("OK\n", sim_.ctl("attach bob notavailable"));
  EXPECT_TRUE(b.attach(3));
  EXPECT_EQ("OK\n", sim_.ctl("attach bob pending"));
  ASSERT_TRUE(b.attach(0));
  // The pending answer adds two entries, 1 at once and 0 when the 200 ms of pendingms are over.
  EXPECT_EQ((std::vector<int>{2, 3, 1, 0}), b.attachStatuses);

  ASSERT_TRUE(a.attach());
  // One change is told in two ways: alice hears it as news of a contact, bob as his own user
  // status.
  EXPECT_EQ("OK\n", sim_.ctl("presence bob AWAY"));
  EXPECT_TRUE(a.waitText("USER bob ONLINESTATUS AWAY"));
  EXPECT_TRUE(b.waitText("USERSTATUS AWAY"));

  // A cut link refuses commands and discovery until restored.
  EXPECT_EQ("OK\n", sim_.ctl("cut alice"));
  EXPECT_EQ(0, a.send("PING"));
  // The limit of 500 keeps this expected failure short.
  EXPECT_FALSE(a.attach(0, 500));
  EXPECT_EQ("OK\n", sim_.ctl("restore alice"));
  ASSERT_TRUE(a.attach());
  EXPECT_EQ(1, a.send("PING"));
  EXPECT_TRUE(a.waitText("PONG"));

  // rfind with position 0 matches at the start of the reply alone, so a result of 0 means that the
  // reply begins with this text.
  EXPECT_EQ(0u, sim_.ctl("presence zed ONLINE").rfind("ERROR unknown user 'zed'", 0));
  EXPECT_EQ(0u, sim_.ctl("frobnicate").rfind("ERROR", 0));
  EXPECT_NE(std::string::npos, sim_.ctl("status").find("user alice presence ONLINE"));
}

TEST_F(SimBusTest, ControlDropsAndPausesStreams) {
  startSim();
  BusClient a(alice_, scope_.loop), b(bob_, scope_.loop);
  twoWithApp(a, b);
  ASSERT_EQ(1, a.send(alter(" CONNECT bob")));
  ASSERT_TRUE(b.waitText(app(" STREAMS alice:1")));

  // While bob is paused, alice's WRITE is still accepted and listed as SENDING, but nothing
  // reaches bob. Resume without a user name lets the held data through, and then alice's queue
  // empties.
  EXPECT_EQ("OK\n", sim_.ctl("pause bob"));
  a.texts.clear();
  ASSERT_EQ(1, a.send(alter(" WRITE bob:1 abcd")));
  ASSERT_TRUE(a.waitText(app(" SENDING bob:1=4")));
  EXPECT_FALSE(b.waitText(app(" RECEIVED alice:1=4"), 300));
  EXPECT_EQ("OK\n", sim_.ctl("resume"));
  EXPECT_TRUE(b.waitText(app(" RECEIVED alice:1=4")));
  EXPECT_TRUE(a.waitText(app(" SENDING")));

  b.texts.clear();
  // The stream is named from alice's side by its number, and both ends are told that it is gone.
  EXPECT_EQ("OK\n", sim_.ctl("drop alice 1"));
  EXPECT_TRUE(a.waitText(app(" STREAMS")));
  EXPECT_TRUE(b.waitText(app(" STREAMS")));
}

TEST_F(SimBusTest, PacedDeliveryWaitsForTheLatency) {
  // The check at the end asks for 395 ms, which leaves 5 ms of slack below the configured latency.
  startSim("latency = 400");
  BusClient a(alice_, scope_.loop), b(bob_, scope_.loop);
  twoWithApp(a, b);
  ASSERT_EQ(1, a.send(alter(" CONNECT bob")));
  ASSERT_TRUE(b.waitText(app(" STREAMS alice:1")));
  auto sent = std::chrono::steady_clock::now();  // before: the WRITE is handled after this
  ASSERT_EQ(1, a.send(alter(" WRITE bob:1 00ff")));
  ASSERT_TRUE(b.waitText(app(" RECEIVED alice:1=4")));
  // Never earlier than the latency; no upper bound on a loaded machine.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(395));
}

TEST_F(SimBusTest, CommandLineHoldOverridesTheConfigAndHoldsTheSender) {
  // The two numbers of --hold are messages and bytes. With the 50 messages from the config the
  // second WRITE would pass at once, so its being held shows that the command line's limit of 1
  // won.
  startSim("holdmessages = 50", {"--hold", "1", "100000"});
  BusClient a(alice_, scope_.loop), b(bob_, scope_.loop);
  twoWithApp(a, b);
  ASSERT_EQ(1, a.send(alter(" CONNECT bob")));
  ASSERT_TRUE(b.waitText(app(" STREAMS alice:1")));
  a.texts.clear();
  ASSERT_EQ(1, a.send(alter(" WRITE bob:1 0a")));
  // The first message is delivered although bob has not read it: one unread message is within the
  // limit.
  ASSERT_TRUE(a.waitText(app(" SENDING")));
  a.texts.clear();
  ASSERT_EQ(1, a.send(alter(" WRITE bob:1 0b")));
  ASSERT_TRUE(a.waitText(app(" SENDING bob:1=2")));
  // Now one message lies unread at bob, so the second stays in alice's queue and no empty SENDING
  // may come.
  EXPECT_FALSE(a.waitText(app(" SENDING"), 300));
  // Reading takes the first message away and makes room for the second, which frees the sender.
  ASSERT_EQ(1, b.send(alter(" READ alice:1")));
  EXPECT_TRUE(a.waitText(app(" SENDING")));
  ASSERT_TRUE(b.waitText(alter(" READ alice:1 0a")));
  // A second READ returns the second message: the data comes message by message, in the order of
  // the writes.
  ASSERT_EQ(1, b.send(alter(" READ alice:1")));
  EXPECT_TRUE(b.waitText(alter(" READ alice:1 0b")));
}

TEST_F(SimBusTest, AGoneClientTakesItsStreamsAlong) {
  startSim();
  BusClient a(alice_, scope_.loop), b(bob_, scope_.loop);
  twoWithApp(a, b);
  ASSERT_EQ(1, a.send(alter(" CONNECT bob")));
  ASSERT_TRUE(b.waitText(app(" STREAMS alice:1")));
  // Alice closes without a DISCONNECT, so skypesim has to find out by itself that she is gone.
  a.close();
  // The next notification for alice finds nobody; bob loses the stream.
  ASSERT_EQ(1, b.send(alter(" WRITE alice:1 00")));
  EXPECT_TRUE(b.waitText(app(" STREAMS")));
  // Losing the client does not change the user: alice stays ONLINE with attach mode success, just
  // with 0 clients.
  EXPECT_NE(std::string::npos, sim_.ctl("status").find("user alice presence ONLINE attach "
                                                       "success clients 0"));
}

TEST_F(SimBusTest, AClientProcessThatEndsIsNoticedWithoutTraffic) {
  startSim();
  BusClient b(bob_, scope_.loop);
  ASSERT_TRUE(b.attach());
  ASSERT_EQ(1, b.send(std::string("CREATE APPLICATION ") + kApp));
  ASSERT_TRUE(b.waitText(std::string("CREATE APPLICATION ") + kApp));
  // Alice lives in a child process, so that her end is a real process end. The child must leave
  // through _exit: a return from the test body would run the fixture's teardown there and stop the
  // skypesim that the parent still uses.
  pid_t child = ::fork();
  if (child == 0) {
    b.close();  // the parent's socket stays
    BusClient a(alice_, scope_.loop);
    bool ok = a.attach() && a.send(std::string("CREATE APPLICATION ") + kApp) == 1 &&
              a.waitText(std::string("CREATE APPLICATION ") + kApp) &&
              a.send(alter(" CONNECT bob")) == 1 && a.waitText(app(" STREAMS bob:1"));
    ::_exit(ok ? 0 : 1);
  }
  // The parent waits for the stream first, as proof that the child had connected before it ended.
  ASSERT_TRUE(b.waitText(app(" STREAMS alice:1")));
  ASSERT_EQ(0, testsupport::waitExit(child));
  b.texts.clear();
  // Bob sends nothing after the child's exit, so this text can come just from skypesim noticing
  // the end itself.
  EXPECT_TRUE(b.waitText(app(" STREAMS")));
  EXPECT_NE(std::string::npos, sim_.log().find("alice: client window"));
}

TEST_F(SimBusTest, BadControlInputIsRefusedAndChangesNothing) {
  startSim();
  std::string reply, error;
  // The request succeeds with 1 because skypesim does reply; the refusal is in the text of the
  // reply.
  ASSERT_EQ(1, skypesim::ControlSocket::request(tmp_.dir() + "/ctl", std::string(5000, 'x'), &reply,
                                                &error));
  EXPECT_EQ("ERROR control line too long\n", reply);
  // The lines cover an empty command, a stream number that is no number, values out of range, an
  // unknown attach mode, a missing argument and an unknown contact.
  for (const char* line : {"", "drop alice x", "hold 0 5", "latency -1", "attach alice maybe",
                           "presence alice", "contact alice zed ONLINE"})
    EXPECT_EQ(0u, sim_.ctl(line).rfind("ERROR ", 0)) << line;
  std::string status = sim_.ctl("status");
  // startSim set no pacing keys, so these are the defaults; the refused "hold 0 5" and "latency
  // -1" must have left them as they were.
  EXPECT_NE(std::string::npos, status.find("latency 0 bandwidth 0 hold 4/200000")) << status;
  EXPECT_NE(std::string::npos, status.find("user alice presence ONLINE attach success"));
}

TEST_F(SimBusTest, StopEndsTheProgramAndCleansUp) {
  startSim();
  // stop resets the pid, so the teardown does not stop it again and just checks the log.
  EXPECT_EQ(0, sim_.stop());
  EXPECT_FALSE(std::filesystem::exists(tmp_.dir() + "/ctl"));
  std::size_t sockets = 0;
  // is_socket gives a bool, so the sum counts the socket files that are left on alice's desktop.
  for (auto& e : std::filesystem::directory_iterator(alice_)) sockets += e.is_socket();
  EXPECT_EQ(0u, sockets);
  EXPECT_NE(std::string::npos, sim_.log().find("skypesim: stopped"));
}

TEST(SimProgram, BadStartsFailWithAClearMessage) {
  testsupport::TempDesktop tmp;
  std::string ini = tmp.dir() + "/bad.ini";
  std::ofstream(ini) << "[user alice]\ndesktop = a\ncolour = red\n";
  struct Case {
    std::vector<std::string> args;
    const char* message;
    int status;
  } cases[] = {
      {{"--config", ini}, "skypesim: config line 3: unknown key 'colour' in [user alice]", 2},
      {{"--config", tmp.dir() + "/none.ini"}, "skypesim: cannot read config file", 2},
      {{}, "skypesim: --config FILE is required (see --help)", 2},
      {{"--latency", "soon"}, "skypesim: bad argument '--latency' (see --help)", 2},
      {{"ctl", tmp.dir() + "/nosocket"}, "skypesim ctl: needs a SOCKET and a COMMAND", 2},
      // Nothing to reach is a failure, not a bad command line.
      {{"ctl", tmp.dir() + "/nosocket", "status"}, "skypesim ctl: cannot reach skypesim", 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SKYPESIM_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string log = tmp.dir() + "/out.log";
    pid_t pid = spawn(argv, log);
    EXPECT_EQ(c.status, testsupport::waitExit(pid)) << c.message;
    EXPECT_NE(std::string::npos, readFile(log).find(c.message)) << readFile(log);
  }
}

// A configuration in the settings folder is read only when that folder passes the gateway's
// checks; a link in the file's place is not followed.
TEST(SimProgram, AnUnsafeSettingsFolderOrALinkedConfigurationIsRefused) {
  testsupport::TempDesktop tmp;
  std::string settings = tmp.dir() + "/cfg/pontra";
  std::filesystem::create_directories(settings);
  ASSERT_EQ(0, ::chmod(settings.c_str(), 0770));
  std::ofstream(settings + "/skypesim.ini") << "[user alice]\ndesktop = " << tmp.dir() << "/a\n";
  std::string link = tmp.dir() + "/link.ini";
  std::filesystem::create_symlink(settings + "/skypesim.ini", link);
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", (tmp.dir() + "/cfg").c_str(), 1);
  struct Case {
    const char* name;
    std::string config;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"in_the_settings_folder", settings + "/skypesim.ini", 1,
       "skypesim: settings folder " + settings +
           " is writable by group or others (mode 0770); it must be private to the user (0700)"},
      {"a_link", link, 2, "skypesim: cannot read config file " + link + ": it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log = tmp.dir() + "/out.log";
    pid_t pid = spawn({SKYPESIM_BINARY, "--config", c.config}, log);
    EXPECT_EQ(c.code, testsupport::waitExit(pid));
    EXPECT_NE(std::string::npos, readFile(log).find(c.message)) << readFile(log);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.dir() + "/a"));
  if (old != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(SimProgram, HelpExplainsConfigOptionsAndControl) {
  testsupport::TempDesktop tmp;
  std::string log = tmp.dir() + "/help.log";
  EXPECT_EQ(0, testsupport::waitExit(spawn({SKYPESIM_BINARY, "--help"}, log)));
  std::string help = readFile(log);
  for (const char* part : {"[user alice]", "--control SOCKET", "--latency MS", "pause [USER]",
                           "cut USER", "attach USER success|pending|refused|notavailable"})
    EXPECT_NE(std::string::npos, help.find(part)) << part;
}

TEST(Pontractl, VerbsPostTheFourControlMessagesToTopLevelWindows) {
  testsupport::TempDesktop desk;
  testsupport::ManualLoopScope scope;
  platform::DesktopBus bus;
  ASSERT_EQ(1, bus.open(desk.dir()));
  const std::uint32_t query = bus.registerWindowMessage(QB_GATESTATUS::kQueryMessageName);
  const std::string answer = "mode: client\ngate: closed\nopen: ready\n";
  bool answers = true;
  std::vector<std::uint32_t> top, hidden;
  platform::WindowHandle gateway = 0;
  gateway = bus.createWindow(
      [&](platform::WindowHandle, std::uint32_t m, std::uint64_t wParam, std::int64_t) {
        if (m == query) {
          if (answers)
            bus.postCopyData(wParam, gateway, QB_GATESTATUS::kAnswerNumber, answer.c_str(),
                             static_cast<std::uint32_t>(answer.size() + 1));
          return 1;
        }
        if (m < platform::kFirstRegisteredMessage) top.push_back(m);
        return 0;
      },
      true);
  bus.createWindow(
      [&](platform::WindowHandle, std::uint32_t m, std::uint64_t, std::int64_t) {
        hidden.push_back(m);
        return 0;
      },
      false);
  // The loop runs while pontractl waits for the answer.
  auto finish = [&](pid_t pid) {
    int status = -1;
    EXPECT_TRUE(testsupport::pumpUntil(
        scope.loop, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20000));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const char* verbs[] = {"quit", "close", "select"};
  for (const char* verb : verbs) {
    pid_t pid = spawn({PONTRACTL_BINARY, verb, "--desktop", desk.dir()}, desk.dir() + "/log");
    EXPECT_EQ(0, finish(pid)) << verb;
  }
  EXPECT_TRUE(testsupport::pumpUntil(scope.loop, [&] { return top.size() == 3u; }));
  EXPECT_EQ((std::vector<std::uint32_t>{0x4C9, 0x4CB, 0x4CC}), top);
  EXPECT_TRUE(hidden.empty());

  // Without a gateway that answers, open still posts but cannot report an opened gate, and the
  // other verbs post nothing at all.
  answers = false;
  top.clear();
  pid_t pid = spawn({PONTRACTL_BINARY, "open", "--desktop", desk.dir()}, desk.dir() + "/log");
  EXPECT_EQ(1, finish(pid));
  EXPECT_TRUE(testsupport::pumpUntil(scope.loop, [&] { return top.size() == 1u; }));
  pid = spawn({PONTRACTL_BINARY, "quit", "--desktop", desk.dir()}, desk.dir() + "/log");
  EXPECT_EQ(1, finish(pid));
  EXPECT_NE(std::string::npos, readFile(desk.dir() + "/log").find("no gateway answered on"));
  scope.loop.pump(100);
  EXPECT_EQ((std::vector<std::uint32_t>{0x4CA}), top);

  pid = spawn({PONTRACTL_BINARY, "reboot", "--desktop", desk.dir()}, desk.dir() + "/log");
  EXPECT_EQ(2, testsupport::waitExit(pid));
  EXPECT_NE(std::string::npos, readFile(desk.dir() + "/log").find("unknown verb 'reboot'"));
}

}  // namespace
}  // namespace simtest
