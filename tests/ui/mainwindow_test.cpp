/*
 * Drives the main window through its life: building the panel for a mode, passing engine reports
 * on to it, switching modes, showing dialogs, handling bus messages and closing. Most tests write
 * a settings file, build the window over a FakeEngine, change the engine's public fields and then
 * call the matching notify method, since a changed field alone tells the window nothing. Dialogs
 * and message boxes go through replaceable hooks, so a test plays the user in modal_ or boxAnswer_
 * and reads boxes_ afterwards. Results are read from the panel's controls, the trace, the played
 * sounds and the settings file on disk.
 */
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <functional>
#include <iterator>

#include "common/bus_fixture.h"
#include "platform/profile.h"
#include "ui/caboutdlg.h"
#include "ui/cappmodedlg.h"
#include "ui/cclientdlg.h"
#include "ui/cled.h"
#include "ui/cmarloonedlg.h"
#include "ui/cserverdlg.h"
#include "ui_fixture.h"

namespace {

// Holds the window and a borrowed pointer to its engine. A second openWindow in the same test
// replaces both, so pointers to the earlier panel or engine must not be used after it.
class MainWindowTest : public UiTest {
 protected:
  void TearDown() override {
    // The window is taken down ahead of the base fixture's own teardown, while what it was built
    // on is still in place.
    window_.reset();
    UiTest::TearDown();
  }
  // A main window over a fake engine, with the settings file holding these lines.
  void openWindow(const std::string& iniText, int attachStatus = 1) {
    std::ofstream(folder_.path("PontraForCVS.ini")) << iniText;
    CMarloOneDlg::Options options;
    options.makeEngine = [this, attachStatus]() {
      auto engine = std::make_unique<FakeEngine>();
      // Set before the engine is handed over, so that the window meets this link state from its
      // very first look and not as a later change.
      engine->attachStatus = attachStatus;
      engine_ = engine.get();
      return engine;
    };
    // The tests call the notify methods themselves; a started engine could add reports of its own
    // between two checks.
    options.startEngine = false;
    window_ = std::make_unique<CMarloOneDlg>(options);
    window_->OnInitDialog();
  }
  std::string statusAfterTick() {
    // Messages reach the status line on a refresh, so one is run by hand instead of waiting for
    // the timer.
    window_->panel()->onTimer1();
    return window_->panel()->controlText(CGateDlg::kStatusLine).toStdString();
  }

  std::unique_ptr<CMarloOneDlg> window_;
  FakeEngine* engine_ = nullptr;
};

TEST_F(MainWindowTest, ClientModeGetsTheClientPanelAndTheWindowFitsIt) {
  openWindow("[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\n");
  ASSERT_NE(window_->clientPanel(), nullptr);
  EXPECT_EQ(window_->serverPanel(), nullptr);
  // panel() is the common view of whichever of the two panels exists; the mode-specific getter of
  // the other one gives null.
  EXPECT_EQ(window_->panel(), window_->clientPanel());
  EXPECT_EQ(window_->windowTitle(), "PontraForCVS Ⅱ - Client");
  EXPECT_EQ(window_->size(), window_->clientPanel()->size());
  EXPECT_EQ(window_->clientPanel()->parentWidget(), window_.get());
  // SOUNDMODE=0 from the file has reached the shared notifier. The test after this one, without
  // the line, expects 1.
  EXPECT_EQ(SoundNotifier::getInstance()->enabled, 0);
  EXPECT_NE(window_->busWindow(), 0u);
  // Registered messages are numbered from a fixed lower bound upwards; a lower number would mean
  // that the registration failed.
  EXPECT_GE(window_->openMessage(), platform::kFirstRegisteredMessage);
  QList<QAction*> entries = window_->systemMenuActions();
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[1]->text(), "トンネル設定(&T)...");
  EXPECT_EQ(entries[2]->text(), "MarloForCVS Ⅱ のﾊﾞｰｼﾞｮﾝ情報(&A)...");
}

TEST_F(MainWindowTest, ServerModeIsTheDefault) {
  // An empty file: mode and sound both fall back to their defaults, server and on.
  openWindow("");
  EXPECT_EQ(window_->clientPanel(), nullptr);
  ASSERT_NE(window_->serverPanel(), nullptr);
  EXPECT_EQ(window_->serverPanel()->statusBar().modeText(), "Server [2401]");
  EXPECT_EQ(SoundNotifier::getInstance()->enabled, 1);
}

