// The windows' languages: English under every locale whose language is not Japanese, with
// mnemonics of its own; the sources' Japanese texts under ja; the quit question's answers in the
// language of the question.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <fstream>
#include <map>
#include <set>

#include "ui/caboutdlg.h"
#include "ui/cappmodedlg.h"
#include "ui/cclientdlg.h"
#include "ui/ccontactcombo.h"
#include "ui/centriesdlg.h"
#include "ui/cmarloonedlg.h"
#include "ui/cpropatydlg.h"
#include "ui/cserverdlg.h"
#include "ui_fixture.h"

namespace {

// Hiragana, katakana, CJK ideographs, CJK punctuation and the full- and half-width forms: what
// an English text must not hold.
bool hasJapanese(const QString& text) {
  for (QChar c : text) {
    ushort u = c.unicode();
    // For example あ (U+3042) falls in the first range and ｷ (U+FF77) in the last, while the Ⅱ of
    // the window title (U+2161) is in none of them and passes as English.
    if ((u >= 0x3000 && u <= 0x30ff) || (u >= 0x4e00 && u <= 0x9fff) ||
        (u >= 0xff00 && u <= 0xffef))
      return true;
  }
  return false;
}

// Every text a person can meet in a window: its title, the controls' texts and tooltips, the
// names and descriptions assistive technology reads.
std::vector<QString> textsOf(QWidget& window) {
  std::vector<QString> texts{window.windowTitle(), window.toolTip()};
  QList<QWidget*> widgets = window.findChildren<QWidget*>();
  // findChildren gives descendants and not the window itself, whose accessible name and
  // description count too.
  widgets.prepend(&window);
  for (QWidget* w : widgets) {
    texts.push_back(w->toolTip());
    texts.push_back(w->accessibleName());
    texts.push_back(w->accessibleDescription());
    if (auto* label = qobject_cast<QLabel*>(w)) texts.push_back(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts.push_back(button->text());
    if (auto* group = qobject_cast<QGroupBox*>(w)) texts.push_back(group->title());
  }
  // Actions are not widgets, so the loop above does not meet them; the menu texts have to be
  // fetched separately.
  for (QAction* action : window.findChildren<QAction*>()) texts.push_back(action->text());
  return texts;
}

// Returns the offending texts rather than a yes or no, so that a failed comparison with an empty
// list prints which ones are still Japanese.
std::vector<std::string> japaneseIn(QWidget& window) {
  std::vector<std::string> found;
  for (const QString& text : textsOf(window))
    if (hasJapanese(text)) found.push_back(text.toStdString());
  return found;
}

// The mnemonic letter of a text ('\0' when it has none, '?' when it has more than one).
QChar mnemonicOf(const QString& text) {
  // A default QChar is the null character, which doubles as "none found yet".
  QChar letter;
  // Stops one short of the end, so text[i + 1] is always valid and a lone ampersand at the end
  // marks nothing.
  for (int i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) continue;
    // Qt shows a doubled ampersand as a plain one. Both are skipped, the second here and the first
    // by the loop: "Save && &Quit" gives 'q', not '&'.
    if (text[i + 1] == QLatin1Char('&')) {
      ++i;
      continue;
    }
    // A second marked letter makes the text ambiguous; "&A&b" gives '?', which the callers treat
    // as a fault.
    if (!letter.isNull()) return QLatin1Char('?');
    // Lower case, because Alt+O does not tell &O from &o; two such buttons must count as sharing.
    letter = text[i + 1].toLower();
  }
  return letter;
}

// Buttons without a mnemonic, and mnemonics that two buttons of the window share.
std::vector<std::string> mnemonicFaults(QWidget& window) {
  std::vector<std::string> faults;
  // Maps each letter to the text of the first button that has it, so that a clash can name both
  // sides.
  std::map<QChar, QString> taken;
  for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
    // isVisibleTo asks whether the button would show if the window did, so dialogs that have not
    // been shown can be checked too. Hidden buttons and those without a text have nothing to
    // underline.
    if (!button->isVisibleTo(&window) || button->text().isEmpty()) continue;
    QChar letter = mnemonicOf(button->text());
    if (letter.isNull() || letter == QLatin1Char('?') || !letter.isLetterOrNumber()) {
      faults.push_back("no mnemonic of its own: " + button->text().toStdString());
    } else if (taken.count(letter)) {
      faults.push_back(button->text().toStdString() + " shares its mnemonic with " +
                       taken[letter].toStdString());
    } else {
      // The first button keeps the letter, and every later one with the same letter is reported
      // against it.
      taken[letter] = button->text();
    }
  }
  return faults;
}

