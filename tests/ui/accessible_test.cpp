// What assistive technology reads (through Qt's accessibility interfaces, which the AT-SPI
// bridge exports): the main window is a window, and the LED, the indicators, the selected
// contact and the contact box have names and tell their states in words, beside the colours.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QLabel>
#include <fstream>

#include "ui/cclientdlg.h"
#include "ui/ccontactcombo.h"
#include "ui/cled.h"
#include "ui/cmarloonedlg.h"
#include "ui/cpropatydlg.h"
#include "ui/cserverdlg.h"
#include "ui_fixture.h"

namespace {

struct Read {
  QAccessible::Role role;
  std::string name;
  std::string description;
};

Read readOf(QWidget* widget) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
  if (a == nullptr) return {QAccessible::NoRole, "", ""};
  return {a->role(), a->text(QAccessible::Name).toStdString(),
          a->text(QAccessible::Description).toStdString()};
}

class AccessibleTest : public UiTest {
 protected:
  void TearDown() override {
    window_.reset();
    UiTest::TearDown();
  }
  void openWindow(int mode, int attach = 1) {
    std::ofstream(folder_.path("PontraForCVS.ini")) << "[SYSTEM]\nAPPMODE=" << mode << "\n";
    CMarloOneDlg::Options options;
    options.makeEngine = [this, attach]() {
      auto engine = std::make_unique<FakeEngine>();
      engine->attachStatus = attach;
      engine->addContact("alice", 2, 1);
      engine->addContact("bob", 2, 0);
      engine->addContact("carol", 1, 0);
      engine_ = engine.get();
      return engine;
    };
    options.startEngine = false;
    window_ = std::make_unique<CMarloOneDlg>(options);
    window_->OnInitDialog();
    window_->show();
  }
  CGateDlg* panel() { return window_->panel(); }

  std::unique_ptr<CMarloOneDlg> window_;
  FakeEngine* engine_ = nullptr;
};

TEST_F(AccessibleTest, TheMainWindowIsAWindowNotADialog) {
  openWindow(1);
  EXPECT_EQ(readOf(window_.get()).role, QAccessible::Window);
  EXPECT_EQ(readOf(window_.get()).name, "PontraForCVS Ⅱ - Client");
  // For the window manager and the taskbar as well: a normal window.
  EXPECT_EQ(window_->windowType(), Qt::Window);
  EXPECT_TRUE(window_->windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST_F(AccessibleTest, TheLedTellsTheLinkInWordsBesideItsColour) {
  struct Case {
    int attach;
    int colour;
    const char* ja;
    const char* en;
  };
  for (const char* language : {"ja", "en"}) {
    LanguageScope texts(language);
    bool english = std::string(language) == "en";
    openWindow(1, 0);
    CLed& led = panel()->statusBar().led();
    EXPECT_EQ(readOf(&led).role, QAccessible::Graphic);
    EXPECT_EQ(readOf(&led).name, english ? "Messenger link" : "通信ドライバとの接続");
    for (const Case& c : {Case{0, CLed::kRed, "未接続", "not attached"},
                          Case{2, CLed::kBlue, "認証中", "waiting for authorisation"},
                          Case{1, CLed::kGreen, "接続済み", "attached"},
                          Case{3, CLed::kRed, "拒否されました", "refused"}}) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(c.attach));
      engine_->attachStatus = c.attach;
      window_->notifyAttachStatusChange();
      EXPECT_EQ(led.state(), c.colour);
      EXPECT_EQ(readOf(&led).description, english ? c.en : c.ja);
      EXPECT_EQ(led.toolTip().toStdString(), readOf(&led).name + ": " + (english ? c.en : c.ja));
    }
    // A status the LED does not show keeps colour and words.
    engine_->attachStatus = 4;
    window_->notifyAttachStatusChange();
    EXPECT_EQ(readOf(&led).description, english ? "refused" : "拒否されました");
    window_.reset();
  }
}