TEST_F(MainWindowTest, AttachReportReachesThePanelOnlyWhenChangedButIsAlwaysTraced) {
  openWindow("[SYSTEM]\nAPPMODE=1\n", 0);
  CLed& led = window_->panel()->statusBar().led();
  window_->notifyAttachStatusChange();
  EXPECT_EQ(led.state(), CLed::kRed);  // 0 is what the panel shows already: not passed on
  engine_->attachStatus = 2;
  window_->notifyAttachStatusChange();
  EXPECT_EQ(led.state(), CLed::kBlue);
  window_->notifyAttachStatusChange();
  EXPECT_EQ(trace_.count("notify from SkypeCom status chenge 0\n"), 1);
  // Three reports were made, one with 0 and two with 2, and each left a trace line. The panel's
  // own line below is there once, since only the step from 0 to 2 was news to it.
  EXPECT_EQ(trace_.count("notify from SkypeCom status chenge 2\n"), 2);
  EXPECT_EQ(
      trace_.countContaining("CClientDlg::changeAttachStatus():notify from SkypeCom status chenge"),
      1);
}

// The LED's colour in the middle of its picture.
QColor ledColour(CGateDlg& panel) {
  CLed& led = panel.statusBar().led();
  // grab() paints the widget into a picture, so the test sees the colour really drawn and not just
  // the state that is stored.
  QImage image = led.grab().toImage();
  return QColor(image.pixel(image.width() / 2, image.height() / 2));
}

TEST_F(MainWindowTest, WithoutAMessengerTheLedIsNotGreenFromTheFirstPaint) {
  for (const char* ini : {"[SYSTEM]\nAPPMODE=1\n", ""}) {
    SCOPED_TRACE(ini);
    // The engine starts at 0 and no notify call follows: the red has to come from the first build
    // of the panel.
    openWindow(ini, 0);
    window_->show();
    EXPECT_EQ(window_->panel()->statusBar().led().state(), CLed::kRed);
    EXPECT_EQ(ledColour(*window_->panel()), QColor(255, 0, 0));
    EXPECT_EQ(statusAfterTick(), "通信ドライバと未接続");
    window_.reset();
  }
}

TEST_F(MainWindowTest, ModeSwitchShowsContactAndLinkStateAtOnce) {
  struct Case {
    int attach;
    QColor led;
  };
  for (Case c :
       {Case{0, QColor(255, 0, 0)}, Case{1, QColor(0, 255, 0)}, Case{2, QColor(0, 0, 255)}}) {
    SCOPED_TRACE(c.attach);
    // Always starts attached and then changes, so that the reports go to the client panel. The
    // server panel is made later and hears none of them; it has to fetch the contact and the link
    // state when it is built.
    openWindow("[SYSTEM]\nAPPMODE=1\n", 1);
    engine_->addContact("alice", 2, 1);
    window_->notifyModelChange();
    engine_->attachStatus = c.attach;
    window_->notifyAttachStatusChange();
    // Plays the user in the mode dialog: picks Server, presses OK and returns the result the
    // dialog would have ended with.
    modal_ = [](QDialog& dialog) {
      auto& mode = dynamic_cast<CAppModeDlg&>(dialog);
      mode.serverButton()->click();
      mode.OnOK();
      return dialog.result();
    };
    window_->OnSysCommand(CMarloOneDlg::kModeCommand);
    ASSERT_NE(window_->serverPanel(), nullptr);
    CGateDlg& panel = *window_->serverPanel();
    window_->show();
    EXPECT_EQ(panel.controlText(CGateDlg::kUserName), "alice");
    EXPECT_EQ(panel.selectedUserState(), 2);
    EXPECT_EQ(panel.control(CGateDlg::kUserName)->palette().color(QPalette::WindowText),
              QColor(0, 255, 0));
    EXPECT_EQ(ledColour(panel), c.led);
    window_.reset();
  }
}

