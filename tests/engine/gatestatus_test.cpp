/*
 * Checks the plain-text status report and the handing of that report to another process over the
 * desktop bus. The tests set up a fake engine and real settings, then read the report back either
 * whole, by single lines, or through the refusal text that also feeds its "open:" line. The report
 * is built afresh on each request, so a test may change the engine or settings after the status
 * object exists. The bus test forks a child that broadcasts a query and compares the copy-data
 * answer with the text the parent computed beforehand.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/bus_fixture.h"
#include "engine/qb_gatestatus.h"
#include "platform/desktopbus.h"
#include "platform/folders.h"
#include "support/cpropaty.h"
#include "support/qb_tunnelentry.h"
#include "support/tempcwd.h"
#include "ui/fake_engine.h"

namespace {

// Members are constructed in the order they are declared, and that order matters: the temporary
// working folder comes first because the report places the settings file and log folder in it, and
// status comes last because it is built from engine and settings.
class GateStatusTest : public ::testing::Test {
 protected:
  // The newline pins the end of the line but nothing pins its start, so pass the line from its
  // first word; the tail of a longer line would match as well.
  bool has(const std::string& line) { return status.text().find(line + "\n") != std::string::npos; }

  TempCwd cwd;
  CPropaty settings;
  FakeEngine engine;
  QB_GATESTATUS status{engine, settings};
};

TEST_F(GateStatusTest, TextCarriesModeLinkGateContactTcpAndThroughput) {
  settings.setAppMode(1);
  engine.anyStream = 1;
  engine.tcpConnected = 1;
  engine.peerConnected = 1;
  engine.addContact("bob", 2, 1);
  // The gate's figures are sums over the entries: 512000 + 9 gives 512009 sent, and 1234.4 + 9
  // gives 1243.4, printed as 1243. Entry 0's own line shows only its share, 512000 and 1234.
  engine.notifyTransferRate(0, 512000, 1234.4);
  engine.notifyTransferRate(1, 9, 9);  // another entry's: part of the gate's sum

  // The whole text is compared, so a new, moved or reworded line in the report has to be changed
  // here too. Entry 0 reads closed although the gate is open, because no peers are given for it in
  // entryPeers.
  const std::string expected = "program: " + platform::programName() +
                               "\n"
                               "pid: " +
                               std::to_string(::getpid()) +
                               "\n"
                               "mode: client\n"
                               "link: attached\n"
                               "link status: 1\n"
                               "gate: open\n"
                               "contact: bob\n"
                               "contact state: online\n"
                               "connectable: yes\n"
                               "open: already open\n"
                               "local tcp: connected\n"
                               "peer tcp: connected\n"
                               "sent: 512009 B/s\n"
                               "received: 1243 B/s\n"
                               "connections: 0\n"
                               "entry 0: CVS; listens 127.0.0.1:2401, connects localhost:2401; "
                               "closed; streams 0; connections none; sent 512000 B/s; received "
                               "1234 B/s\n"
                               "entry 1: 設定１; listens 127.0.0.1:0, connects localhost:0; off\n"
                               "entry 2: 設定２; listens 127.0.0.1:0, connects localhost:0; off\n"
                               "entry 3: 設定３; listens 127.0.0.1:0, connects localhost:0; off\n"
                               "entry 4: 設定４; listens 127.0.0.1:0, connects localhost:0; off\n"
                               "settings file: " +
                               cwd.path("PontraForCVS.ini") +
                               "\n"
                               "log folder: " +
                               cwd.dir().string() + "\n";
  EXPECT_EQ(status.text(), expected);
}

// Each entry on a line of its own: a second service with two contacts, one entry that stays off
// for a bad port, names from the messenger without control characters.
TEST_F(GateStatusTest, EachEntryHasALineWithItsPeersAndFigures) {
  QB_TUNNELENTRY git = settings.getEntry(1);
  git.setEnabled(1);
  git.setName("git");
  git.setClientPortText("19418");
  git.setServerPortText("9418");
  git.setHost("git.example");
  settings.setEntry(git);
  // 70000 is above 65535, so the entry stays off although it is enabled; its line shows port 0 and
  // gives the reason after "off:".
  QB_TUNNELENTRY bad = settings.getEntry(2);
  bad.setEnabled(1);
  bad.setClientPortText("70000");
  settings.setEntry(bad);
  // Only the client port is set here, and the expected line shows 2121 on the connecting side as
  // well.
  QB_TUNNELENTRY ftp = settings.getEntry(3);
  ftp.setEnabled(1);
  ftp.setFtp(1);
  ftp.setClientPortText("2121");
  settings.setEntry(ftp);
  engine.anyStream = 1;
  // Each peer is a name, its streams and its connections. Entry 1 therefore has 2 + 1 = 3 streams,
  // and the gate's total is 0 + 1 + 1 = 2 connections, counting bob's idle stream in entry 0.
  engine.entryPeers[1] = {{"bob", 2, 1}, {"car\nol", 1, 1}};
  engine.entryPeers[0] = {{"bob", 1, 0}};
  engine.notifyTransferRate(1, 2000, 64000);
  EXPECT_TRUE(has("connections: 2"));
  EXPECT_TRUE(
      has("entry 0: CVS; listens 127.0.0.1:2401, connects localhost:2401; open; streams 1; "
          "connections bob 0; sent 0 B/s; received 0 B/s"));
  EXPECT_TRUE(
      has("entry 1: git; listens 127.0.0.1:19418, connects git.example:9418; open; "
          "streams 3; connections bob 1, car?ol 1; sent 2000 B/s; received 64000 B/s"));
  EXPECT_TRUE(
      has("entry 2: 設定２; listens 127.0.0.1:0, connects localhost:0; off: "
          "CLIENTPORT=70000 is not a port from 1 to 65535"));
  EXPECT_TRUE(
      has("entry 3: 設定３ (FTP); listens 127.0.0.1:2121, connects localhost:2121; closed; "
          "streams 0; connections none; sent 0 B/s; received 0 B/s"));
}

// The port of an open entry is another program's: the entry says it does not listen.
TEST_F(GateStatusTest, AnOpenEntryWithoutItsListenerSaysSo) {
  settings.setAppMode(1);
  engine.anyStream = 1;
  engine.entryPeers[0] = {{"bob", 1, 0}};
  // The failed listener only adds "not listening" to the state; the entry still counts as open and
  // keeps its stream.
  engine.listenerFailed[0] = 1;
  EXPECT_TRUE(
      has("entry 0: CVS; listens 127.0.0.1:2401, connects localhost:2401; open, not listening; "
          "streams 1; connections bob 0; sent 0 B/s; received 0 B/s"));
}

TEST_F(GateStatusTest, ServerModeClosedGateAndAListeningEndpoint) {
  settings.setAppMode(0);
  engine.tcpWaiting = 1;
  engine.attachStatus = 0;
  EXPECT_TRUE(has("mode: server"));
  EXPECT_TRUE(has("link: not attached"));
  EXPECT_TRUE(has("gate: closed"));
  EXPECT_TRUE(has("contact: none"));
  EXPECT_TRUE(has("contact state: none"));
  EXPECT_TRUE(has("local tcp: listening"));
  EXPECT_TRUE(has("peer tcp: none"));
  settings.setAppMode(7);  // any value but 1 is server mode
  EXPECT_TRUE(has("mode: server"));
}

// The rows pin the order of the checks: an open stream wins over everything, then the attach
// state, then a missing contact, then a contact that is not ready. Row two, for instance, is
// detached and has no contact, yet still answers "already open".
TEST_F(GateStatusTest, OpenRefusalNamesTheFirstReasonThatHolds) {
  struct Case {
    int anyStream;
    int attach;
    const char* contact;  // nullptr: empty contact list
    int online;
    int connectable;
    const char* refusal;
  };
  for (const Case& c : {
           Case{1, 1, "bob", 2, 1, "already open"},
           Case{1, 0, nullptr, 0, 0, "already open"},
           Case{0, 0, "bob", 2, 1, "not attached to the messenger (not attached)"},
           Case{0, 3, "bob", 2, 1, "not attached to the messenger (refused by the messenger)"},
           Case{0, 2, nullptr, 0, 0,
                "not attached to the messenger (waiting for authorisation in the messenger)"},
           Case{0, 1, nullptr, 0, 0, "no contact selected"},
           Case{0, 1, "bob", 1, 0, "contact bob is not connectable yet"},
           Case{0, 1, "bob", 2, 0, "contact bob is not connectable yet"},
           Case{0, 1, "bob", 2, 1, ""},
       }) {
    // A fresh engine for each row keeps contacts added by earlier rows out of the list.
    FakeEngine e;
    e.anyStream = c.anyStream;
    e.attachStatus = c.attach;
    if (c.contact != nullptr) e.addContact(c.contact, c.online, c.connectable);
    QB_GATESTATUS s(e, settings);
    EXPECT_EQ(s.openRefusal(), c.refusal) << c.refusal;
    // An empty refusal means the gate can be opened, which the report words as "ready".
    std::string line = std::string("open: ") + (c.refusal[0] ? c.refusal : "ready") + "\n";
    EXPECT_NE(s.text().find(line), std::string::npos) << s.text();
  }
}

TEST_F(GateStatusTest, AContactNameCannotForgeFurtherLines) {
  // The line feed and the carriage return each become a question mark, so the name stays on one
  // line.
  engine.addContact("eve\ngate: open\r", 2, 0);
  std::string text = status.text();
  EXPECT_NE(text.find("contact: eve?gate: open?\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ngate: closed\n"), std::string::npos);
  EXPECT_EQ(text.find("\ngate: open\n"), std::string::npos);
}

// The query as another program sends it: a broadcast carrying its window, answered by copy-data.
TEST_F(GateStatusTest, AnotherProcessAsksOnTheBusAndGetsTheText) {
  testsupport::ManualLoopScope scope;
  testsupport::TempDesktop desktop;
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  ASSERT_EQ(bus.open(desktop.dir()), 1);
  engine.addContact("bob", 2, 1);
  // Declared before the window exists because the handler captures it by reference and needs the
  // handle createWindow returns.
  platform::WindowHandle own = 0;
  int others = 0;
  own = bus.createWindow(
      [&](platform::WindowHandle, std::uint32_t message, std::uint64_t wParam, std::int64_t) {
        if (status.answerQuery(own, message, wParam)) return std::intptr_t{1};
        ++others;
        return std::intptr_t{0};
      },
      true);
  // Text and process id are taken before the fork, so the child has the parent's values to compare
  // with; getpid in the child would give its own.
  const std::string expected = status.text();
  const int parent = ::getpid();

  pid_t child = testsupport::forkBusProcess(
      desktop.dir(),
      [&](platform::DesktopBus& b, platform::PollLoop& loop) {
        std::string answer;
        platform::WindowHandle from = 0;
        platform::WindowHandle mine = b.createWindow(
            [&](platform::WindowHandle, std::uint32_t message, std::uint64_t wParam,
                std::int64_t lParam) -> std::intptr_t {
              if (message != platform::WM_COPYDATA) return 0;
              const auto* r = reinterpret_cast<const platform::CopyDataRecord*>(lParam);
              if (r->number != QB_GATESTATUS::kAnswerNumber) return 0;
              // The length comes from byteCount, so the closing zero byte is kept and is part of
              // the comparison below.
              answer.assign(static_cast<const char*>(r->data), r->byteCount);
              from = wParam;
              loop.quit(0);
              return 1;
            },
            false);
        // Unrelated messages first: the answering window ignores them.
        b.postToAllTopLevel(b.registerWindowMessage("SOMETHINGELSE"), mine, 0);
        b.postToAllTopLevel(b.registerWindowMessage(QB_GATESTATUS::kQueryMessageName), mine, 0);
        // Each failure has its own exit code: 2 for no answer in time, 3 for an answer from a
        // window the parent does not own, 4 for a different text.
        if (!testsupport::serveUntilQuit(loop, 5000)) return 2;
        if (platform::DesktopBus::ownerPid(from) != parent) return 3;
        if (answer != expected + std::string(1, '\0')) return 4;
        return 0;
      },
      {});
  // Should the child never be reaped, -1 stays here and WIFEXITED is false for it, so the test
  // fails.
  int exitStatus = -1;
  // WNOHANG keeps the parent from blocking: it must go on pumping its loop to answer the query the
  // child is waiting on.
  EXPECT_TRUE(testsupport::pumpUntil(
      scope.loop, [&] { return ::waitpid(child, &exitStatus, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(exitStatus));
  EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
  // Only the unrelated broadcast falls through to the counter; the query was taken by answerQuery.
  EXPECT_EQ(others, 1);
  bus.destroyWindow(own);
  bus.close();
}

TEST_F(GateStatusTest, AQueryWithoutAWindowIsTakenButAnswersNobody) {
  testsupport::ManualLoopScope scope;
  EXPECT_EQ(status.answerQuery(0,
                               platform::DesktopBus::instance().registerWindowMessage(
                                   QB_GATESTATUS::kQueryMessageName),
                               0),
            1);
  // A message other than the query returns 0, which leaves it to the window's own handling.
  EXPECT_EQ(status.answerQuery(0, platform::WM_USER + 202, 0), 0);
}

}  // namespace
