/*
 * Drives the client and server panels by calling their button slots and timer handlers directly,
 * then compares texts, colours, sounds and the fake engine's counters. PanelTest connects one
 * panel to its settings and engine before creating it. In most tests the engine's fields are set
 * first, then a handler runs: onTimer1 refreshes the status line, onTimer2 samples the indicators
 * and onTimer3 tries automatic connecting. A changed field shows on the panel after such a call,
 * so the order of these steps matters.
 */
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <memory>

#include "ui/cclientdlg.h"
#include "ui/cled.h"
#include "ui/cpropatydlg.h"
#include "ui/cserverdlg.h"
#include "ui_fixture.h"

namespace {

QColor textOf(QWidget* widget) {
  return widget->palette().color(QPalette::WindowText);
}
QColor backOf(QWidget* widget) {
  return widget->palette().color(QPalette::Window);
}

// Written over the panel class so that client and server share one setup. TEST_F builds a class
// name from its first argument, which is why the instantiations get plain alias names below.
template <typename Panel>
class PanelTest : public UiTest {
 protected:
  // Settings and engine go in before createPanel, because creation already reads them: it shows
  // the first status and starts the fast timer if automatic connecting is on.
  void SetUp() override {
    UiTest::SetUp();
    engine_ = makeEngine();
    panel_ = std::make_unique<Panel>();
    panel_->setSettings(settings_.get());
    panel_->setEngine(engine_.get());
    panel_->createPanel(nullptr);
  }
  // The panel holds raw pointers to the engine and the settings, so it goes first. Some tests have
  // already destroyed their panel, so destroyPanel must accept a second call.
  void TearDown() override {
    panel_->destroyPanel();
    panel_.reset();
    engine_.reset();
    UiTest::TearDown();
  }
  // The gate to bob opened through the engine (kept from then on), came up, and shut by itself,
  // as the main window reports each change of the streams.
  void keptThenShut() {
    // The contact has to be online (2) and connectable (1), or openGate refuses and nothing is
    // kept.
    engine_->addContact("bob", 2, 1);
    panel_->openGate();
    engine_->anyStream = 1;
    engine_->notifyStreamChange();
    panel_->setGateState(1);
    engine_->anyStream = 0;
    // The engine hears of the change before the panel does. The keeper is then already reopening
    // when setGateState(0) updates the button, and callers check the caption without a timer tick
    // in between.
    engine_->notifyStreamChange();
    panel_->setGateState(0);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(engine_->gateKeeper().isReopening(), 1);
  }
  // Runs timer 1 once and returns the status line as shown.
  std::string statusAfterTick() {
    // A message set by an action is read after a refresh of the line. Each call also uses up one
    // of the refreshes for which that message stays.
    panel_->onTimer1();
    return panel_->controlText(CGateDlg::kStatusLine).toStdString();
  }