TEST_F(MainWindowTest, PropertyDialogOpensCentredOverItsOwnWindow) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  window_->move(40, 60);
  window_->show();
  QWidget* parent = nullptr;
  QWindow* transientFor = nullptr;
  QPoint centre;
  // The measurements are taken in here, while the dialog exists and before the click below
  // returns.
  modal_ = [&](QDialog& dialog) {
    parent = dialog.parentWidget();
    // The window handle and the frame's place are there only once the dialog has been shown, so it
    // is shown for a moment and hidden again.
    dialog.show();
    transientFor = dialog.windowHandle()->transientParent();
    centre = dialog.frameGeometry().center();
    dialog.hide();
    return static_cast<int>(QDialog::Rejected);
  };
  window_->panel()->statusBar().propatyButton()->click();
  EXPECT_EQ(parent, window_.get());
  // A transient dialog gets no taskbar button of its own.
  EXPECT_EQ(transientFor, window_->windowHandle());
  QPoint expected = window_->frameGeometry().center();
  // The two centres may differ by a pixel in each direction, since halving an odd width or height
  // rounds; a distance of 2 allows for that.
  EXPECT_LE((centre - expected).manhattanLength(), 2) << centre.x() << "," << centre.y();
}

// The taskbar shows the title: two copies on one desktop are told apart by it.
TEST_F(MainWindowTest, TitleRoleAndIconNameTellClientFromServer) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  EXPECT_EQ(window_->windowTitle(), "PontraForCVS Ⅱ - Client");
  EXPECT_EQ(window_->windowRole(), "client");
  EXPECT_EQ(window_->windowIconText(), "PontraForCVS Ⅱ Client");
  modal_ = [](QDialog& dialog) {
    auto& mode = dynamic_cast<CAppModeDlg&>(dialog);
    mode.serverButton()->click();
    mode.OnOK();
    return dialog.result();
  };
  // The same window goes on as server: title, role and icon name all have to follow the switch,
  // not just the panel.
  window_->OnSysCommand(CMarloOneDlg::kModeCommand);
  EXPECT_EQ(window_->windowTitle(), "PontraForCVS Ⅱ - Server");
  EXPECT_EQ(window_->windowRole(), "server");
  EXPECT_EQ(window_->windowIconText(), "PontraForCVS Ⅱ Server");
}

TEST_F(MainWindowTest, TwoCopiesOnOneScreenOpenApart) {
  // One folder shared by all the windows is how the copies learn of each other's places.
  std::string places = folder_.path("places");
  auto open = [&](std::unique_ptr<CMarloOneDlg>& window) {
    CMarloOneDlg::Options options;
    // These windows have engines of their own that the test does not need, so engine_ stays null
    // here.
    options.makeEngine = []() { return std::make_unique<FakeEngine>(); };
    options.startEngine = false;
    options.placementDir = places;
    window = std::make_unique<CMarloOneDlg>(options);
    window->OnInitDialog();
    return window->pos();
  };
  std::unique_ptr<CMarloOneDlg> first, second, third;
  QPoint a = open(first);
  QPoint b = open(second);
  EXPECT_NE(a, b);
  // Different is not enough: the offset, across and down added together, must be at least 20
  // pixels so that the lower window can be seen.
  EXPECT_GE((b - a).manhattanLength(), 20);
  // A copy that has gone leaves its place to the next.
  first.reset();
  // The second copy still holds b, so the third can get a only if the first gave it back when it
  // was destroyed.
  EXPECT_EQ(open(third), a);
}