// Builds the main window with two contacts and an automatic connection to "al", a name that
// neither contact has, so that warnings and messages have something to speak of.
class LanguageTest : public UiTest {
 protected:
  void TearDown() override {
    window_.reset();
    UiTest::TearDown();
  }
  void openWindow(int mode) {
    std::ofstream(folder_.path("PontraForCVS.ini"))
        << "[SYSTEM]\nAPPMODE=" << mode << "\nSOUNDMODE=0\n[CLIENT]\nAUTOCONNECTUSER=al\n";
    CMarloOneDlg::Options options;
    options.makeEngine = [this]() {
      auto engine = std::make_unique<FakeEngine>();
      // The contacts differ in their last argument, so that opening the gate meets more than one
      // kind of contact.
      engine->addContact("alice", 2, 1);
      engine->addContact("bob", 2, 0);
      engine_ = engine.get();
      return engine;
    };
    options.startEngine = false;
    window_ = std::make_unique<CMarloOneDlg>(options);
    window_->OnInitDialog();
    window_->show();
  }
  // The status line after the six refreshes a message lasts.
  QString stateText() {
    // Seven refreshes, one more than a message lasts, so what is read back is the standing state
    // and not the message left by the step before.
    for (int i = 0; i < 7; ++i) window_->panel()->onTimer1();
    return window_->panel()->statusText();
  }

  std::unique_ptr<CMarloOneDlg> window_;
  FakeEngine* engine_ = nullptr;
};

