/*
 * Drives the headless gate with a fake engine and checks what it asks of that engine and which
 * lines it prints, then checks the command line parser. The fixture owns the settings, the engine
 * and the collected lines; gate() builds a gate over them, and a test changes settings or engine
 * fields before it calls tick(), windowProc() or a notify method. Time passes only as ticks, so
 * the countdowns need no waiting. The tests with windows use a real DesktopBus on a temporary
 * desktop, where a message arrives only while the loop is pumped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bus_fixture.h"
#include "engine/qb_gatestatus.h"
#include "headless/qb_headlessapp.h"
#include "headless/qb_headlessgate.h"
#include "platform/desktopbus.h"
#include "platform/trace.h"
#include "support/cpropaty.h"
#include "support/tempcwd.h"
#include "ui/fake_engine.h"

namespace {

// gate_ is declared after settings and engine, so it is destroyed before the objects it refers to.
// cwd comes first, so the temporary folder is already current when settings is constructed.
class HeadlessGateTest : public ::testing::Test {
 protected:
  // bob is contact 0 and connectable, carol is contact 1 and not; the tests rely on both the
  // positions and the flags.
  void SetUp() override {
    ASSERT_EQ(platform::DesktopBus::instance().open(desktop.dir()), 1);
    engine.addContact("bob", 2, 1);
    engine.addContact("carol", 2, 0);
  }
  void TearDown() override {
    // Local posts still queued would hold the process's bus until a loop runs them.
    scope.loop.pump(0);
    platform::DesktopBus::instance().close();
  }

  // Each call replaces the gate and with it its countdowns, while settings, engine and lines carry
  // over. A reference from an earlier call is dead after the next one.
  QB_HEADLESSGATE& gate(QB_HEADLESSGATE::Options options = {}) {
    gate_ = std::make_unique<QB_HEADLESSGATE>(
        settings, engine, options, [this](const std::string& line) { lines.push_back(line); });
    return *gate_;
  }
  // Needs an earlier gate() call, since gate_ is empty until then.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) gate_->tick();
  }
  // Mode 1 is client mode; the tests use 0 for server mode.
  void clientWithAutoConnect(const char* user) {
    settings.setAppMode(1);
    settings.setAutoConnect(1);
    settings.setAutoConnectUser(user);
  }
  bool saw(const std::string& line) const {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }

  TempCwd cwd;
  testsupport::ManualLoopScope scope;
  testsupport::TempDesktop desktop;
  CPropaty settings;
  FakeEngine engine;
  std::unique_ptr<QB_HEADLESSGATE> gate_;
  std::vector<std::string> lines;
};

// The first tick connects at once. After an attempt 600 ticks pass quietly and the 601st connects
// again, which is why the counts are checked on both sides of that step.
TEST_F(HeadlessGateTest, AutomaticConnectionFollowsTheClientPanelsCountdown) {
  clientWithAutoConnect("bob");
  gate();
  ticks(1);
  EXPECT_EQ(engine.connectCalls, 1);
  EXPECT_EQ(engine.selectByNameCalls.back(), "bob");
  EXPECT_TRUE(saw("connect bob (automatic)"));
  ticks(600);
  EXPECT_EQ(engine.connectCalls, 1);
  ticks(1);
  EXPECT_EQ(engine.connectCalls, 2);
  // Ticks while the contact is not connectable do not count down.
  engine.contactList[0].connectable[0] = 0;
  // 700 ticks would be more than a whole countdown. The full 601 are still needed afterwards, so
  // none of these were counted.
  ticks(700);
  engine.contactList[0].connectable[0] = 1;
  ticks(600);
  EXPECT_EQ(engine.connectCalls, 2);
  ticks(1);
  EXPECT_EQ(engine.connectCalls, 3);
}

// Each case spoils one condition of the combination that does connect: mode 1, AUTOCONNECT 1, user
// bob, attached.
TEST_F(HeadlessGateTest, NoAutomaticConnectionWhereTheRulesSayWait) {
  struct Case {
    int mode;
    int autoConnect;
    const char* user;
    int attach;
    const char* why;
  };
  for (const Case& c :
       {Case{0, 1, "bob", 1, "server mode waits for the contact"},
        Case{1, 0, "bob", 1, "AUTOCONNECT off"}, Case{1, 1, "", 1, "no AUTOCONNECTUSER"},
        Case{1, 1, "carol", 1, "the contact is not connectable"},
        Case{1, 1, "bob", 0, "not attached"}}) {
    settings.setAppMode(c.mode);
    settings.setAutoConnect(c.autoConnect);
    settings.setAutoConnectUser(c.user);
    engine.attachStatus = c.attach;
    // The engine is shared by all cases, so its counter starts again here, and the new gate below
    // brings a fresh countdown.
    engine.connectCalls = 0;
    gate();
    // A few ticks are enough, because a gate that may connect does so on its first tick.
    ticks(5);
    EXPECT_EQ(engine.connectCalls, 0) << c.why;
  }
}

// AUTOCONNECT is not set here, so the option alone causes the attempts. The second one comes
// exactly kRetryTicks after the first, not a tick earlier.
TEST_F(HeadlessGateTest, OpenWhenConnectableTriesAgainOnlyAfterTenSeconds) {
  settings.setAppMode(1);
  QB_HEADLESSGATE::Options options;
  options.openWhenConnectable = true;
  options.selectUser = "bob";
  gate(options);
  ticks(1);
  EXPECT_EQ(engine.connectCalls, 1);
  ticks(QB_HEADLESSGATE::kRetryTicks - 1);
  EXPECT_EQ(engine.connectCalls, 1);
  ticks(1);
  EXPECT_EQ(engine.connectCalls, 2);
  // With a stream there is nothing to open.
  engine.anyStream = 1;
  // Setting anyStream changes only the fake's answer; this call is what tells the gate to look.
  gate_->notifyStreamChange();
  ticks(300);
  EXPECT_EQ(engine.connectCalls, 2);
  // Server mode never opens by itself.
  settings.setAppMode(0);
  engine.anyStream = 0;
  gate_->notifyStreamChange();
  ticks(300);
  EXPECT_EQ(engine.connectCalls, 2);
}

// The name is selected again on each tick, so three ticks give three calls. It also holds for
// carol, who cannot be connected to.
TEST_F(HeadlessGateTest, SelectOptionKeepsTheContactSelected) {
  QB_HEADLESSGATE::Options options;
  options.selectUser = "carol";
  gate(options);
  ticks(3);
  EXPECT_EQ(engine.selectByNameCalls, (std::vector<std::string>{"carol", "carol", "carol"}));
  EXPECT_EQ(engine.selected, 1);
}

TEST_F(HeadlessGateTest, ControlMessagesWorkTheGateAsThePanelsDo) {
  settings.setAppMode(0);
  gate();
  // Open on request: the selected contact is connectable, so even a server-mode gateway connects.
  EXPECT_EQ(gate_->windowProc(QB_HEADLESSGATE::kOpenMessage, 0, 0), 1);
  EXPECT_EQ(engine.connectCalls, 1);
  EXPECT_TRUE(saw("connect bob (requested)"));
  // Contact 1 is carol. The refusal names her, and the connect count stays at 1.
  engine.selected = 1;
  gate_->windowProc(QB_HEADLESSGATE::kOpenMessage, 0, 0);
  EXPECT_EQ(engine.connectCalls, 1);
  EXPECT_TRUE(saw("open refused: contact carol is not connectable yet"));

  gate_->windowProc(QB_HEADLESSGATE::kCloseMessage, 0, 0);
  EXPECT_EQ(engine.disconnectCalls, 1);

  gate_->windowProc(QB_HEADLESSGATE::kSelectMessage, 0, 0);
  EXPECT_EQ(engine.selectNextCalls, 1);
  // No notifyStreamChange follows, so the refusal shows that the gate asks the engine at the
  // moment of the message.
  engine.anyStream = 1;
  gate_->windowProc(QB_HEADLESSGATE::kSelectMessage, 0, 0);
  EXPECT_EQ(engine.selectNextCalls, 1);
  EXPECT_TRUE(saw("select refused: gate open"));
  engine.anyStream = 0;
  clientWithAutoConnect("bob");
  gate_->windowProc(QB_HEADLESSGATE::kSelectMessage, 0, 0);
  EXPECT_EQ(engine.selectNextCalls, 1);
  EXPECT_TRUE(saw("select refused: automatic connection is on"));

  EXPECT_FALSE(scope.loop.quitRequested());
  gate_->windowProc(QB_HEADLESSGATE::kQuitMessage, 0, 0);
  EXPECT_TRUE(scope.loop.quitRequested());
  EXPECT_EQ(scope.loop.exitCode(), 0);
  // A message the gate does not know returns 0, whereas a handled open returned 1.
  EXPECT_EQ(gate_->windowProc(platform::WM_USER + 205, 0, 0), 0);
}

// The asker passes its own window handle as wParam, and the gate sends the status text back to
// that window as WM_COPYDATA.
TEST_F(HeadlessGateTest, TheStatusQueryIsAnsweredAsTheMainWindowAnswersIt) {
  gate();
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  std::string answer;
  platform::WindowHandle asker = bus.createWindow(
      [&](platform::WindowHandle, std::uint32_t message, std::uint64_t,
          std::int64_t lParam) -> std::intptr_t {
        if (message != platform::WM_COPYDATA) return 0;
        const auto* r = reinterpret_cast<const platform::CopyDataRecord*>(lParam);
        // The text is copied inside the handler, because WM_COPYDATA data is only good while the
        // message is being handled. assign needs it to end in a NUL.
        answer.assign(static_cast<const char*>(r->data));
        return 1;
      },
      false);
  platform::WindowHandle own =
      bus.createWindow([&](platform::WindowHandle, std::uint32_t, std::uint64_t,
                           std::int64_t) { return std::intptr_t{0}; },
                       true);
  gate_->setWindow(own);
  std::uint32_t query = bus.registerWindowMessage(QB_GATESTATUS::kQueryMessageName);
  EXPECT_EQ(gate_->windowProc(query, asker, 0), 1);
  ASSERT_TRUE(testsupport::pumpUntil(
      scope.loop, [&] { return !answer.empty(); }, 2000));
  // Nothing has changed since the query, so a status built now must give the same text.
  EXPECT_EQ(answer, QB_GATESTATUS(engine, settings).text());
}

// The listener stands for another program on the desktop that waits for PONTRAOPEN.
TEST_F(HeadlessGateTest, TheGateOpeningIsAnnouncedInClientModeOnly) {
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  std::uint32_t openMessage = bus.registerWindowMessage("PONTRAOPEN");
  std::vector<std::uint64_t> announced;
  platform::WindowHandle listener = bus.createWindow(
      [&](platform::WindowHandle, std::uint32_t message, std::uint64_t wParam, std::int64_t) {
        if (message == openMessage) announced.push_back(wParam);
        return std::intptr_t{0};
      },
      true);
  for (int mode : {1, 0}) {
    settings.setAppMode(mode);
    announced.clear();
    lines.clear();
    gate();
    engine.anyStream = 1;
    gate_->notifyStreamChange();
    gate_->notifyStreamChange();  // still open: nothing new
    scope.loop.pump(50);
    // Client mode announces once, with wParam 2, although the gate was notified twice; server mode
    // announces nothing.
    EXPECT_EQ(announced, mode == 1 ? std::vector<std::uint64_t>{2} : std::vector<std::uint64_t>{})
        << mode;
    engine.anyStream = 0;
    gate_->notifyStreamChange();
    // The printed lines do not depend on the mode, unlike the announcement.
    EXPECT_EQ(lines, (std::vector<std::string>{"gate open", "gate closed"})) << mode;
  }
  // The handler refers to locals of this test, so the window must go before they do and before
  // TearDown pumps the loop again.
  bus.destroyWindow(listener);
}

// A requested connection is kept when its stream ends by itself, so the closing line promises
// another opening. The close message gives that up, and the next closing is reported plainly.
TEST_F(HeadlessGateTest, AGateThatShutWhileKeptSaysItOpensAgain) {
  settings.setAppMode(1);
  gate();
  // From here the engine's own notifications reach the gate, so the test need not call its notify
  // methods.
  engine.addListener(gate_.get());
  gate_->windowProc(QB_HEADLESSGATE::kOpenMessage, 0, 0);
  EXPECT_EQ(engine.connectCalls, 1);
  engine.anyStream = 1;
  engine.notifyStreamChange();
  engine.anyStream = 0;
  engine.notifyStreamChange();
  gate_->windowProc(QB_HEADLESSGATE::kCloseMessage, 0, 0);
  engine.anyStream = 1;
  engine.notifyStreamChange();
  engine.anyStream = 0;
  engine.notifyStreamChange();
  EXPECT_EQ(lines, (std::vector<std::string>{"connect bob (requested)", "gate open",
                                             "gate closed; it opens again once bob is connectable",
                                             "close requested", "gate open", "gate closed"}));
}

// Six notifications give four lines: a repeated state prints nothing, while a new connectable flag
// on the same contact counts as a change.
TEST_F(HeadlessGateTest, AttachAndSelectionChangesGiveOneStatusLineEach) {
  gate();
  platform::TraceCapture trace;
  engine.attachStatus = 1;
  gate_->notifyAttachStatusChange();
  gate_->notifyAttachStatusChange();
  engine.attachStatus = 0;
  gate_->notifyAttachStatusChange();
  gate_->notifyModelChange();
  gate_->notifyModelChange();
  engine.contactList[0].connectable[0] = 0;
  gate_->notifyModelChange();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"attach 1 (attached): the messenger attached",
                                      "attach 0 (not attached): waiting for the messenger",
                                      "selected bob connectable", "selected bob not connectable"}));
  // The trace line that scripts wait for comes with every report.
  EXPECT_EQ(trace.count("notify from SkypeCom status chenge 1\n"), 2);
  EXPECT_EQ(trace.count("notify from SkypeCom status chenge 0\n"), 1);
}

// An empty contact list is a state of its own and gets its line, rather than silence.
TEST_F(HeadlessGateTest, WithoutContactsTheLineSaysNoneIsSelected) {
  engine.contactList.clear();
  gate();
  gate_->notifyModelChange();
  EXPECT_EQ(lines, (std::vector<std::string>{"no contact selected"}));
}

// The first loop checks only the error text and the calls after it check the parsed values. 86401
// is one above the accepted maximum, an empty name counts as a missing value, and -x473 shows that
// case matters.
TEST(HeadlessApp, ArgumentsOfTheProduct) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : {
           Case{{"p", "-X473", "--config", "/c", "--desktop", "/d", "--select", "bob",
                 "--open-when-connectable", "--quit-after", "30"},
                ""},
           Case{{"p", "--folder", "/c"}, ""},
           Case{{"p", "--quit-after", "86401"},
                "bad --quit-after value: 86401 (1 to 86400 seconds)"},
           Case{{"p", "--quit-after", "-1"}, "bad --quit-after value: -1 (1 to 86400 seconds)"},
           Case{{"p", "--select", ""}, "unknown or incomplete option: --select"},
           Case{{"p", "-x473"}, "unknown or incomplete option: -x473"},
       }) {
    QB_HEADLESSAPP::Arguments a = QB_HEADLESSAPP::parseArguments(c.args);
    EXPECT_EQ(a.error, c.error) << c.args[1];
  }
  QB_HEADLESSAPP::Arguments a =
      QB_HEADLESSAPP::parseArguments({"p", "-X473", "--config", "/c", "--desktop", "/d", "--select",
                                      "bob", "--open-when-connectable", "--quit-after", "30"});
  EXPECT_EQ(a.debug, 1);
  EXPECT_EQ(a.configDir, "/c");
  EXPECT_EQ(a.desktop, "/d");
  EXPECT_EQ(a.gate.selectUser, "bob");
  EXPECT_TRUE(a.gate.openWhenConnectable);
  EXPECT_EQ(a.quitAfterSeconds, 30);
  // --folder fills the same field as --config.
  EXPECT_EQ(QB_HEADLESSAPP::parseArguments({"p", "--folder", "/c"}).configDir, "/c");
}

}  // namespace