TEST_F(MainWindowTest, QuitMessageEndsADialogThatIsStillOpen) {
  struct Case {
    const char* what;
    std::function<void()> open;
  };
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  // The lambdas capture the fixture and read window_ when they are called, so each one acts on the
  // window of its own pass.
  std::vector<Case> cases = {
      {"property", [&]() { window_->panel()->onPropaty(); }},
      {"about", [&]() { window_->OnSysCommand(CMarloOneDlg::kAboutCommand); }},
      {"question", [&]() { window_->close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_.reset();
    // The window and the record of boxes start afresh, so that one case leaves nothing behind for
    // the next.
    boxes_.clear();
    openWindow("[SYSTEM]\nAPPMODE=1\n");
    window_->show();
    engine_->tcpConnected = 1;  // closing asks
    ui::setModalRunner({});     // real modal runs
    ui::setMessageBoxHandler({});
    bool stuck = false;
    // Queued before the dialog opens, because c.open() blocks; the timer fires inside the dialog's
    // event loop, as a message from another program would.
    QTimer::singleShot(50, [&]() { window_->windowProc(CMarloOneDlg::kQuitMessage, 0, 0); });
    QTimer::singleShot(3000, [&]() {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        // A dialog that ignored the quit message is noted and closed by hand, so that the test
        // fails instead of hanging.
        stuck = true;
        modal->close();
      }
    });
    // Returns once the dialog has ended, by the quit message or by the longer timer; stuck tells
    // which.
    c.open();
    EXPECT_FALSE(stuck);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

TEST_F(MainWindowTest, ModelChangeUpdatesTheSelectedName) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  engine_->addContact("dave", 2, 1);
  // The new contact is in the engine from the line before, but the panel takes the name over on
  // this call.
  window_->notifyModelChange();
  EXPECT_EQ(window_->panel()->controlText(CGateDlg::kUserName), "dave");
}

// An entry that stays off says so in the status line at start, as a warning.
TEST_F(MainWindowTest, AnEntryThatStaysOffIsNamedInTheStatusLine) {
  // The entry is switched on, yet a client port of 0 cannot be used, so it stays off and its name,
  // web, appears in the warning.
  openWindow("[SYSTEM]\nAPPMODE=1\n[ENTRY2]\nENABLED=1\nNAME=web\nCLIENTPORT=0\n");
  EXPECT_EQ(statusAfterTick(), "設定エラー! web は使いません");
  QWidget* line = window_->panel()->control(CGateDlg::kStatusLine);
  EXPECT_EQ(line->palette().color(QPalette::Window), QColor(255, 0, 0));
  // A second window without the entry shows that the warning comes from the file and is not always
  // there.
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  EXPECT_NE(statusAfterTick(), "設定エラー! web は使いません");
}

// Every entry's figures: the status line shows the sum of each one's last report.
TEST_F(MainWindowTest, TheStatusLineShowsTheSumOfEveryEntry) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  window_->notifyTransferRate(1, 9000, 8000);
  EXPECT_EQ(window_->panel()->statusLine().sendRate, 9000.0);
  // Entry 0 adds to what entry 1 reported last: 9000 + 500 = 9500 sent and 8000 + 300 = 8300
  // received. A new report replaces the entry's old one, so zeros from entry 1 below leave the 500
  // of entry 0.
  window_->notifyTransferRate(0, 500, 300);
  EXPECT_EQ(window_->panel()->statusLine().sendRate, 9500.0);
  EXPECT_EQ(window_->panel()->statusLine().receiveRate, 8300.0);
  window_->notifyTransferRate(1, 0, 0);  // a new second of entry 1
  EXPECT_EQ(window_->panel()->statusLine().sendRate, 500.0);
  window_->notifyTransferRate(7, 1, 1);  // no such entry
  EXPECT_EQ(window_->panel()->statusLine().sendRate, 500.0);
}

TEST_F(MainWindowTest, ServerModeGateOpeningPlaysButDoesNotBroadcast) {
  openWindow("");
  engine_->anyStream = 1;
  window_->notifyStreamChange();
  // Opening plays sound 141, and closing adds 139 further down; the list keeps the order in which
  // they were played.
  EXPECT_EQ(player_.played, (std::vector<int>{141}));
  EXPECT_EQ(trace_.countContaining("broadcastMessage"), 0);
  // The button is named after what it will do next, so it reads "close" while the gate is open.
  EXPECT_EQ(window_->panel()->controlText(CGateDlg::kOpenButton), "close");
  engine_->anyStream = 0;
  window_->notifyStreamChange();
  EXPECT_EQ(player_.played, (std::vector<int>{141, 139}));
  EXPECT_EQ(window_->panel()->controlText(CGateDlg::kOpenButton), "open");
}

TEST_F(MainWindowTest, ClientModeGateOpeningBroadcastsPontraOpenOnce) {
  testsupport::TempDesktop desktop;
  testsupport::ManualLoopScope loop;
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  // The bus is opened on a temporary desktop before the window is built, so that the window joins
  // this bus and no other program's messages come in.
  ASSERT_EQ(bus.open(desktop.dir()), 1);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> received;
  // A second window on the bus plays the other program and writes down what reaches it.
  platform::WindowHandle listener = bus.createWindow(
      [&](platform::WindowHandle, std::uint32_t message, std::uint64_t wParam, std::int64_t) {
        received.emplace_back(message, wParam);
        return std::intptr_t{0};
      },
      true);

  openWindow("[SYSTEM]\nAPPMODE=1\n");
  // Registering the same name again gives the same number, which is how separate programs agree on
  // the message; the window must have got this one.
  std::uint32_t openMessage = bus.registerWindowMessage("PONTRAOPEN");
  EXPECT_EQ(window_->openMessage(), openMessage);
  engine_->anyStream = 1;
  window_->notifyStreamChange();
  window_->notifyStreamChange();  // still open: nothing more
  EXPECT_TRUE(testsupport::pumpUntil(loop.loop, [&]() { return !received.empty(); }));
  // Goes on for another 50 ms after the first message, so that a second broadcast would have time
  // to arrive and spoil the count.
  loop.loop.pump(50);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, openMessage);
  EXPECT_EQ(received[0].second, 2u);
  EXPECT_EQ(trace_.count("●<-broadcastMessage() to WindowOf ret=1\n"), 1);
  EXPECT_EQ(player_.played, (std::vector<int>{141}));

  // The window and the listener leave the bus before it is closed.
  window_.reset();
  bus.destroyWindow(listener);
  bus.close();
}