  // Declared before the panel, so that the panel is destroyed first even if TearDown did not reset
  // them.
  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<Panel> panel_;
};

using ClientPanel = PanelTest<CClientDlg>;
using ServerPanel = PanelTest<CServerDlg>;

TEST_F(ClientPanel, StartsClosedWithTimersAndTemplateTexts) {
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "open");
  EXPECT_EQ(panel_->controlText(CGateDlg::kSelectButton), "select");
  // The template's "GATEは閉じています." gives way to the state at once.
  EXPECT_EQ(panel_->controlText(CGateDlg::kStatusLine), "Gateは閉じています");
  EXPECT_TRUE(panel_->timersActive());
  EXPECT_EQ(panel_->statusBar().led().state(), CLed::kGreen);
  EXPECT_EQ(panel_->statusBar().modeText(), "Client [2401]");
  EXPECT_EQ(panel_->statusBar().clientMode(), 1);
  EXPECT_EQ(panel_->statusBar().backgroundColor(), QColor(253, 140, 2));
  // The status bar sits along the top edge, as wide as the panel.
  EXPECT_EQ(panel_->statusBar().geometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(panel_->statusBar().width(), panel_->width());
  panel_->destroyPanel();
  EXPECT_FALSE(panel_->timersActive());
}

// The 100 ms timer wakes the program only where its handler can act: automatic connecting.
TEST_F(ClientPanel, FastTimerRunsOnlyWithAutoConnect) {
  // The test calls updateTimer3 after each change of the setting. timersActive stays true
  // throughout, so it does not depend on the fast timer.
  EXPECT_FALSE(panel_->timer3Active());
  settings_->setAutoConnect(1);
  panel_->updateTimer3();
  EXPECT_TRUE(panel_->timer3Active());
  EXPECT_TRUE(panel_->timersActive());
  settings_->setAutoConnect(0);
  panel_->updateTimer3();
  EXPECT_FALSE(panel_->timer3Active());
  EXPECT_TRUE(panel_->timersActive());
  // A panel made while automatic connecting is on starts it at once.
  settings_->setAutoConnect(1);
  // The same object is destroyed and created again, so createPanel must work on a panel that has
  // been used before.
  panel_->destroyPanel();
  panel_->createPanel(nullptr);
  EXPECT_TRUE(panel_->timer3Active());
}

// The setting that starts the fast timer on a client has no effect on a server, whose timer 3
// handler does nothing.
TEST_F(ServerPanel, FastTimerNeverRuns) {
  settings_->setAutoConnect(1);
  panel_->updateTimer3();
  EXPECT_FALSE(panel_->timer3Active());
  EXPECT_TRUE(panel_->timersActive());
  panel_->destroyPanel();
  EXPECT_FALSE(panel_->timersActive());
}

TEST_F(ClientPanel, LedFollowsTheAttachStatus) {
  struct Case {
    int status;
    int led;
  };
  // Starting from blue so that a status that leaves the LED alone is visible.
  panel_->changeAttachStatus(2);
  ASSERT_EQ(panel_->statusBar().led().state(), CLed::kBlue);
  // The order of the rows matters. 4 and 0x8001 come while the LED is blue and must leave it so;
  // the row for 2 turns it blue again after red, so that 5 is also tried on blue.
  for (Case c :
       {Case{4, CLed::kBlue}, Case{0x8001, CLed::kBlue}, Case{0, CLed::kRed}, Case{1, CLed::kGreen},
        Case{3, CLed::kRed}, Case{2, CLed::kBlue}, Case{5, CLed::kBlue}}) {
    panel_->changeAttachStatus(c.status);
    EXPECT_EQ(panel_->statusBar().led().state(), c.led) << "status " << c.status;
    // The status line records the status even where the LED does not change.
    EXPECT_EQ(panel_->statusLine().attachStatus, c.status);
  }
  // Status 3 occurs in one row, so its trace line must appear exactly once.
  EXPECT_EQ(trace_.count("CClientDlg::changeAttachStatus():notify from SkypeCom status chenge 3\n"),
            1);
}

TEST_F(ClientPanel, IndicatorsFollowTheEngine) {
  struct Case {
    int attach, waiting, connected, peer;
    const char* tcpText;
    QColor tcpBack, peerBack;
  };
  const QColor on(0, 255, 0), off(0, 0, 0);
  // Columns are attach, waiting, connected, peer. On a client waiting alone lights the TCP field
  // but keeps "L", a connection turns it to "C", and the peer field follows its own sample: 1, 0,
  // 0, 1 gives a dark "L" beside a lit "P".
  for (Case c : {Case{1, 0, 0, 0, "L", off, off}, Case{1, 1, 0, 0, "L", on, off},
                 Case{1, 0, 1, 1, "C", on, on}, Case{1, 0, 0, 1, "L", off, on},
                 // Not attached: every sample is 0 whatever the endpoints say.
                 Case{0, 1, 1, 1, "L", off, off}, Case{2, 0, 1, 1, "L", off, off}}) {
    engine_->attachStatus = c.attach;
    engine_->tcpWaiting = c.waiting;
    engine_->tcpConnected = c.connected;
    engine_->peerConnected = c.peer;
    // The fields set above reach the indicators through this sample.
    panel_->onTimer2();
    QWidget* tcp = panel_->control(CGateDlg::kTcpIndicator);
    QWidget* peer = panel_->control(CGateDlg::kPeerIndicator);
    EXPECT_EQ(panel_->controlText(CGateDlg::kTcpIndicator), c.tcpText);
    EXPECT_EQ(panel_->controlText(CGateDlg::kPeerIndicator), "P");
    EXPECT_EQ(backOf(tcp), c.tcpBack) << c.attach << c.waiting << c.connected;
    EXPECT_EQ(backOf(peer), c.peerBack) << c.attach << c.peer;
    EXPECT_EQ(textOf(tcp), QColor(255, 255, 255));
  }
}

// The indicators show every entry: a connection of entry 3 lights them as one of entry 0 does,
// and the status bar counts the connections behind the mode.
TEST_F(ClientPanel, IndicatorsAndTheStatusBarShowEveryEntry) {
  engine_->attachStatus = 1;
  // The fake now answers 0 for entry 0, so a panel that sampled just the first entry would stay
  // dark here.
  engine_->sampledEntry = 3;
  engine_->tcpConnected = 1;
  engine_->peerConnected = 1;
  // Two connections here and one in entry 3 make 3, which the mode text shows in place of the
  // bracketed number. With both lists cleared the count is 0 and the brackets return.
  engine_->entryPeers[0] = {{"bob", 2, 2}};
  engine_->entryPeers[3] = {{"bob", 1, 1}};
  panel_->onTimer2();
  EXPECT_EQ(panel_->controlText(CGateDlg::kTcpIndicator), "C");
  EXPECT_EQ(backOf(panel_->control(CGateDlg::kTcpIndicator)), QColor(0, 255, 0));
  EXPECT_EQ(backOf(panel_->control(CGateDlg::kPeerIndicator)), QColor(0, 255, 0));
  EXPECT_EQ(panel_->statusBar().modeText(), "Client 接続3");
  engine_->entryPeers[0].clear();
  engine_->entryPeers[3].clear();
  panel_->onTimer2();
  EXPECT_EQ(panel_->statusBar().modeText(), "Client [2401]");
}

TEST_F(ServerPanel, IndicatorsShowCAndOnlyTheConnectedEndpointLights) {
  engine_->attachStatus = 1;
  // On a client waiting would light this field. The server leaves it dark and shows "C" whether or
  // not anything is connected.
  engine_->tcpWaiting = 1;
  panel_->onTimer2();
  EXPECT_EQ(panel_->controlText(CGateDlg::kTcpIndicator), "C");
  EXPECT_EQ(backOf(panel_->control(CGateDlg::kTcpIndicator)), QColor(0, 0, 0));
  engine_->tcpConnected = 1;
  panel_->onTimer2();
  EXPECT_EQ(panel_->controlText(CGateDlg::kTcpIndicator), "C");
  EXPECT_EQ(backOf(panel_->control(CGateDlg::kTcpIndicator)), QColor(0, 255, 0));
  // The brackets stay although tcpConnected is 1, because the count comes from entryPeers, which
  // is empty here.
  EXPECT_EQ(panel_->statusBar().modeText(), "Server [2401]");
  EXPECT_EQ(panel_->statusBar().backgroundColor(), QColor(255, 255, 0));
}

TEST_F(ClientPanel, StatusLineColoursWarnOnExclamationAfterTheFirstCharacter) {
  QWidget* line = panel_->control(CGateDlg::kStatusLine);
  // The mark is at index 5, so the line turns white on red. In the second message it is at index 0
  // and the line keeps its normal green on black.
  panel_->statusLine().setMessage("ERROR!");
  panel_->onTimer1();
  EXPECT_EQ(textOf(line), QColor(255, 255, 255));
  EXPECT_EQ(backOf(line), QColor(255, 0, 0));
  panel_->statusLine().setMessage("!leading only");
  panel_->onTimer1();
  EXPECT_EQ(textOf(line), QColor(0, 255, 0));
  EXPECT_EQ(backOf(line), QColor(0, 0, 0));
}

TEST_F(ClientPanel, StatusLineShowsThroughputWhileOpen) {
  engine_->attachStatus = 1;
  panel_->changeAttachStatus(1);
  EXPECT_EQ(statusAfterTick(), "Gateは閉じています");
  panel_->setGateState(1);
  // The values are divided by 1000 and shown with one decimal: 500 becomes 0.5 and 300 becomes
  // 0.3. With the gate closed the line above carried no rates.
  panel_->setThroughput(500, 300);
  EXPECT_EQ(statusAfterTick(), "Gateは開いています S:0.5,R:0.3 [KB/S]");
}

TEST_F(ClientPanel, SelectedUserNameAndColour) {
  struct Case {
    int status, connectable, state;
    QColor text;
  };
  // State 2 needs online status 2 and a connectable contact, and is the one shown in green. Status
  // 2 without connectable gives 1; status 1 gives 0 even though connectable is set.
  for (Case c : {Case{2, 1, 2, QColor(0, 255, 0)}, Case{2, 0, 1, QColor(0, 0, 255)},
                 Case{1, 1, 0, QColor(0, 0, 255)}}) {
    // The selected index stays 0 across the clear, so it points at the new contact.
    engine_->contactList.clear();
    engine_->addContact("alice", c.status, c.connectable);
    panel_->updateSelectedUser();
    EXPECT_EQ(panel_->controlText(CGateDlg::kUserName), "alice");
    EXPECT_EQ(panel_->selectedUserState(), c.state);
    EXPECT_EQ(textOf(panel_->control(CGateDlg::kUserName)), c.text);
    EXPECT_EQ(backOf(panel_->control(CGateDlg::kUserName)), QColor(0, 0, 0));
  }
  // With no contact the engine returns a null selected user, and the panel must blank the name
  // instead of keeping the last one.
  engine_->contactList.clear();
  panel_->updateSelectedUser();
  EXPECT_EQ(panel_->controlText(CGateDlg::kUserName), "");
  EXPECT_EQ(panel_->selectedUserState(), 0);
}

TEST_F(ClientPanel, OpenConnectsOnlyAConnectableContact) {
  engine_->addContact("bob", 2, 0);
  panel_->OnBconnect();
  EXPECT_EQ(engine_->connectCalls, 0);
  EXPECT_EQ(statusAfterTick(), "現在選択中のユーザは接続可能状態ではありません");
  // Checked before the second press, so one trace line is expected. The refused press has written
  // it too.
  EXPECT_EQ(trace_.count("CPontraForTcpDlg::OnBconnect()\n"), 1);

  // Changed in the engine alone, with no update of the panel: the press itself asks the engine
  // whether the contact is connectable.
  engine_->contactList[0].connectable[0] = 1;
  panel_->OnBconnect();
  EXPECT_EQ(engine_->connectCalls, 1);
  EXPECT_EQ(statusAfterTick(), "接続操作を行いました");
}

TEST_F(ClientPanel, OpenWithAnEmptyContactListIsRefused) {
  // The fake answers -1 for the status and 0 for connectable on an empty list, so this takes the
  // same refusal as an unreachable contact.
  panel_->openGate();
  EXPECT_EQ(engine_->connectCalls, 0);
  EXPECT_EQ(statusAfterTick(), "現在選択中のユーザは接続可能状態ではありません");
}

TEST_F(ClientPanel, CloseButtonDisconnectsAndNamesTheSelectedContact) {
  engine_->addContact("carol", 2, 1);
  // The gate state decides what the button does. The contact is connectable, so a press that
  // ignored the state would show up in connectCalls.
  panel_->setGateState(1);
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "close");
  panel_->OnBconnect();
  EXPECT_EQ(engine_->disconnectCalls, 1);
  EXPECT_EQ(engine_->connectCalls, 0);
  EXPECT_EQ(statusAfterTick(), "carolへのSKYPE STREAM切断操作を行いました");
}