TEST_F(AccessibleTest, TheIndicatorsTellTheirStatesInWordsBesideTheirColours) {
  LanguageScope english("en");
  struct Case {
    int mode;
    int waiting, connected, peer;
    const char* local;
    const char* localName;
    const char* peerState;
    QColor localColour;
  };
  const QColor on(0, 255, 0), off(0, 0, 0);
  for (const Case& c : {
           Case{1, 0, 0, 0, "not listening", "Local TCP connection", "not connected", off},
           Case{1, 1, 0, 0, "listening", "Local TCP connection", "not connected", on},
           Case{1, 1, 1, 1, "connected", "Local TCP connection", "connected", on},
           Case{0, 0, 0, 0, "not connected", "TCP connection to the service", "not connected", off},
           Case{0, 0, 1, 1, "connected", "TCP connection to the service", "connected", on},
       }) {
    SCOPED_TRACE(std::to_string(c.mode) + c.local);
    openWindow(c.mode);
    engine_->tcpWaiting = c.waiting;
    engine_->tcpConnected = c.connected;
    engine_->peerConnected = c.peer;
    panel()->onTimer2();
    QWidget* local = panel()->control(CGateDlg::kTcpIndicator);
    QWidget* peer = panel()->control(CGateDlg::kPeerIndicator);
    EXPECT_EQ(readOf(local).name, c.localName);
    EXPECT_EQ(readOf(local).description, c.local);
    EXPECT_EQ(local->toolTip().toStdString(), std::string(c.localName) + ": " + c.local);
    EXPECT_EQ(local->palette().color(QPalette::Window), c.localColour);
    EXPECT_EQ(readOf(peer).name, "Peer's TCP connection");
    EXPECT_EQ(readOf(peer).description, c.peerState);
    EXPECT_EQ(peer->palette().color(QPalette::Window), c.peer ? on : off);
    window_.reset();
  }
}

// A kept gate that shut: the button, the local indicator and the status line say that it
// waits to open again, and the button what pressing it does.
TEST_F(AccessibleTest, AKeptGateThatShutSaysInWordsThatItWaits) {
  LanguageScope english("en");
  openWindow(1);
  panel()->openGate();  // alice
  engine_->anyStream = 1;
  engine_->notifyStreamChange();
  engine_->anyStream = 0;
  engine_->notifyStreamChange();
  ASSERT_EQ(engine_->gateKeeper().isReopening(), 1);
  panel()->onTimer2();
  for (int i = 0; i < 7; ++i) panel()->onTimer1();
  QWidget* button = panel()->control(CGateDlg::kOpenButton);
  EXPECT_EQ(readOf(button).role, QAccessible::Button);
  EXPECT_EQ(readOf(button).name, "Close");
  EXPECT_EQ(readOf(button).description,
            "The gate opens again once the contact is connectable; press to keep it closed");
  EXPECT_EQ(button->toolTip().toStdString(), readOf(button).description);
  QWidget* local = panel()->control(CGateDlg::kTcpIndicator);
  EXPECT_EQ(readOf(local).description, "not listening (waiting to reopen)");
  EXPECT_EQ(local->toolTip().toStdString(),
            "Local TCP connection: not listening (waiting to reopen)");
  QWidget* line = panel()->control(CGateDlg::kStatusLine);
  EXPECT_EQ(readOf(line).description, "Gate is closed (waiting to reopen)");
  // Closed for good: the words go with the waiting.
  panel()->closeGate();
  EXPECT_EQ(readOf(button).name, "Open");
  EXPECT_EQ(readOf(button).description, "");
  EXPECT_EQ(readOf(local).description, "not listening");
}

TEST_F(AccessibleTest, TheSelectedContactTellsWhetherItCanBeConnected) {
  LanguageScope english("en");
  openWindow(1);
  QWidget* name = panel()->control(CGateDlg::kUserName);
  for (auto [selected, state] :
       {std::pair{0, "alice: connectable"}, std::pair{1, "bob: online, not connectable"},
        std::pair{2, "carol: offline"}}) {
    engine_->selected = selected;
    window_->notifyModelChange();
    EXPECT_EQ(readOf(name).name, "Selected contact");
    EXPECT_EQ(readOf(name).description, state);
  }
  engine_->contactList.clear();
  window_->notifyModelChange();
  EXPECT_EQ(readOf(name).description, "no contact");
}

TEST_F(AccessibleTest, TheContactBoxHasANameAndTellsItsWarning) {
  LanguageScope english("en");
  openWindow(1);
  window_->settings().setAutoConnectUser("zed");
  CPropatyDlg dialog;
  dialog.setSettings(&window_->settings());
  dialog.setEngine(engine_);
  dialog.OnInitDialog();
  Read box = readOf(dialog.contactCombo());
  EXPECT_EQ(box.role, QAccessible::ComboBox);
  // On Linux Qt names an editable box by its text.
  EXPECT_EQ(box.name, "zed");
  EXPECT_EQ(box.description,
            "Contact to connect to automatically\n“zed” is not in the contact list");
  EXPECT_EQ(dialog.contactCombo()->toolTip(), "Contact to connect to automatically");
  dialog.contactCombo()->setEditText("alice");
  EXPECT_EQ(readOf(dialog.contactCombo()).description, "Contact to connect to automatically");
}

}  // namespace