TEST_F(MainWindowTest, ControlMessagesWorkTheGate) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  engine_->addContact("erin", 2, 1);
  // windowProc returns 1 for a message it has handled. The call counters of the engine show that
  // each message reached the action it stands for.
  EXPECT_EQ(window_->windowProc(CMarloOneDlg::kOpenMessage, 0, 0), 1);
  EXPECT_EQ(engine_->connectCalls, 1);
  EXPECT_EQ(window_->windowProc(CMarloOneDlg::kCloseMessage, 0, 0), 1);
  EXPECT_EQ(engine_->disconnectCalls, 1);
  EXPECT_EQ(window_->windowProc(CMarloOneDlg::kSelectMessage, 0, 0), 1);
  EXPECT_EQ(engine_->selectNextCalls, 1);
  // A number in the user range that the window does not know gives 0 and sets nothing off.
  EXPECT_EQ(window_->windowProc(platform::WM_USER + 205, 0, 0), 0);
}

TEST_F(MainWindowTest, SelectRequestOverTheBusWhileOpenIsRefused) {
  testsupport::TempDesktop desktop;
  testsupport::ManualLoopScope loop;
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  ASSERT_EQ(bus.open(desktop.dir()), 1);
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  // Two contacts, so that there would be somebody to switch to and the refusal is due to the open
  // gate alone.
  engine_->addContact("a", 2, 1);
  engine_->addContact("b", 2, 1);
  engine_->anyStream = 1;
  window_->notifyStreamChange();

  // The result is the number of windows the message was posted to: this one window.
  ASSERT_EQ(bus.postToAllTopLevel(CMarloOneDlg::kSelectMessage, 0, 0), 1);
  // The message arrives only while the loop is pumped, and its answer shows only after a refresh.
  // The condition therefore runs a refresh each time it is asked.
  bool shown = testsupport::pumpUntil(
      loop.loop, [&]() { return statusAfterTick() == "現在ユーザ切り替えはできません。"; });
  EXPECT_TRUE(shown);
  EXPECT_EQ(engine_->selectNextCalls, 0);
  window_.reset();
  bus.close();
}

TEST_F(MainWindowTest, ModeDialogSwapsThePanelAndSaves) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  CClientDlg* before = window_->clientPanel();
  // A value that no mode has, so that the check for 1 below also proves that the dialog was run.
  int shownMode = -2;
  modal_ = [&](QDialog& dialog) {
    auto& mode = dynamic_cast<CAppModeDlg&>(dialog);
    shownMode = mode.mode;
    EXPECT_TRUE(mode.clientButton()->isChecked());
    mode.serverButton()->click();
    mode.OnOK();
    return dialog.result();
  };
  window_->OnSysCommand(CMarloOneDlg::kModeCommand);
  EXPECT_EQ(shownMode, 1);
  EXPECT_NE(before, nullptr);
  EXPECT_EQ(window_->clientPanel(), nullptr);
  ASSERT_NE(window_->serverPanel(), nullptr);
  EXPECT_EQ(window_->settings().getAppMode(), 0);
  EXPECT_EQ(window_->serverPanel()->statusBar().backgroundColor(), QColor(255, 255, 0));
  EXPECT_EQ(window_->size(), window_->serverPanel()->size());
  // A second settings object reads the file, to show that the new mode was saved and is not just
  // held in the window.
  CPropaty reread;
  reread.load();
  EXPECT_EQ(reread.getAppMode(), 0);
}

