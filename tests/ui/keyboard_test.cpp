// The windows driven by the keyboard alone, as a person without a mouse does.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <fstream>

#include "ui/caboutdlg.h"
#include "ui/cappmodedlg.h"
#include "ui/centriesdlg.h"
#include "ui/cmarloonedlg.h"
#include "ui/cpropatydlg.h"
#include "ui_fixture.h"

namespace {

// The focused control: a button by its text, a label by its plain text.
std::string focusName() {
  QWidget* focus = QApplication::focusWidget();
  // With no focus there is no widget to ask, so a placeholder is returned that matches none of the
  // names the tests expect, and a lost focus shows up as a plain mismatch.
  if (focus == nullptr) return "(none)";
  if (auto* button = qobject_cast<QAbstractButton*>(focus)) return button->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(focus)) {
    QString text = label->text();
    // A link label carries its markup in its text, so the tags are cut out and the tests can
    // compare with the words on the screen.
    text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    return text.toStdString();
  }
  return focus->metaObject()->className();
}

// The focused control before each of the Tab presses and after the last.
std::vector<std::string> tabChain(int presses) {
  // The list starts with the present focus, so n presses give n + 1 names.
  std::vector<std::string> names{focusName()};
  for (int i = 0; i < presses; ++i) {
    // The focused widget is looked up afresh for each press, because the press before has moved
    // the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    names.push_back(focusName());
  }
  return names;
}

// Key presses go to QApplication::focusWidget(), which is null until a window of the program is
// active. Hence the wait; false means that the window did not become active in time.
bool showActive(QWidget& window) {
  window.show();
  window.activateWindow();
  return QTest::qWaitForWindowActive(&window);
}

// Builds the main window over a FakeEngine and keeps a borrowed pointer to that engine, so a test
// can set link states and then press keys.
class KeyboardTest : public UiTest {
 protected:
  void TearDown() override {
    // The window goes before the base fixture's own teardown, because it was built on what that
    // fixture provides.
    window_.reset();
    UiTest::TearDown();
  }
  void openWindow(int mode) {
    // The stream is a temporary: it is closed at the end of this statement, so the settings are on
    // disk before the window below is built.
    std::ofstream(folder_.path("PontraForCVS.ini")) << "[SYSTEM]\nAPPMODE=" << mode << "\n";
    CMarloOneDlg::Options options;
    options.makeEngine = [this]() {
      auto engine = std::make_unique<FakeEngine>();
      // Ownership leaves with the returned pointer; engine_ is good only as long as the engine
      // handed out here lives, and each openWindow sets it anew.
      engine_ = engine.get();
      return engine;
    };
    options.startEngine = false;
    window_ = std::make_unique<CMarloOneDlg>(options);
    window_->OnInitDialog();
    // A fatal ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(showActive(*window_));
  }
  // Gives null when no popup is open or when the popup is not a menu; callers check it before use.
  QMenu* openMenu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

  std::unique_ptr<CMarloOneDlg> window_;
  FakeEngine* engine_ = nullptr;
};

TEST_F(KeyboardTest, EscapeInTheMainWindowDoesNothing) {
  for (int connected : {0, 1}) {
    SCOPED_TRACE(connected);
    openWindow(1);
    // Set after openWindow, since every window gets a new engine and a value set earlier would be
    // lost with the old one.
    engine_->tcpConnected = connected;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(boxes_.empty());
    window_.reset();
  }
  // The close box still asks while a local program is connected.
  openWindow(1);
  engine_->tcpConnected = 1;
  boxAnswer_ = QMessageBox::No;
  EXPECT_FALSE(window_->close());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "接続中ですが終了しますか？");
}

TEST_F(KeyboardTest, ShiftF10AndTheMenuKeyOpenTheWindowMenuAtTheFocus) {
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  // Both keys have to lead to the same menu, so one set of checks runs for each, on a fresh
  // window.
  for (Case c : {Case{Qt::Key_F10, Qt::ShiftModifier}, Case{Qt::Key_Menu, Qt::NoModifier}}) {
    SCOPED_TRACE(c.key);
    openWindow(1);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, c.key, c.modifiers);
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (QAction* action : menu->actions())
      if (!action->isSeparator()) entries << action->text();
    EXPECT_EQ(entries, QStringList({QString::fromUtf8(CMarloOneDlg::kModeEntry),
                                    QStringLiteral("トンネル設定(&T)..."),
                                    QString::fromUtf8(CMarloOneDlg::kAboutEntry)}));
    // A menu opened by key has no mouse position to go by; the middle of the focused control
    // stands in for it.
    QPoint at = focus->mapToGlobal(focus->rect().center());
    EXPECT_EQ(menu->pos(), at);
    menu->close();
    window_.reset();
  }
}