TEST_F(LanguageTest, EveryTextOfEveryWindowIsEnglishUnderEnglish) {
  // Stands before the first openWindow, so that texts set while a window is being built are
  // already looked up in English.
  LanguageScope english("en");
  ASSERT_TRUE(english.loaded());
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode == 1 ? "client" : "server");
    openWindow(mode);
    CGateDlg* panel = window_->panel();
    // Every state of the link and of the gate, and every message of the panel.
    for (int attach : {0, 2, 3, 1}) {
      engine_->attachStatus = attach;
      window_->notifyAttachStatusChange();
      panel->onTimer2();
      stateText();
      EXPECT_EQ(japaneseIn(*window_), std::vector<std::string>{}) << "attach " << attach;
    }
    std::vector<std::string> messages;
    // One refresh puts the newest message on the status line. It has to be called straight after
    // each step, or the next message would take its place.
    auto collect = [&]() {
      panel->onTimer1();
      if (hasJapanese(panel->statusText())) messages.push_back(panel->statusText().toStdString());
    };
    panel->openGate();  // alice is connectable
    collect();
    engine_->selected = 1;
    panel->openGate();
    collect();
    panel->closeGate();
    collect();
    panel->OnBconnect();
    collect();
    engine_->anyStream = 1;
    // The gate now counts as open, so the select button below draws the answer given while a
    // stream is up.
    window_->notifyStreamChange();
    panel->OnBselect();
    collect();
    window_->notifyTransferRate(0, 1500, 300);
    // Called for its refreshes alone: they bring the state with the transfer figures onto the line
    // before the window is searched.
    stateText();
    EXPECT_EQ(japaneseIn(*window_), std::vector<std::string>{}) << "gate open";
    // Kept, then shut by itself: it waits to open again.
    engine_->selected = 0;
    panel->openGate();
    // These calls go through the engine itself and not the window, so that its gate keeper sees
    // them: first the stream that is still up, then its end without a closeGate. That is what
    // leaves it waiting to reopen.
    engine_->notifyStreamChange();
    engine_->anyStream = 0;
    engine_->notifyStreamChange();
    ASSERT_EQ(engine_->gateKeeper().isReopening(), 1);
    panel->onTimer2();
    EXPECT_EQ(stateText(), "Gate is closed (waiting to reopen)");
    EXPECT_EQ(japaneseIn(*window_), std::vector<std::string>{}) << "gate waiting";
    panel->closeGate();
    // Automatic connection with a name that is no contact's, then with alice's: the select button
    // and the third timer each meet their own case.
    window_->settings().setAutoConnect(1);
    panel->OnBselect();
    collect();
    window_->settings().setAutoConnectUser("alice");
    panel->onTimer3();
    collect();
    EXPECT_EQ(messages, std::vector<std::string>{});

    // The dialog below works on the window's own settings through a pointer, so the name goes back
    // to "al"; with "alice" left in place there would be nothing to warn about.
    window_->settings().setAutoConnectUser("al");
    CPropatyDlg propaty;
    propaty.setSettings(&window_->settings());
    propaty.setEngine(engine_);
    propaty.OnInitDialog();
    // "al" is no contact's name: the client side warns.
    EXPECT_EQ(propaty.warningText().isEmpty(), mode == 0);
    EXPECT_EQ(japaneseIn(propaty), std::vector<std::string>{});
  }
  CEntriesDlg entries;
  // The window of the last pass, in server mode, is still there and lends its settings.
  entries.setSettings(&window_->settings());
  entries.OnInitDialog();
  EXPECT_EQ(japaneseIn(entries), std::vector<std::string>{});
  CAppModeDlg appMode;
  EXPECT_EQ(japaneseIn(appMode), std::vector<std::string>{});
  CAboutDlg about;
  about.OnInitDialog();
  EXPECT_EQ(japaneseIn(about), std::vector<std::string>{});
  EXPECT_EQ(about.windowTitle(), "About PontraForCVS");
}

// The message boxes the windows show, each in English.
TEST_F(LanguageTest, MessageBoxesAreEnglishUnderEnglish) {
  LanguageScope english("en");
  openWindow(1);
  engine_->anyStream = 1;
  window_->OnSysCommand(CMarloOneDlg::kModeCommand);
  // Cleared so that the next box comes from the local connection alone.
  engine_->anyStream = 0;
  engine_->tcpConnected = 1;
  // The answer No keeps the window open, and the dialog below goes on using its settings and
  // engine.
  boxAnswer_ = QMessageBox::No;
  window_->close();
  CPropatyDlg propaty;
  propaty.setSettings(&window_->settings());
  propaty.setEngine(engine_);
  propaty.OnInitDialog();
  propaty.autoConnectCheck()->setChecked(true);
  // The automatic connection is switched on but names nobody, which OnOK answers with a box.
  propaty.contactCombo()->setEditText("");
  propaty.OnOK();
  // One box from each of the three steps, in the order of the steps; ASSERT, because the lines
  // below index into the list.
  ASSERT_EQ(boxes_.size(), 3u);
  EXPECT_EQ(boxes_[0].text, "The mode cannot be changed while connected.");
  EXPECT_EQ(boxes_[1].text, "A connection is open. Quit anyway?");
  EXPECT_EQ(boxes_[2].text, "No contact is set for the automatic connection.");
}