TEST_F(MainWindowTest, ModeDialogWithTheSameModeKeepsThePanelButSaves) {
  openWindow("");
  CServerDlg* before = window_->serverPanel();
  modal_ = [](QDialog& dialog) {
    dynamic_cast<CAppModeDlg&>(dialog).OnOK();
    return dialog.result();
  };
  window_->OnSysCommand(CMarloOneDlg::kModeCommand | 0x3);  // low bits do not matter
  // The same pointer means that the panel was kept and not built again for a mode that had not
  // changed.
  EXPECT_EQ(window_->serverPanel(), before);
  EXPECT_TRUE(std::filesystem::exists(folder_.path("PontraForCVS.ini")));
  CPropaty reread;
  reread.load();
  EXPECT_EQ(reread.getAppMode(), 0);
}

// The mode holds for this run, but the person is told that the file still has the old one.
TEST_F(MainWindowTest, AModeThatCannotBeSavedIsSaidInABox) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  const std::string file = folder_.path("PontraForCVS.ini");
  // Taken after the window has read the file, so that loading works and just the save is refused.
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  modal_ = [](QDialog& dialog) {
    auto& mode = dynamic_cast<CAppModeDlg&>(dialog);
    mode.serverButton()->click();
    mode.OnOK();
    return dialog.result();
  };
  window_->OnSysCommand(CMarloOneDlg::kModeCommand);
  ASSERT_EQ(boxes_.size(), 1u);
  // The middle line is the reason that the save gave, with the file's path in front; the lines
  // around it tell the user what it means for this run.
  EXPECT_EQ(boxes_[0].text,
            "設定を保存できませんでした。\n" + file +
                " is not replaced: it is read-only\n変更はこの実行の間だけ有効です。");
  EXPECT_EQ(boxes_[0].caption, ui::kWindowTitle);
  EXPECT_EQ(trace_.countContaining("CPropaty: cannot save " + file), 1) << trace_.all();
  // The switch itself went through; the failed save does not undo it.
  EXPECT_NE(window_->serverPanel(), nullptr);
  // The file must be exactly as it was, with no half-written rest.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[SYSTEM]\nAPPMODE=1\n");
}

// A mode the file cannot mean runs as server mode, the dialog shows that, and OK without a
// choice leaves the file's value.
TEST_F(MainWindowTest, AModeThatIsNeitherIsShownAsServerAndKeptByOk) {
  openWindow("[SYSTEM]\nAPPMODE=7\nSOUNDMODE=0\n");
  EXPECT_NE(window_->serverPanel(), nullptr);
  EXPECT_EQ(trace_.countContaining("APPMODE=7 is not 0 to 1; 0 is used"), 1);
  // Both flags start as the opposite of what is expected, so the checks fail too if the dialog is
  // never run.
  bool server = false;
  bool client = true;
  modal_ = [&](QDialog& dialog) {
    auto& mode = dynamic_cast<CAppModeDlg&>(dialog);
    server = mode.serverButton()->isChecked();
    client = mode.clientButton()->isChecked();
    mode.OnOK();
    return dialog.result();
  };
  window_->OnSysCommand(CMarloOneDlg::kModeCommand);
  EXPECT_TRUE(server);
  EXPECT_FALSE(client);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_NE(window_->serverPanel(), nullptr);
  const std::string file = folder_.path("PontraForCVS.ini");
  char value[16];
  // Reads the value as text and not through CPropaty, which would turn the 7 into 0 and hide
  // whether the file had been changed.
  platform::getPrivateProfileString("SYSTEM", "APPMODE", "", value, sizeof value, file.c_str());
  EXPECT_STREQ(value, "7");
  // The default of 9 would show if the line had been lost in the save; 0 is what the file held.
  EXPECT_EQ(platform::getPrivateProfileInt("SYSTEM", "SOUNDMODE", 9, file.c_str()), 0);
}