// From the first paint on: the letter of the local indicator and the status line as the link and
// the gate are, not the template's "C" and "GATEは閉じています." for half a second.
TEST(PanelAtStart, ShowsTheIndicatorsAndTheStateBeforeTheFirstTick) {
  // A plain TEST, since PanelTest would have created its panel before the attach status could be
  // set. No timer handler runs between createPanel and the checks.
  struct Case {
    int mode;
    int attach;
    const char* letter;
    const char* status;
  };
  for (const Case& c :
       {Case{1, 1, "L", "Gateは閉じています"}, Case{1, 0, "L", "通信ドライバと未接続"},
        Case{0, 1, "C", "Gateは閉じています"}, Case{0, 2, "C", "通信ドライバと認証中"}}) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.attach));
    TempFolder folder;
    CPropaty settings;
    settings.setAppMode(c.mode);
    FakeEngine engine;
    engine.attachStatus = c.attach;
    // Declared after the settings and the engine, so it is destroyed before the objects it points
    // to.
    std::unique_ptr<CGateDlg> panel;
    if (c.mode == 1) {
      panel = std::make_unique<CClientDlg>();
    } else {
      panel = std::make_unique<CServerDlg>();
    }
    panel->setSettings(&settings);
    panel->setEngine(&engine);
    panel->createPanel(nullptr);
    EXPECT_EQ(panel->controlText(CGateDlg::kTcpIndicator).toStdString(), c.letter);
    EXPECT_EQ(panel->controlText(CGateDlg::kStatusLine).toStdString(), c.status);
    panel->destroyPanel();
  }
}