TEST_F(LanguageTest, JapaneseShowsTheSourcesTexts) {
  LanguageScope japanese("ja");
  ASSERT_TRUE(japanese.loaded());
  openWindow(1);
  CGateDlg* panel = window_->panel();
  EXPECT_EQ(window_->windowTitle(), "PontraForCVS Ⅱ - Client");
  QList<QAction*> entries = window_->systemMenuActions();
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0]->text(), "動作モード(Server/Client)の選択(&M)...");
  EXPECT_EQ(entries[1]->text(), "トンネル設定(&T)...");
  EXPECT_EQ(entries[2]->text(), "MarloForCVS Ⅱ のﾊﾞｰｼﾞｮﾝ情報(&A)...");
  EXPECT_EQ(panel->controlText(CGateDlg::kOpenButton), "open");
  EXPECT_EQ(panel->controlText(CGateDlg::kSelectButton), "select");
  EXPECT_EQ(panel->statusBar().propatyButton()->text(), "propaty");
  EXPECT_EQ(panel->statusBar().modeText(), "Client [2401]");
  // stateText and not statusText, so that a message from the start of the window cannot hide the
  // state.
  EXPECT_EQ(stateText(), "Gateは閉じています");
  engine_->attachStatus = 3;
  window_->notifyAttachStatusChange();
  EXPECT_EQ(stateText(), "通信ドライバと切断中");
  panel->closeGate();
  // A single refresh here: the seven of stateText would outlast the message that is being looked
  // for.
  panel->onTimer1();
  EXPECT_EQ(panel->statusText(), "aliceへのSKYPE STREAM切断操作を行いました");

  CPropatyDlg propaty;
  EXPECT_EQ(propaty.windowTitle(), "プロパティ設定");
  EXPECT_EQ(propaty.soundCheck()->text(), "サウンドを鳴らす");
  EXPECT_EQ(propaty.allowContactsCheck()->text(), "コンタクトリストの登録ユーザからの接続を許す");
  EXPECT_EQ(propaty.autoConnectCheck()->text(), "Enable");
  EXPECT_EQ(propaty.okButton()->text(), "OK");
  CAppModeDlg appMode;
  EXPECT_EQ(appMode.windowTitle(), "動作選択");
  EXPECT_EQ(appMode.serverButton()->text(), "Server");
  EXPECT_EQ(appMode.clientButton()->text(), "Client");
  CAboutDlg about;
  EXPECT_EQ(about.windowTitle(), "PontraForCVSのﾊﾞｰｼﾞｮﾝ情報");
  std::vector<std::string> labels;
  for (QLabel* label : about.findChildren<QLabel*>()) labels.push_back(label->text().toStdString());
  // Looks for the licence line anywhere among the labels, so that moving it inside the dialog does
  // not break the test.
  EXPECT_NE(std::find(labels.begin(), labels.end(), "ライセンス: GPL-3.0-or-later"), labels.end());
}

TEST_F(LanguageTest, ButtonsAndCheckBoxesHaveEnglishMnemonicsOfTheirOwn) {
  LanguageScope english("en");
  for (int mode : {1, 0}) {
    openWindow(mode);
    EXPECT_EQ(mnemonicFaults(*window_), std::vector<std::string>{}) << "main window " << mode;
    // A menu is its own mnemonic scope: its letters must differ from one another but may repeat
    // those of the buttons.
    std::set<QChar> menu;
    for (QAction* action : window_->systemMenuActions()) {
      QChar letter = mnemonicOf(action->text());
      EXPECT_TRUE(letter.isLetter()) << action->text().toStdString();
      // insert gives false in second when the letter is there already, which is how a clash
      // between two entries fails.
      EXPECT_TRUE(menu.insert(letter).second) << action->text().toStdString();
    }
    CPropatyDlg propaty;
    propaty.setSettings(&window_->settings());
    propaty.setEngine(engine_);
    propaty.OnInitDialog();
    EXPECT_EQ(mnemonicFaults(propaty), std::vector<std::string>{}) << "property dialog";
  }
  CEntriesDlg entries;
  entries.setSettings(&window_->settings());
  entries.OnInitDialog();
  EXPECT_EQ(mnemonicFaults(entries), std::vector<std::string>{});
  CAppModeDlg appMode;
  EXPECT_EQ(mnemonicFaults(appMode), std::vector<std::string>{});
  CAboutDlg about;
  EXPECT_EQ(mnemonicFaults(about), std::vector<std::string>{});
  // Checks one button by its exact text, to show that the letter comes from the translation and
  // that the source's plain "open" has been replaced.
  EXPECT_EQ(window_->panel()->controlText(CGateDlg::kOpenButton), "&Open");
}