TEST_F(KeyboardTest, TabVisitsEachControlOfThePanelOnce) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    openWindow(mode);
    // Four presses give five names. The fifth is "open" again, which proves that the chain closes
    // after four stops and skips none.
    EXPECT_EQ(tabChain(4), (std::vector<std::string>{"open", "select", "propaty",
                                                     "Powered By Quilbrook", "open"}));
    window_.reset();
  }
}

TEST_F(KeyboardTest, DialogsOpenFromTheKeyboard) {
  openWindow(1);
  std::vector<std::string> opened;
  // Takes the place of running a dialog: it notes which kind was asked for and answers Rejected,
  // so the key press returns at once and no setting is taken over.
  modal_ = [&](QDialog& dialog) {
    if (dynamic_cast<CPropatyDlg*>(&dialog) != nullptr) opened.push_back("property");
    if (dynamic_cast<CAppModeDlg*>(&dialog) != nullptr) opened.push_back("mode");
    if (dynamic_cast<CEntriesDlg*>(&dialog) != nullptr) opened.push_back("entries");
    if (dynamic_cast<CAboutDlg*>(&dialog) != nullptr) opened.push_back("about");
    return static_cast<int>(QDialog::Rejected);
  };
  // Each press also adds an entry to opened, so the size check ends the loop after ten presses if
  // "propaty" cannot be reached.
  while (focusName() != "propaty" && opened.size() < 10) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    opened.push_back("tab");
  }
  // Drops the "tab" entries, which served as a counter and would spoil the comparison at the end.
  opened.clear();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  // The first Down in a fresh menu lands on its first entry, so 1, 2 and 3 presses reach mode,
  // tunnel settings and about, the order expected below.
  for (int downs : {1, 2, 3}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F10, Qt::ShiftModifier);
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    for (int i = 0; i < downs; ++i) QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"property", "mode", "entries", "about"}));
}

// Stands in for the browser. QDesktopServices calls the handler by slot name through the
// meta-object, hence Q_OBJECT and the moc include at the end.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

TEST_F(KeyboardTest, EnterOnTheLinkOpensTheHomePage) {
  UrlRecorder recorder;
  // From here on an https address opened through QDesktopServices arrives in recorder.open instead
  // of starting a browser.
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  openWindow(0);
  while (focusName() != "Powered By Quilbrook" && recorder.opened.size() < 1) {
    QWidget* before = QApplication::focusWidget();
    QTest::keyClick(before, Qt::Key_Tab);
    // A Tab that does not move the focus would repeat for ever, so the loop gives up and the
    // ASSERT below reports where it stopped.
    if (QApplication::focusWidget() == before) break;
  }
  ASSERT_EQ(focusName(), "Powered By Quilbrook");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(recorder.opened.size(), 1);
  EXPECT_EQ(recorder.opened[0], QUrl("https://example.com/"));
}

TEST_F(KeyboardTest, ModeDialogStartsOnTheCheckedChoice) {
  struct Case {
    int mode;
    const char* focus;
  };
  for (Case c : {Case{0, "Server"}, Case{1, "Client"}}) {
    SCOPED_TRACE(c.mode);
    CAppModeDlg dialog;
    dialog.mode = c.mode;
    dialog.OnInitDialog();
    ASSERT_TRUE(showActive(dialog));
    EXPECT_EQ(focusName(), c.focus);
    // The other choice is an arrow key away, OK and Cancel a Tab away.
    QTest::keyClick(QApplication::focusWidget(), c.mode == 0 ? Qt::Key_Right : Qt::Key_Left);
    EXPECT_EQ(focusName(), c.mode == 0 ? "Client" : "Server");
    // The first Tab goes to OK and not back to the other radio button, since the pair is a single
    // stop in the chain.
    EXPECT_EQ(tabChain(2),
              (std::vector<std::string>{c.mode == 0 ? "Client" : "Server", "OK", "ｷｬﾝｾﾙ"}));
  }
}

TEST_F(KeyboardTest, AboutDialogTabsBetweenOkAndTheLinkOnly) {
  CAboutDlg about;
  about.OnInitDialog();
  ASSERT_TRUE(showActive(about));
  // Two presses are enough to come round to OK, so no other label or button of the dialog takes
  // part.
  EXPECT_EQ(tabChain(2), (std::vector<std::string>{"OK", "Quilbrookホームページ", "OK"}));
}

}  // namespace

#include "keyboard_test.moc"