// The longest name a contact may have is cut where its field ends, and shows that it is.
TEST_F(ClientPanel, ALongNameIsCutWithAnEllipsisAndKeptWholeForTheTooltip) {
  std::string name = "a.contact.with.the.longest.name.a.name.can.hold.9";  // 49 bytes
  engine_->addContact(name.c_str(), 2, 1);
  panel_->updateSelectedUser();
  QString shown = panel_->controlText(CGateDlg::kUserName);
  QWidget* field = panel_->control(CGateDlg::kUserName);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // Without its last character, the ellipsis, the shown text must be an unchanged beginning of the
  // name.
  EXPECT_TRUE(QString::fromStdString(name).startsWith(shown.chopped(1))) << shown.toStdString();
  // Measured with the field's own font against the area inside its margins, so the ellipsis has to
  // fit as well.
  EXPECT_LE(QFontMetrics(field->font()).horizontalAdvance(shown),
            static_cast<QLabel*>(field)->contentsRect().width());
  EXPECT_EQ(panel_->selectedUserName().toStdString(), name);
  EXPECT_EQ(field->toolTip().toStdString(), name + ": 接続可能");
  EXPECT_EQ(field->accessibleDescription().toStdString(), name + ": 接続可能");
  // A short name is shown whole.
  std::snprintf(engine_->contactList[0].name, sizeof engine_->contactList[0].name, "%s", "bob");
  // The contact was renamed in place; this call makes the panel read it again.
  panel_->updateSelectedUser();
  EXPECT_EQ(panel_->controlText(CGateDlg::kUserName), "bob");
}