// The real box, answered from the event loop once it is open.
TEST_F(LanguageTest, TheQuitQuestionsAnswersAreInTheLanguageOfTheQuestion) {
  for (const char* language : {"ja", "en"}) {
    SCOPED_TRACE(language);
    // Made inside the loop, so each language ends with its pass and the next one does not start on
    // top of it.
    LanguageScope texts(language);
    openWindow(1);
    engine_->tcpConnected = 1;
    // An empty handler lets the real QMessageBox run in place of the recording one, whose
    // boxAnswer_ therefore has no effect here.
    ui::setMessageBoxHandler({});
    QString question, yes, no;
    // Has to be queued before close(), which does not return while the box is open; the timer
    // fires inside the box's own event loop.
    QTimer::singleShot(0, [&]() {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      // The texts are copied out before the click, because the box is over once it has been
      // answered.
      question = box->text();
      if (QAbstractButton* b = box->button(QMessageBox::Yes)) yes = b->text();
      if (QAbstractButton* b = box->button(QMessageBox::No)) no = b->text();
      box->button(QMessageBox::No)->click();
    });
    // False because the click was on No, which also keeps the window for the next lines.
    EXPECT_FALSE(window_->close());
    if (std::string(language) == "ja") {
      EXPECT_EQ(question, "接続中ですが終了しますか？");
      EXPECT_EQ(yes, "はい(&Y)");
      EXPECT_EQ(no, "いいえ(&N)");
    } else {
      EXPECT_EQ(question, "A connection is open. Quit anyway?");
      EXPECT_EQ(yes, "&Yes");
      EXPECT_EQ(no, "&No");
    }
    // The window goes while its language is still installed, before the scope object at the top of
    // the pass.
    window_.reset();
  }
}

// A refusal is not a disconnection: the English state text and the LED's state say refused.
TEST_F(LanguageTest, ARefusedAttachSaysRefused) {
  LanguageScope english("en");
  openWindow(1);
  engine_->attachStatus = 3;
  window_->notifyAttachStatusChange();
  EXPECT_EQ(stateText(), "Refused by the messenger");
  // The LED shows its state by colour; the description is the same state in words for those who
  // cannot see it, so it must follow each change.
  EXPECT_EQ(window_->panel()->statusBar().led().accessibleDescription(), "refused");
  engine_->attachStatus = 0;
  window_->notifyAttachStatusChange();
  EXPECT_EQ(stateText(), "Not attached to the messenger");
  EXPECT_EQ(window_->panel()->statusBar().led().accessibleDescription(), "not attached");
}

TEST(WindowLanguage, JapaneseOnlyWithAFontThatHasJapaneseLetters) {
  // Japanese needs both the locale and the font: of the four combinations one gives "ja". Without
  // the letters English is chosen, which any font can show.
  EXPECT_EQ(ui::windowLanguage("ja", true), "ja");
  EXPECT_EQ(ui::windowLanguage("ja", false), "en");
  EXPECT_EQ(ui::windowLanguage("en", true), "en");
  EXPECT_EQ(ui::windowLanguage("en", false), "en");
  // The folder is found relative to the program's own: bin is swapped for its neighbour share, so
  // /usr/bin leads to /usr/share/pontra/translations.
  EXPECT_EQ(ui::translationsFolder("/usr/bin"), "/usr/share/pontra/translations");
}

TEST(WindowLanguage, AMissingTranslationLeavesTheSourcesTexts) {
  // A result of 0 means that nothing was loaded. The language then reads "ja" although "en" was
  // asked for, because the texts in the sources are the Japanese ones.
  EXPECT_EQ(ui::installTranslations("en", "/nonexistent"), 0);
  EXPECT_EQ(ui::currentLanguage(), "ja");
  // With no translator that knows the text, Qt hands the source text back unchanged.
  EXPECT_EQ(QCoreApplication::translate("CGateDlg", "open"), "open");
  // Translations belong to the whole application, so they are taken down here and do not reach the
  // next test.
  ui::removeTranslations();
}

}  // namespace
