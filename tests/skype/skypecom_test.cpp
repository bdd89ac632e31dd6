#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/bus_frame.h"
#include "platform/trace.h"
#include "skype_fixture.h"
#include "support/qb_eventlog.h"

using platform::TraceCapture;
using testsupport::forkBusProcess;
using testsupport::pumpUntil;

namespace {

// Copies each event log line into a string, so the lines can be examined after the call that
// delivered them.
class EventLines : public QB_EVENTLOGLISTENER {
 public:
  void notifyEventLog(const char* line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

TEST_F(SkypeLinkTest, CreationRegistersBothMessagesAndTracesTheirIds) {
  TraceCapture traces;
  QB_SKYPECOM* l = link();
  auto& bus = platform::DesktopBus::instance();
  // Registering a name a second time gives the same id, so the expected value can be fetched from
  // the bus without knowing the number.
  EXPECT_EQ(bus.registerWindowMessage("SkypeControlAPIAttach"), l->attachMessage());
  EXPECT_EQ(bus.registerWindowMessage("SkypeControlAPIDiscover"), l->discoverMessage());
  char line[128];
  std::snprintf(line, sizeof line,
                "RegisterWindowMessage(Get SkypeControlAPIAttach Message):message=%x\n",
                l->attachMessage());
  EXPECT_EQ(1, traces.count(line));
  std::snprintf(line, sizeof line,
                "RegisterWindowMessage(Get SkypeControlAPIDiscover):message=%x\n",
                l->discoverMessage());
  EXPECT_EQ(1, traces.count(line));
  EXPECT_EQ(0, l->getAttachStatus());
}

TEST_F(SkypeLinkTest, AttachSuccessTellsEveryUserInRegistrationOrder) {
  JournalUser a("a", &journal), b("b", &journal);
  link()->addUser(&a);
  link()->addUser(&b);
  TraceCapture traces;
  startLink();
  EXPECT_EQ(1, messenger->discoveries());
  EXPECT_EQ(link()->ownWindow(), messenger->client());
  // Both users write to one journal, so this single comparison covers the status value, the number
  // of calls and their order.
  EXPECT_EQ((std::vector<std::string>{"a:status:1", "b:status:1"}), journal);
  EXPECT_EQ(1, link()->getAttachStatus());
  EXPECT_EQ(messenger->window(), link()->skypeWindow());
  EXPECT_EQ(1, traces.count("Message to skype(0):skypeControlAPIDiscover\n"));
  EXPECT_EQ(1, traces.count("●<-broadcastMessage() to skype ret=1\n"));
  EXPECT_EQ(1, traces.countContaining("CTLAPI->:SKYPECONTROLAPI_ATTACH_SUCCESS, SkypeHandle="));
  EXPECT_EQ(1, traces.count("**MSG OWARI\n"));
}

TEST_F(SkypeLinkTest, PendingThenSuccessGivesTwoThenOne) {
  JournalUser a("a", &journal);
  link()->addUser(&a);
  // Attach code 1 means pending and is told to users as status 2; the link keeps no messenger
  // window until success arrives.
  messenger->setAttachStatus(1);
  startLink();
  EXPECT_EQ(2, link()->getAttachStatus());
  EXPECT_EQ(0u, link()->skypeWindow());
  messenger->sendAttach(0);
  // The attach message is handled when the loop runs, so each sendAttach is followed by a pump
  // before anything is checked.
  scope.loop.pump(0);
  // A late "pending" after success keeps 1, and the users hear 1 again.
  messenger->sendAttach(1);
  scope.loop.pump(0);
  EXPECT_EQ((std::vector<std::string>{"a:status:2", "a:status:1", "a:status:1"}), journal);
  EXPECT_EQ(1, link()->getAttachStatus());
}

TEST_F(SkypeLinkTest, EveryAttachStatusMapsAsTheTableSays) {
  JournalUser a("a", &journal);
  link()->addUser(&a);
  messenger->setAttachStatus(-1);
  startLink();
  struct Case {
    // Code 1 appears twice because its result depends on the state before it: after 0x8001 it
    // gives 2, but after the success from code 0 it leaves 1.
    int lParam;
    int status;
  };
  // In sequence: an unknown lParam leaves the status as it was but is still told.
  for (Case c : {Case{2, 3}, Case{3, 4}, Case{0x8001, 0x8001}, Case{7, 0x8001}, Case{1, 2},
                 Case{0, 1}, Case{1, 1}}) {
    SCOPED_TRACE(c.lParam);
    // Cleared for each case, so the journal must hold exactly one entry even when the status did
    // not change, as with code 7.
    journal.clear();
    messenger->sendAttach(c.lParam);
    scope.loop.pump(0);
    EXPECT_EQ(c.status, link()->getAttachStatus());
    EXPECT_EQ(std::vector<std::string>{"a:status:" + std::to_string(c.status)}, journal);
  }
}

TEST_F(SkypeLinkTest, RefusedKeepsDiscoveringEveryFiveSecondsUntilSuccess) {
  JournalUser a("a", &journal);
  link()->addUser(&a);
  // Attach code 2 is a refusal and becomes status 3, which leaves the discovery timer asking.
  messenger->setAttachStatus(2);
  startLink();
  EXPECT_EQ(3, link()->getAttachStatus());
  EXPECT_EQ(1, messenger->discoveries());
  // Tests both sides of the period: at 4999 ms there is still only the discovery made by the
  // start, and one millisecond later comes the second.
  scope.loop.advance(4999);
  EXPECT_EQ(1, messenger->discoveries());
  scope.loop.advance(1);
  EXPECT_EQ(2, messenger->discoveries());
  scope.loop.advance(5000);
  EXPECT_EQ(3, messenger->discoveries());
  EXPECT_EQ(3, link()->getAttachStatus());

  // Changing the answer sends nothing by itself; the link learns of it from its next discovery,
  // one full period later.
  messenger->setAttachStatus(0);
  scope.loop.advance(5000);
  EXPECT_EQ(4, messenger->discoveries());
  EXPECT_EQ(1, link()->getAttachStatus());
  // Attached: the timer goes on but asks nobody.
  scope.loop.advance(20000);
  EXPECT_EQ(4, messenger->discoveries());
}

TEST_F(SkypeLinkTest, MessengerGoneFailsTheSendLogsTellsEveryoneAndReattaches) {
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance(desktop.dir().c_str(),
                                              (desktop.dir() + "/PontraForTcp.ini").c_str());
  // Logging is switched on and the listener added before the failure, so that the failed send can
  // be observed as an event line.
  log->setEnabled(1);
  EventLines lines;
  log->addListener(&lines);
  JournalUser a("a", &journal), b("b", &journal);
  link()->addUser(&a);
  link()->addUser(&b);
  startLink();
  ASSERT_EQ(1, link()->getAttachStatus());
  // sendCommand returns nonzero when the messenger took the command and 0 when it did not.
  EXPECT_NE(0, link()->sendCommand("PING"));
  EXPECT_EQ(std::vector<std::string>{"PING"}, messenger->commands());

  journal.clear();
  messenger->setGone(true);
  TraceCapture traces;
  // One failed send is enough to detach: the status falls to 0, the window handle is cleared and
  // every user is told, all before sendCommand returns.
  EXPECT_EQ(0, link()->sendCommand("PING"));
  EXPECT_EQ((std::vector<std::string>{"a:status:0", "b:status:0"}), journal);
  EXPECT_EQ(0, link()->getAttachStatus());
  EXPECT_EQ(0u, link()->skypeWindow());
  EXPECT_EQ(1, traces.count("<-(0): PING\n"));
  EXPECT_EQ(1, traces.count("Message to skype failure!!! ret=0\n"));
  EXPECT_EQ(1, traces.count("★SKYCOMSTATUS CHANGE SKYPECONTROLAPI_NO_ATTACH\n"));
  ASSERT_EQ(1u, lines.lines.size());
  // Looks for a part of the line only, so that whatever precedes it in the log line does not
  // matter.
  EXPECT_NE(std::string::npos,
            lines.lines[0].find(":EV:SkypeDriverへの通知に失敗しました。Skypeは未接続"))
      << lines.lines[0];

  // Not attached now: a send fails the same way without reaching anyone.
  journal.clear();
  EXPECT_EQ(0, link()->sendCommand("AGAIN"));
  EXPECT_EQ((std::vector<std::string>{"a:status:0", "b:status:0"}), journal);
  // The second failed send is logged too, although the link was already detached, which makes two
  // lines.
  EXPECT_EQ(2u, lines.lines.size());

  messenger->setGone(false);
  journal.clear();
  // Detaching makes the timer's discoveries count again, so one period after the messenger is back
  // the link attaches without a new start.
  scope.loop.advance(QB_SKYPECOM::kDiscoveryPeriodMs);
  EXPECT_EQ(1, link()->getAttachStatus());
  EXPECT_EQ((std::vector<std::string>{"a:status:1", "b:status:1"}), journal);
  // The fixture's TearDown does not release the log, and its listener is a local of this test, so
  // the log has to go here.
  QB_EVENTLOG::releaseInstance();
}

TEST_F(SkypeLinkTest, NotificationsReachOnlyTheirOperationAtTheirOffset) {
  JournalUser a("a", &journal), b("b", &journal);
  link()->addUser(&a);
  link()->addUser(&b);
  startLink();
  struct Case {
    const char* text;
    const char* routed;  // operation:argument, "" for nothing
  };
  // USERSTATUS, USERS and USER begin with the same four letters, so these cases fail if a longer
  // word is taken for USER. The argument starts behind the word and its blank, for example at
  // offset 5 for "USER bob", while the application lines are passed on whole, from offset 0.
  const Case cases[] = {
      {"USERSTATUS ONLINE", "onlineStatus:ONLINE"},
      {"USERS a,b", "users:a,b"},
      {"USER bob ONLINESTATUS ONLINE", "user:bob ONLINESTATUS ONLINE"},
      {"CURRENTUSERHANDLE alice", "currentUser:alice"},
      {"CREATE APPLICATION PontraForZev2000", "a2a:CREATE APPLICATION PontraForZev2000"},
      {"DELETE APPLICATION x", "a2a:DELETE APPLICATION x"},
      {"ALTER APPLICATION x CONNECT bob", "a2a:ALTER APPLICATION x CONNECT bob"},
      {"APPLICATION x STREAMS bob:1", "a2a:APPLICATION x STREAMS bob:1"},
      {"USER", "user:"},  // ends before its offset
      {"USERS", "users:"},
      {"CONNSTATUS ONLINE", ""},
      {"CALL 12 STATUS RINGING", ""},
      {"CHATMESSAGE 5 STATUS SENT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    journal.clear();
    TraceCapture traces;
    // The result says that the link accepted the data, not that a user was told: it is 1 for the
    // unrouted lines as well.
    EXPECT_EQ(1, messenger->notify(c.text));
    if (*c.routed == '\0') {
      EXPECT_TRUE(journal.empty());
    } else {
      EXPECT_EQ(
          (std::vector<std::string>{std::string("a:") + c.routed, std::string("b:") + c.routed}),
          journal);
    }
    EXPECT_EQ(1, traces.count("->(0): " + std::string(c.text) + "\n"));
    // CONNSTATUS and CALL reach no user either, but they count as known, so only CHATMESSAGE leads
    // to the trace about an unsupported format.
    bool unknown = std::string(c.text).rfind("CHATMESSAGE", 0) == 0;
    EXPECT_EQ(unknown ? 1 : 0, traces.count("未サポートの書式\n"));
  }
}

TEST_F(SkypeLinkTest, LongNotificationIsTracedCutAndDispatchedWhole) {
  JournalUser a("a", &journal);
  link()->addUser(&a);
  startLink();
  journal.clear();
  // 14 bytes of prefix and 600 letters make 614 bytes, well over the 512 that the trace shows.
  std::string text = "APPLICATION x " + std::string(600, 'z');
  TraceCapture traces;
  EXPECT_EQ(1, messenger->notify(text));
  ASSERT_EQ(1u, journal.size());
  EXPECT_EQ("a:a2a:" + text, journal[0]);
  // The traced part is the prefix and 498 letters; the cut applies to the trace only, as the
  // journal above holds all 614 bytes.
  EXPECT_EQ(1, traces.count("->(0): " + text.substr(0, 512) + "\n"));
}

TEST_F(SkypeLinkTest, EmptyCopyDataIsAcceptedButReachesNoUser) {
  JournalUser a("a", &journal);
  link()->addUser(&a);
  startLink();
  journal.clear();
  TraceCapture traces;
  // A null pointer with length 0 must be accepted without being read, and it is traced as an empty
  // text.
  EXPECT_EQ(1, messenger->notifyBytes(nullptr, 0));
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(1, traces.count("->(0): \n"));
}

TEST_F(SkypeLinkTest, TextWithoutItsNulIsReadWithinItsBytes) {
  JournalUser a("a", &journal);
  link()->addUser(&a);
  startLink();
  journal.clear();
  const char bytes[] = {'U', 'S', 'E', 'R', 'S', ' ', 'q', 'X', 'X'};
  // Passes 7 of the 9 bytes, which is just "USERS q". The two X bytes behind them would show up in
  // the argument if the link read on in search of a NUL.
  EXPECT_EQ(1, messenger->notifyBytes(bytes, 7));
  EXPECT_EQ(std::vector<std::string>{"a:users:q"}, journal);
}

// Adds a second user while it is told; that user must hear the same notification.
class GrowingUser : public QB_SKYPECOMUSER {
 public:
  explicit GrowingUser(QB_SKYPECOMUSER* next) : next_(next) {}
  void notifyUsers(const char*) override {
    // Makes the user list grow while the link is going through it, so the link's loop has to stand
    // a change of the list in the middle of a dispatch.
    if (next_ != nullptr) QB_SKYPECOM::getInstance()->addUser(next_);
    // Cleared after the first call so that the next user is added only once.
    next_ = nullptr;
  }

 private:
  QB_SKYPECOMUSER* next_;
};

TEST_F(SkypeLinkTest, UserAddedDuringDispatchHearsItAndForgottenUserIsSkipped) {
  JournalUser late("late", &journal), gone("gone", &journal);
  GrowingUser grower(&late);
  link()->addUser(&gone);
  link()->addUser(&grower);
  // Forgotten before the link starts, so this user may not appear in the journal at all, not even
  // with a status.
  link()->forgetUser(&gone);
  startLink();
  journal.clear();
  messenger->notify("USERS x");
  // The grower writes nothing to the journal, so the one entry can only come from the user added
  // during the dispatch.
  EXPECT_EQ(std::vector<std::string>{"late:users:x"}, journal);
}

TEST_F(SkypeLinkTest, CopyDataFromAnyOtherProcessIsIgnored) {
  JournalUser a("a", &journal);
  link()->addUser(&a);
  startLink();
  ASSERT_EQ(1, link()->getAttachStatus());
  journal.clear();
  // Both handles are read before the fork, so that the child processes have them as plain values.
  platform::WindowHandle target = link()->ownWindow();
  platform::WindowHandle skype = messenger->window();
  const char text[] = "USERS mallory";

  // Honest about its window: the bus passes it on, the link answers 0.
  pid_t honest =
      forkBusProcess(desktop.dir(),
                     [&](platform::DesktopBus& bus, platform::PollLoop&) {
                       // The child names a window of its own as the sender, so the message is
                       // genuine but does not come from the window the link attached to.
                       platform::WindowHandle own =
                           bus.createWindow([](platform::WindowHandle, std::uint32_t, std::uint64_t,
                                               std::int64_t) { return std::intptr_t{0}; },
                                            false);
                       std::intptr_t r = bus.sendCopyData(target, own, 0, text, sizeof text, 8000);
                       // A failed expectation in a forked child would not be counted in the
                       // parent, so the child returns its verdict as an exit code.
                       return r == 0 ? 0 : 1;
                     },
                     {&platform::DesktopBus::instance()});
  int status = -1;
  // The child waits for an answer that this process must give, so the loop has to keep running; a
  // blocking waitpid here would stop both sides.
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return ::waitpid(honest, &status, WNOHANG) == honest; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Claiming the messenger's window: dropped by the bus before the link sees it.
  TraceCapture traces;
  pid_t forger = forkBusProcess(
      desktop.dir(),
      [&](platform::DesktopBus& bus, platform::PollLoop&) {
        // The frame is built by hand so that its sender field can name the messenger's window,
        // which this child does not own.
        platform::bus::Frame f;
        f.kind = platform::bus::kSend;
        f.seq = 1;
        f.to = target;
        f.from = skype;
        f.data.assign(text, text + sizeof text);
        std::vector<unsigned char> bytes;
        platform::bus::encode(f, &bytes);
        int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The bus socket of a process is named after its process id, and the child's parent is the
        // test process.
        std::string path = desktop.dir() + "/" + std::to_string(::getppid()) + ".sock";
        // Copying one byte less than the field holds keeps the final zero from the initialisation
        // above as terminator.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                             sizeof addr);
        // Checks only that the whole datagram left; whether it was refused is seen in the parent.
        return n == static_cast<ssize_t>(bytes.size()) ? 0 : 1;
      },
      {&platform::DesktopBus::instance()});
  // A blocking wait is possible here, since the forger sends one datagram and does not wait for a
  // reply.
  ASSERT_EQ(0, testsupport::waitExit(forger));
  // The datagram is handled only when the loop runs. Waiting for the trace makes sure of that, or
  // the empty journal would prove nothing.
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return traces.countContaining("claiming window") > 0; }));
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(1, link()->getAttachStatus());
  // The real messenger is still heard.
  EXPECT_EQ(1, messenger->notify("USERS x"));
  EXPECT_EQ(std::vector<std::string>{"a:users:x"}, journal);
}

TEST_F(SkypeLinkTest, CopyDataBeforeAttachIsIgnored) {
  JournalUser a("a", &journal);
  link()->addUser(&a);
  messenger->setAttachStatus(-1);
  startLink();
  // While the link is not attached it has no messenger window to compare the sender with, so the
  // data is answered with 0.
  EXPECT_EQ(0, messenger->notify("USERS x"));
  EXPECT_TRUE(journal.empty());
}

TEST_F(SkypeLinkTest, ReleaseStopsTheDiscoveryTimer) {
  messenger->setAttachStatus(-1);
  startLink();
  // Other timers may be on the loop, so the test compares the count before and after instead of
  // expecting a fixed number.
  int timers = scope.loop.timerCount();
  EXPECT_GE(timers, 1);
  // TearDown releases the link once more, so a second release has to be harmless.
  QB_SKYPECOM::releaseInstance();
  EXPECT_EQ(timers - 1, scope.loop.timerCount());
  scope.loop.advance(20000);
  // 20000 ms would cover four discovery periods, yet only the discovery from the start is counted.
  EXPECT_EQ(1, messenger->discoveries());
}

TEST_F(SkypeLinkTest, APostedCommandWaitsForNoAnswerAndFailsAsASendWhenNotAttached) {
  JournalUser a("a", &journal);
  link()->addUser(&a);
  // Not attached yet: it fails as any command would, and everyone hears so.
  EXPECT_EQ(0, link()->postCommand("ALTER APPLICATION App DISCONNECT bob:1"));
  EXPECT_EQ(std::vector<std::string>{"a:status:0"}, journal);

  startLink();
  ASSERT_EQ(1, link()->getAttachStatus());
  messenger->clearCommands();
  TraceCapture traces;
  EXPECT_EQ(1, link()->postCommand("ALTER APPLICATION App DISCONNECT bob:2"));
  EXPECT_TRUE(messenger->commands().empty());  // it goes on its own, after the call
  EXPECT_EQ(1, traces.count("<-(0): ALTER APPLICATION App DISCONNECT bob:2\n"));
  scope.loop.pump(0);
  EXPECT_EQ(std::vector<std::string>{"ALTER APPLICATION App DISCONNECT bob:2"},
            messenger->commands());
}

}  // namespace