// The message keeps the whole name; the line, too short for it, shows where it is cut.
TEST_F(ClientPanel, CloseMessageKeepsALongJapaneseNameWhole) {
  std::string name;
  // Each character takes 3 bytes in UTF-8, so 16 make 48 and a seventeenth would need 51.
  for (int i = 0; i < 16; ++i) name += "名";  // 48 bytes, the longest a contact name holds
  engine_->addContact(name.c_str(), 2, 1);
  // addContact cuts a name that does not fit, so this makes sure the test starts from the whole
  // one.
  ASSERT_EQ(std::string(engine_->contactList[0].name), name);
  panel_->closeGate();
  std::string whole = name + "へのSKYPE STREAM切断操作を行いました";
  std::string shown = statusAfterTick();
  EXPECT_EQ(panel_->statusText().toStdString(), whole);
  // The ellipsis is 3 bytes in UTF-8. A shorter text would make the unsigned subtraction below
  // wrap around.
  ASSERT_GT(shown.size(), 3u);
  EXPECT_EQ(shown.substr(shown.size() - 3), "…") << shown;
  // Everything before the ellipsis must match the start of the whole message, which also shows
  // that no character was cut in half.
  EXPECT_EQ(whole.compare(0, shown.size() - 3, shown, 0, shown.size() - 3), 0) << shown;
  EXPECT_EQ(panel_->control(CGateDlg::kStatusLine)->toolTip().toStdString(), whole);
}

// Shut but kept: the button closes it, the line says it waits; the rest is a closed gate's.
TEST_F(ClientPanel, AKeptGateThatShutOffersToCloseAndSaysItWaits) {
  keptThenShut();
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "close");
  EXPECT_TRUE(panel_->control(CGateDlg::kSelectButton)->isEnabled());
  EXPECT_TRUE(panel_->statusBar().propatyButton()->isEnabled());
  EXPECT_EQ(panel_->statusLine().gateOpen, 0);
  // The message from openGate still holds the line. These ticks use it up, and the one in
  // statusAfterTick brings the state text.
  for (int i = 0; i < CMsg::kMessageRefreshes; ++i) panel_->onTimer1();
  EXPECT_EQ(statusAfterTick(), "Gateは閉じています(開き直し待ち)");
  // A plain text on green, not a warning.
  EXPECT_EQ(backOf(panel_->control(CGateDlg::kStatusLine)), QColor(0, 0, 0));
  panel_->OnBconnect();
  EXPECT_EQ(engine_->gateKeeper().isKept(), 0);
  // No stream is open at this point, yet closing a kept gate still goes through to the engine.
  // connectCalls stays at the 1 from keptThenShut, so the press did not open anything.
  EXPECT_EQ(engine_->disconnectCalls, 1);
  EXPECT_EQ(engine_->connectCalls, 1);
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "open");
  EXPECT_EQ(statusAfterTick(), "bobへのSKYPE STREAM切断操作を行いました");
  for (int i = 0; i < CMsg::kMessageRefreshes; ++i) panel_->onTimer1();
  EXPECT_EQ(statusAfterTick(), "Gateは閉じています");
}