TEST_F(MainWindowTest, ModeDialogCancelChangesNothing) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  // The file is removed once the settings are loaded, so any save after that would bring it back
  // and be noticed.
  std::filesystem::remove(folder_.path("PontraForCVS.ini"));
  modal_ = [](QDialog& dialog) {
    // The choice is changed before the cancel: a cancel with nothing chosen would not show that
    // the choice is dropped.
    dynamic_cast<CAppModeDlg&>(dialog).serverButton()->click();
    dialog.reject();
    return dialog.result();
  };
  window_->OnSysCommand(CMarloOneDlg::kModeCommand);
  EXPECT_NE(window_->clientPanel(), nullptr);
  EXPECT_EQ(window_->settings().getAppMode(), 1);
  EXPECT_FALSE(std::filesystem::exists(folder_.path("PontraForCVS.ini")));
}

TEST_F(MainWindowTest, ModeChangeWhileConnectedIsRefused) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  // No notify call is needed here; the refusal has to come from what the engine says at the moment
  // of the command.
  engine_->anyStream = 1;
  bool ran = false;
  modal_ = [&](QDialog& dialog) {
    ran = true;
    return static_cast<int>(QDialog::Rejected);
  };
  window_->OnSysCommand(CMarloOneDlg::kModeCommand);
  // The refusal comes before the dialog, not after the user has made a choice in it.
  EXPECT_FALSE(ran);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "接続中は変更できません.");
  EXPECT_NE(window_->clientPanel(), nullptr);
}

TEST_F(MainWindowTest, AboutEntryShowsTheVersionLine) {
  openWindow("");
  QString line;
  modal_ = [&](QDialog& dialog) {
    // The line is copied while the dialog is at hand, and compared after the command has returned.
    line = dynamic_cast<CAboutDlg&>(dialog).versionLine();
    return static_cast<int>(QDialog::Accepted);
  };
  window_->OnSysCommand(CMarloOneDlg::kAboutCommand);
  EXPECT_EQ(line, "PontraForCVS Ⅱ Ver.:2- 1- 3- 138");
}

TEST_F(MainWindowTest, CloseAsksWhileTheLocalConnectionIsUp) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  window_->show();
  engine_->tcpConnected = 1;
  boxAnswer_ = QMessageBox::No;
  // close() gives false when the window refuses the close event, which is what No leads to.
  EXPECT_FALSE(window_->close());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "接続中ですが終了しますか？");
  EXPECT_EQ(boxes_[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_TRUE(window_->isVisible());
  // The same window is asked again, which also shows that an earlier No does not block a later
  // Yes.
  boxAnswer_ = QMessageBox::Yes;
  EXPECT_TRUE(window_->close());
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(MainWindowTest, ScreenshotIsThePictureOfTheWindow) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  window_->show();
  QString path = QString::fromStdString(folder_.path("shot.png"));
  ASSERT_EQ(window_->saveScreenshot(path), 1);
  QImage image(path);
  EXPECT_EQ(image.size(), window_->size());
  // The folder "missing" does not exist and is not created for the picture, so the save fails and
  // gives 0.
  EXPECT_EQ(window_->saveScreenshot(QString::fromStdString(folder_.path("missing/shot.png"))), 0);
}

TEST_F(MainWindowTest, CloseWithoutConnectionAsksNothing) {
  openWindow("");
  window_->show();
  // A new FakeEngine reports no local connection, so the window may go at once.
  EXPECT_TRUE(window_->close());
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(MainWindowTest, QuitMessageClosesWithoutTheQuestion) {
  openWindow("[SYSTEM]\nAPPMODE=1\n");
  window_->show();
  engine_->tcpConnected = 1;
  // If the question were asked after all, this No would keep the window open; the hidden window at
  // the end thus proves that it was passed over.
  boxAnswer_ = QMessageBox::No;
  EXPECT_EQ(window_->windowProc(CMarloOneDlg::kQuitMessage, 0, 0), 1);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(window_->isVisible());
}

}  // namespace