// A gate that was never kept, or is open, shows what it showed before.
TEST_F(ClientPanel, OnlyAKeptGateThatShutWaits) {
  engine_->addContact("bob", 2, 1);
  // Shut without ever having been opened through the engine, so there is nothing to reopen.
  panel_->setGateState(0);
  EXPECT_EQ(panel_->statusLine().gateReopening, 0);
  EXPECT_EQ(panel_->control(CGateDlg::kOpenButton)->accessibleDescription(), "");
  // Opened, not yet up: "open" as before.
  panel_->openGate();
  // Kept from the moment of opening, but not reopening, because the gate has not been up and shut
  // yet. The button must go by the second condition, or it would offer "close" here.
  ASSERT_EQ(engine_->gateKeeper().isKept(), 1);
  panel_->onTimer2();
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "open");
  EXPECT_EQ(panel_->statusLine().gateReopening, 0);
  engine_->anyStream = 1;
  engine_->notifyStreamChange();
  panel_->setGateState(1);
  // Uses up the message of the opening so that the plain state text can show.
  for (int i = 0; i < CMsg::kMessageRefreshes; ++i) panel_->onTimer1();
  EXPECT_EQ(statusAfterTick(), "Gateは開いています");
  EXPECT_FALSE(panel_->control(CGateDlg::kSelectButton)->isEnabled());
  EXPECT_EQ(panel_->control(CGateDlg::kOpenButton)->accessibleDescription(), "");
}

// The keeping may end elsewhere (pontractl close reaches the engine through the window, another
// program may close): the next sample of the indicators shows it.
TEST_F(ClientPanel, TheButtonFollowsTheKeepingAtTheNextSample) {
  keptThenShut();
  // Closed at the engine without the panel, so the caption below is still the old one until
  // onTimer2 samples the keeper.
  engine_->closeGate();
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "close");
  panel_->onTimer2();
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "open");
  // The note about reopening is gone from the description along with the keeping.
  EXPECT_EQ(panel_->control(CGateDlg::kTcpIndicator)->accessibleDescription(),
            "待ち受けていません");
}

// The server's button closes a kept gate too (one the main window's request opened); opening
// from the button stays a debug-mode thing.
TEST_F(ServerPanel, AKeptGateThatShutIsClosedByTheButtonOutsideDebugMode) {
  // The helper opens with openGate, which works on a server without debug mode, unlike the button.
  keptThenShut();
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "close");
  panel_->onTimer2();
  EXPECT_EQ(panel_->control(CGateDlg::kTcpIndicator)->accessibleDescription(),
            "未接続(開き直し待ち)");
  for (int i = 0; i < CMsg::kMessageRefreshes; ++i) panel_->onTimer1();
  EXPECT_EQ(statusAfterTick(), "Gateは閉じています(開き直し待ち)");
  panel_->OnBconnect();
  EXPECT_EQ(engine_->gateKeeper().isKept(), 0);
  EXPECT_EQ(engine_->disconnectCalls, 1);
  EXPECT_EQ(statusAfterTick(), "bobへのSKYPE STREAM切断操作を行いました");
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "open");
  // Nothing is kept any more, so this press counts as an opening and is refused. connectCalls
  // keeps the 1 from the helper.
  panel_->OnBconnect();
  EXPECT_EQ(engine_->connectCalls, 1);
  EXPECT_EQ(statusAfterTick(), "SERVERからの接続はできません");
}

// While the gate is open neither the contact nor the settings may be changed, so both buttons are
// disabled until it shuts.
TEST_F(ClientPanel, GateStateSwitchesCaptionAndButtons) {
  QWidget* select = panel_->control(CGateDlg::kSelectButton);
  QWidget* propaty = panel_->statusBar().propatyButton();
  panel_->setGateState(1);
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "close");
  EXPECT_FALSE(select->isEnabled());
  EXPECT_FALSE(propaty->isEnabled());
  EXPECT_EQ(panel_->statusLine().gateOpen, 1);
  panel_->setGateState(0);
  EXPECT_EQ(panel_->controlText(CGateDlg::kOpenButton), "open");
  EXPECT_TRUE(select->isEnabled());
  EXPECT_TRUE(propaty->isEnabled());
}

TEST_F(ClientPanel, SelectStepsAndPlaysTheReachabilitySound) {
  engine_->addContact("a", 2, 0);
  engine_->addContact("b", 2, 1);
  // The step goes from "a" to "b", which is connectable and plays 140. The next one wraps back to
  // "a", which is not, and plays 142.
  panel_->OnBselect();
  EXPECT_EQ(engine_->selected, 1);
  panel_->OnBselect();
  EXPECT_EQ(engine_->selected, 0);
  EXPECT_EQ(player_.played, (std::vector<int>{140, 142}));
}

TEST_F(ClientPanel, SelectOnEmptyListPlaysNotConnectableAndSilentWithSoundsOff) {
  panel_->OnBselect();
  EXPECT_EQ(player_.played, (std::vector<int>{142}));
  SoundNotifier::getInstance()->enabled = 0;
  panel_->OnBselect();
  EXPECT_EQ(player_.played, (std::vector<int>{142}));
  // The second press was silent but still reached the engine: the sound switch does not stop the
  // selecting.
  EXPECT_EQ(engine_->selectNextCalls, 2);
}

TEST_F(ClientPanel, SelectWhileOpenIsRefused) {
  engine_->addContact("a", 2, 1);
  // With two contacts a step would be possible, so the refusal comes from the open gate. It makes
  // no sound.
  engine_->addContact("b", 2, 1);
  panel_->setGateState(1);
  panel_->OnBselect();
  EXPECT_EQ(engine_->selectNextCalls, 0);
  EXPECT_TRUE(player_.played.empty());
  EXPECT_EQ(statusAfterTick(), "現在ユーザ切り替えはできません。");
}

TEST_F(ClientPanel, SelectInAutoConnectModeIsRefused) {
  // A selection by hand would compete with the name that timer 3 selects, so the request never
  // reaches the engine.
  settings_->setAutoConnect(1);
  settings_->setAutoConnectUser("a");
  panel_->OnBselect();
  EXPECT_EQ(engine_->selectNextCalls, 0);
  EXPECT_EQ(statusAfterTick(), "自動接続モードです。ユーザの切り替えはできません。");
}

TEST_F(ClientPanel, AutoConnectTriesOnFirstConnectableTickThenEvery600) {
  settings_->setAutoConnect(1);
  settings_->setAutoConnectUser("peer");
  engine_->addContact("other", 2, 1);
  engine_->addContact("peer", 2, 0);

  // Not connectable yet: the name is selected, nothing is tried, the countdown stays.
  panel_->onTimer3();
  EXPECT_EQ(engine_->selected, 1);
  EXPECT_EQ(engine_->connectCalls, 0);
  EXPECT_EQ(panel_->autoConnectCountdown(), 0);

  engine_->contactList[1].connectable[0] = 1;
  // The countdown is 0, so the first tick that finds the contact connectable connects and sets it
  // to 600. At 100 ms a tick that is 60 seconds until the next attempt.
  panel_->onTimer3();
  EXPECT_EQ(engine_->connectCalls, 1);
  EXPECT_EQ(panel_->autoConnectCountdown(), 600);
  EXPECT_EQ(statusAfterTick(), "STREAM接続操作を行いました(自動)");

  // The 600 ticks only bring the countdown to 0; the attempt falls on the tick after them.
  for (int i = 0; i < 600; ++i) panel_->onTimer3();
  EXPECT_EQ(engine_->connectCalls, 1);
  EXPECT_EQ(panel_->autoConnectCountdown(), 0);
  // Ticks while not connectable do not count.
  engine_->contactList[1].connectable[0] = 0;
  // At 0 the handler waits for the contact instead of starting another round, so the next
  // connectable tick connects at once.
  panel_->onTimer3();
  EXPECT_EQ(panel_->autoConnectCountdown(), 0);
  engine_->contactList[1].connectable[0] = 1;
  panel_->onTimer3();
  EXPECT_EQ(engine_->connectCalls, 2);
}

TEST_F(ClientPanel, AutoConnectNeedsAttachSwitchAndName) {
  engine_->addContact("peer", 2, 1);
  struct Case {
    int attach, autoConnect;
    const char* user;
  };
  // Each row breaks one condition while the contact stays connectable, so nothing else can hold
  // the attempt back.
  for (Case c : {Case{0, 1, "peer"}, Case{2, 1, "peer"}, Case{1, 0, "peer"}, Case{1, 1, ""}}) {
    engine_->attachStatus = c.attach;
    settings_->setAutoConnect(c.autoConnect);
    settings_->setAutoConnectUser(c.user);
    panel_->onTimer3();
    EXPECT_EQ(engine_->connectCalls, 0) << c.attach << c.autoConnect << c.user;
    // The conditions are checked before the name is selected, so the person's own selection is
    // left alone too.
    EXPECT_TRUE(engine_->selectByNameCalls.empty());
  }
}

TEST_F(ClientPanel, AutoConnectToAnUnknownNameUsesThePreviousSelection) {
  settings_->setAutoConnect(1);
  settings_->setAutoConnectUser("nobody");
  engine_->addContact("first", 2, 0);
  engine_->addContact("second", 2, 1);
  engine_->selected = 1;
  panel_->onTimer3();
  // The name was looked up without a match, which leaves the selection at index 1. The attempt
  // then goes to "second", since that contact is connectable.
  EXPECT_EQ(engine_->selectByNameCalls, (std::vector<std::string>{"nobody"}));
  EXPECT_EQ(engine_->selected, 1);
  EXPECT_EQ(engine_->connectCalls, 1);
}

TEST_F(ClientPanel, WithoutEngineNothingHappens) {
  // Has neither settings nor an engine, unlike the fixture's own panel. Every handler called here
  // must cope with both being absent.
  CClientDlg bare;
  bare.createPanel(nullptr);
  bare.OnBconnect();
  bare.openGate();
  bare.closeGate();
  bare.OnBselect();
  bare.onTimer2();
  bare.onTimer3();
  bare.updateSelectedUser();
  EXPECT_EQ(bare.statusBar().modeText(), "Client [0]");
  // With no engine to sample, the letter stays the template's "C" although this is a client.
  EXPECT_EQ(bare.controlText(CGateDlg::kTcpIndicator), "C");
  bare.onTimer1();
  EXPECT_EQ(bare.controlText(CGateDlg::kStatusLine), "通信ドライバと未接続");
  EXPECT_TRUE(player_.played.empty());
  bare.destroyPanel();
}

TEST_F(ServerPanel, OpenOutsideDebugModeIsRefused) {
  // Online and connectable, so the refusal comes from the server's rule for the button and not
  // from the contact.
  engine_->addContact("peer", 2, 1);
  panel_->OnBconnect();
  EXPECT_EQ(engine_->connectCalls, 0);
  EXPECT_EQ(statusAfterTick(), "SERVERからの接続はできません");
  EXPECT_EQ(trace_.count("CServerDlg::OnBconnect()\n"), 1);
}

TEST_F(ServerPanel, OpenInDebugModeAndByRequestConnects) {
  engine_->addContact("peer", 2, 1);
  ui::setDebugMode(1);
  panel_->OnBconnect();
  EXPECT_EQ(engine_->connectCalls, 1);
  // Switched off before openGate to show that the request works without it. The mode is set
  // through a free function, not on the panel, so it should not stay on after the test.
  ui::setDebugMode(0);
  // The main window's request needs no debug mode.
  panel_->openGate();
  EXPECT_EQ(engine_->connectCalls, 2);
}

TEST_F(ServerPanel, SelectIgnoresAutoConnectAndWritesNoTrace) {
  // This would refuse the selection on a client. The server steps on to "b", which is not
  // connectable, hence 142.
  settings_->setAutoConnect(1);
  engine_->addContact("a", 2, 1);
  engine_->addContact("b", 2, 0);
  panel_->OnBselect();
  EXPECT_EQ(engine_->selected, 1);
  EXPECT_EQ(player_.played, (std::vector<int>{142}));
  EXPECT_EQ(trace_.countContaining("OnBconnect"), 0);
}

TEST_F(ServerPanel, Timer3DoesNothing) {
  settings_->setAutoConnect(1);
  // Name, switch and connectable contact are all in place, enough for a client to connect at its
  // first tick.
  settings_->setAutoConnectUser("a");
  engine_->addContact("a", 2, 1);
  panel_->onTimer3();
  EXPECT_EQ(engine_->connectCalls, 0);
  EXPECT_TRUE(engine_->selectByNameCalls.empty());
}

TEST_F(ClientPanel, PropertyOkAppliesSoundAndModeText) {
  settings_->setSoundMode(1);
  // Stands in for the person while the dialog is shown, so it must be set before the click. The
  // cast to a reference throws if another dialog comes up.
  modal_ = [](QDialog& dialog) {
    auto& propaty = dynamic_cast<CPropatyDlg&>(dialog);
    propaty.soundCheck()->setChecked(false);
    propaty.OnOK();
    return dialog.result();
  };
  panel_->statusBar().propatyButton()->click();
  EXPECT_EQ(settings_->getSoundMode(), 0);
  // OK both stores the setting and switches the running notifier at once.
  EXPECT_EQ(SoundNotifier::getInstance()->enabled, 0);
  EXPECT_EQ(panel_->statusBar().modeText(), "Client [2401]");
}

TEST_F(ClientPanel, PropertyCancelChangesNothing) {
  settings_->setSoundMode(1);
  modal_ = [](QDialog& dialog) {
    // The box is changed before the dialog is rejected, so the test would notice a change applied
    // straight from the box.
    dynamic_cast<CPropatyDlg&>(dialog).soundCheck()->setChecked(false);
    dialog.reject();
    return dialog.result();
  };
  panel_->onPropaty();
  EXPECT_EQ(settings_->getSoundMode(), 1);
  EXPECT_EQ(SoundNotifier::getInstance()->enabled, 1);
}

}  // namespace
