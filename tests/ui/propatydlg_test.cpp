/*
 * Drives the property dialog against a fake engine and a settings object that records its setter
 * calls, then checks the widgets, the stored values and the text of the settings file. A test
 * fills the settings and the engine's contact list first and opens the dialog after that, because
 * OnInitDialog carries both into the widgets. Edits then go to the widgets, and OK carries them
 * back through the setters and into the file. The typing tests also show and activate the window,
 * since their key presses go to whichever widget has the focus.
 */
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <sstream>

#include "ui/ccontactcombo.h"
#include "ui/cpropatydlg.h"
#include "ui_fixture.h"

namespace {

// Records the order in which the dialog stores its values.
class RecordingSettings : public CPropaty {
 public:
  // Each override logs its name and then passes the value on to CPropaty, so the getters and the
  // saved file still see it. setAppMode is not overridden, so a test can choose the mode without
  // adding to the log.
  void setSoundMode(int value) override {
    calls.push_back("setSoundMode");
    CPropaty::setSoundMode(value);
  }
  void setEnableUser(int value) override {
    calls.push_back("setEnableUser");
    CPropaty::setEnableUser(value);
  }
  void setAutoConnect(int value) override {
    calls.push_back("setAutoConnect");
    CPropaty::setAutoConnect(value);
  }
  void setAutoConnectUser(const char* user) override {
    calls.push_back("setAutoConnectUser");
    CPropaty::setAutoConnectUser(user);
  }
  // Setter calls a test makes while preparing land here too, so a test that compares the list
  // clears it first.
  std::vector<std::string> calls;
};

// A file that cannot be opened gives an empty string, so a missing settings file fails a search
// for its text instead of throwing.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PropatyDlgTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    engine_ = makeEngine();
    recording_ = std::make_unique<RecordingSettings>();
  }
  // The dialogs are locals of the test bodies, so they are gone before this drops the objects
  // whose raw pointers open() gave them.
  void TearDown() override {
    engine_.reset();
    recording_.reset();
    UiTest::TearDown();
  }
  // A dialog initialised over the recording settings.
  std::unique_ptr<CPropatyDlg> open() {
    auto dialog = std::make_unique<CPropatyDlg>();
    // Both pointers must be set before OnInitDialog, which fills the widgets from them; without
    // them the widgets keep their template state. The fixture stays the owner of both objects.
    dialog->setSettings(recording_.get());
    dialog->setEngine(engine_.get());
    dialog->OnInitDialog();
    return dialog;
  }
  // A CPropaty made by a test saves to this same path, which lets the tests compare what was
  // written.
  std::string settingsFile() const { return folder_.path("PontraForCVS.ini"); }

  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<RecordingSettings> recording_;
};

// OnInitDialog is not called here, so the texts have to be in place once the constructor returns.
TEST_F(PropatyDlgTest, TemplateTexts) {
  CPropatyDlg dialog;
  EXPECT_EQ(dialog.windowTitle(), "プロパティ設定");
  EXPECT_EQ(dialog.soundCheck()->text(), "サウンドを鳴らす");
  EXPECT_EQ(dialog.allowContactsCheck()->text(), "コンタクトリストの登録ユーザからの接続を許す");
  EXPECT_EQ(dialog.autoConnectCheck()->text(), "Enable");
}

// Mode 0 is the server. The disabled widgets are still filled from the settings, and OK must write
// 1 and zed back rather than defaults.
TEST_F(PropatyDlgTest, ServerModeDisablesAutoConnectButKeepsItsValues) {
  recording_->setAppMode(0);
  recording_->setAutoConnect(1);
  recording_->setAutoConnectUser("zed");
  recording_->setEnableUser(1);
  recording_->setSoundMode(0);
  auto dialog = open();
  EXPECT_FALSE(dialog->autoConnectCheck()->isEnabled());
  EXPECT_FALSE(dialog->contactCombo()->isEnabled());
  EXPECT_TRUE(dialog->allowContactsCheck()->isEnabled());
  EXPECT_TRUE(dialog->autoConnectCheck()->isChecked());
  EXPECT_TRUE(dialog->allowContactsCheck()->isChecked());
  EXPECT_FALSE(dialog->soundCheck()->isChecked());
  EXPECT_EQ(dialog->contactCombo()->currentText(), "zed");

  dialog->OnOK();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(recording_->getAutoConnect(), 1);
  EXPECT_EQ(recording_->getAutoConnectUser(), "zed");
}

// The reverse of the server case: mode 1 greys the contact-list switch, yet its value 1 must reach
// both the settings and the file.
TEST_F(PropatyDlgTest, ClientModeDisablesTheContactListSwitchAndWritesItBack) {
  recording_->setAppMode(1);
  recording_->setEnableUser(1);
  auto dialog = open();
  EXPECT_FALSE(dialog->allowContactsCheck()->isEnabled());
  EXPECT_TRUE(dialog->autoConnectCheck()->isEnabled());
  EXPECT_TRUE(dialog->contactCombo()->isEnabled());
  dialog->OnOK();
  EXPECT_EQ(recording_->getEnableUser(), 1);
  EXPECT_NE(readText(settingsFile()).find("ENABLEUSER=1"), std::string::npos);
}

TEST_F(PropatyDlgTest, OkStoresInOrderThenSaves) {
  recording_->setAppMode(1);
  engine_->addContact("alice", 2, 1);
  engine_->addContact("bob", 2, 1);
  recording_->calls.clear();
  auto dialog = open();
  EXPECT_TRUE(recording_->calls.empty());  // nothing is written before OK
  dialog->soundCheck()->setChecked(false);
  dialog->autoConnectCheck()->setChecked(true);
  // Items follow the order in which the contacts were added, so index 1 is bob.
  dialog->contactCombo()->setCurrentIndex(1);
  dialog->OnOK();
  // Comparing the whole vector also catches a setter that is called twice or one that is left out.
  EXPECT_EQ(recording_->calls, (std::vector<std::string>{"setSoundMode", "setEnableUser",
                                                         "setAutoConnect", "setAutoConnectUser"}));
  EXPECT_EQ(recording_->getSoundMode(), 0);
  EXPECT_EQ(recording_->getAutoConnect(), 1);
  EXPECT_EQ(recording_->getAutoConnectUser(), "bob");
  std::string file = readText(settingsFile());
  EXPECT_NE(file.find("SOUNDMODE=0"), std::string::npos) << file;
  // The equals sign matters: without it the search would also match the AUTOCONNECTUSER line.
  EXPECT_NE(file.find("AUTOCONNECT=1"), std::string::npos) << file;
  EXPECT_NE(file.find("AUTOCONNECTUSER=bob"), std::string::npos) << file;
}

TEST_F(PropatyDlgTest, EnableWithoutNameIsRefusedAndTheDialogStays) {
  recording_->setAppMode(1);
  auto dialog = open();
  // Cleared after opening, so the list holds only what OnOK itself calls.
  recording_->calls.clear();
  dialog->autoConnectCheck()->setChecked(true);
  dialog->contactCombo()->setEditText("");
  dialog->OnOK();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "自動接続先のユーザIDが設定されていません。");
  EXPECT_EQ(boxes_[0].buttons, QMessageBox::Ok);
  EXPECT_NE(dialog->result(), QDialog::Accepted);
  // The refusal comes before the first setter, so no half of the edit is stored and no file is
  // created.
  EXPECT_TRUE(recording_->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(settingsFile()));
  // The values are still there; clearing Enable lets OK store the empty name.
  EXPECT_TRUE(dialog->autoConnectCheck()->isChecked());
  // The same dialog goes on being used, so the refused OK must leave it in working order. An empty
  // name is only refused while the check is on.
  dialog->autoConnectCheck()->setChecked(false);
  dialog->OnOK();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(recording_->getAutoConnect(), 0);
  EXPECT_EQ(recording_->getAutoConnectUser(), "");
  EXPECT_TRUE(std::filesystem::exists(settingsFile()));
}

TEST_F(PropatyDlgTest, ComboListsContactsInListOrderAndShowsTheStoredNameAsItIs) {
  recording_->setAppMode(1);
  // Ignoring case, ABC is the beginning of abcd, so a lookup by prefix would wrongly select index
  // 1.
  recording_->setAutoConnectUser("ABC");
  engine_->addContact("xyz", 2, 1);
  engine_->addContact("abcd", 1, 0);
  engine_->addContact("aaa", 2, 1);
  auto dialog = open();
  QComboBox* combo = dialog->contactCombo();
  ASSERT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->itemText(0), "xyz");
  EXPECT_EQ(combo->itemText(1), "abcd");
  EXPECT_EQ(combo->itemText(2), "aaa");
  // Not abcd, which merely begins with it: the name stays what was stored.
  EXPECT_EQ(combo->currentIndex(), -1);
  EXPECT_EQ(combo->currentText(), "ABC");
  dialog->OnOK();
  EXPECT_EQ(recording_->getAutoConnectUser(), "ABC");
}

// Opening the dialog and pressing OK without an edit writes back every value as it was, and
// the settings file does not change.
struct StoredCase {
  // Becomes the last part of the generated test's name, so it must be unique in the table and made
  // of letters, digits and underscores.
  const char* name;
  // Added to the engine in this order, which is what index counts in.
  std::vector<const char*> contacts;
  const char* stored;
  int index;    // the item selected, -1 for none
  bool warned;  // the name is no contact's
};

// Only the parameter interface is mixed in, because PropatyDlgTest already brings the test base
// class.
class PropatyDlgStored : public PropatyDlgTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(PropatyDlgStored, OkWithoutAnEditChangesNoSetting) {
  const StoredCase& c = GetParam();
  {
    // The file as the program writes it.
    CPropaty written;
    written.setAppMode(1);
    written.setSoundMode(1);
    written.setEnableUser(1);
    written.setAutoConnect(1);
    written.setAutoConnectUser(c.stored);
    ASSERT_EQ(written.save(), 1);
  }
  // Loading after the save makes the dialog start from what the file holds, not from values set in
  // memory.
  recording_->load();
  std::string before = readText(settingsFile());
  // Guards the comparison at the end: an unreadable file would give empty text both times and pass
  // as unchanged.
  ASSERT_NE(before.find(std::string("AUTOCONNECTUSER=") + c.stored), std::string::npos);
  for (const char* name : c.contacts) engine_->addContact(name, 2, 1);
  auto dialog = open();
  EXPECT_EQ(dialog->contactCombo()->currentIndex(), c.index);
  EXPECT_EQ(dialog->contactCombo()->currentText().toStdString(), c.stored);
  EXPECT_EQ(!dialog->warningText().isEmpty(), c.warned) << dialog->warningText().toStdString();
  dialog->OnOK();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(recording_->getAutoConnectUser(), c.stored);
  EXPECT_EQ(recording_->getSoundMode(), 1);
  EXPECT_EQ(recording_->getEnableUser(), 1);
  EXPECT_EQ(recording_->getAutoConnect(), 1);
  EXPECT_EQ(readText(settingsFile()), before);
}

// The rows tell an exact match from a looser one. With bobby listed before bob, the stored bob
// must select index 1, not the longer name at 0. ALICE against alice must select nothing and warn,
// and BO must stay BO although all three contacts begin with it when case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, PropatyDlgStored,
    ::testing::Values(
        StoredCase{"ExactContactBeforeALongerOne", {"bob", "bobby"}, "bob", 0, false},
        StoredCase{"ExactContactAfterALongerOne", {"bobby", "bob"}, "bob", 1, false},
        StoredCase{"PrefixOfTwoContactsStaysAPrefix", {"bob", "BOb2", "bobby"}, "BO", -1, true},
        StoredCase{"OneLetterIsNotTheSecondContact", {"alice", "anna"}, "a", -1, true},
        StoredCase{"OtherCaseIsNotTheContact", {"alice", "xyz"}, "ALICE", -1, true},
        StoredCase{"NoContactOfThatName", {"alice", "xyz"}, "zed", -1, true},
        StoredCase{"MixedCaseContact", {"bob", "BOb2", "bobby"}, "BOb2", 1, false}),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

TEST_F(PropatyDlgTest, TheWarningLineNamesTheNameThatIsNoContacts) {
  recording_->setAppMode(1);
  recording_->setAutoConnectUser("BO");
  for (const char* name : {"bob", "BOb2", "bobby"}) engine_->addContact(name, 2, 1);
  auto dialog = open();
  EXPECT_EQ(dialog->warningText(), "「BO」はコンタクトリストにありません");
  EXPECT_EQ(dialog->warningLine()->text(), dialog->warningText());
  EXPECT_TRUE(dialog->contactCombo()->accessibleDescription().endsWith(dialog->warningText()));
  // A contact's name ends the warning; the server side, which connects to nobody, has none.
  dialog->contactCombo()->setEditText("bobby");
  EXPECT_EQ(dialog->warningText(), "");
  EXPECT_EQ(dialog->warningLine()->text(), "");
  recording_->setAppMode(0);
  // The first dialog never pressed OK, so the stored name is still BO; the missing warning is due
  // to the mode alone.
  auto server = open();
  EXPECT_EQ(server->warningText(), "");
}

TEST_F(PropatyDlgTest, EmptyContactListShowsTheStoredName) {
  recording_->setAppMode(1);
  recording_->setAutoConnectUser("far-away");
  auto dialog = open();
  // With no contacts the stored name itself becomes the only item and is selected, whereas beside
  // other contacts an unknown name gives index -1.
  ASSERT_EQ(dialog->contactCombo()->count(), 1);
  EXPECT_EQ(dialog->contactCombo()->currentIndex(), 0);
  EXPECT_EQ(dialog->contactCombo()->currentText(), "far-away");
}

TEST_F(PropatyDlgTest, TypedNameOutsideTheListIsStoredAsTyped) {
  recording_->setAppMode(1);
  engine_->addContact("alice", 2, 1);
  auto dialog = open();
  dialog->autoConnectCheck()->setChecked(true);
  // OK refuses only an empty name; one that is no contact's passes even with the check on.
  dialog->contactCombo()->setEditText("Not Yet A Contact");
  dialog->OnOK();
  EXPECT_EQ(recording_->getAutoConnectUser(), "Not Yet A Contact");
}

// The contact box as a person uses it: keys into the box, Enter, a click on OK.
class PropatyDlgTyping : public PropatyDlgTest {
 protected:
  std::unique_ptr<CPropatyDlg> openShown() {
    recording_->setAppMode(1);
    recording_->setAutoConnectUser("");
    // The engine outlives each pass of a test's loop, so without this the contacts would pile up
    // from case to case.
    engine_->contactList.clear();
    for (const char* name : {"alice", "bob", "carol"}) engine_->addContact(name, 2, 1);
    auto dialog = open();
    dialog->show();
    dialog->activateWindow();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns the dialog.
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    QLineEdit* edit = dialog->contactCombo()->lineEdit();
    edit->setFocus();
    edit->clear();
    return dialog;
  }
};

TEST_F(PropatyDlgTyping, StoresExactlyWhatWasTypedOrAccepted) {
  struct Case {
    const char* typed;
    int enters;
    bool acceptedByKeys;  // else OK is clicked after the keys
    const char* stored;
  };
  for (Case c : {
           Case{"BO", 0, false, "BO"},  // a completion that was never accepted adds nothing
           Case{"ca", 0, false, "ca"},
           Case{"ca", 1, false, "carol"},  // Enter accepted the completion, OK was not pressed
           Case{"ca", 2, true, "carol"},   // the second Enter presses OK
           Case{"BO", 2, true, "bob"},     // an accepted completion is the contact as listed
           Case{"BOB", 1, true, "BOB"},    // nothing left to complete: Enter is OK, case kept
           Case{"Carol", 1, true, "Carol"},
           Case{"dave", 1, true, "dave"},
       }) {
    SCOPED_TRACE(std::string(c.typed) + " enters " + std::to_string(c.enters));
    auto dialog = openShown();
    QTest::keyClicks(QApplication::focusWidget(), QString::fromUtf8(c.typed));
    for (int i = 0; i < c.enters; ++i) {
      // Checked before each Enter, so an OK that comes too early is caught. For ca with two
      // Enters, the dialog must still be open after the first, which only takes the completion
      // carol.
      EXPECT_NE(dialog->result(), QDialog::Accepted) << "OK pressed before Enter " << i + 1;
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }
    EXPECT_EQ(dialog->result() == QDialog::Accepted, c.acceptedByKeys);
    if (!c.acceptedByKeys) QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    ASSERT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(recording_->getAutoConnectUser(), c.stored);
  }
}

TEST_F(PropatyDlgTyping, ChoosingFromTheListStoresTheContact) {
  auto dialog = openShown();
  QTest::keyClicks(QApplication::focusWidget(), "x");
  // Item 2 is carol; choosing it must replace the typed x, which would otherwise be stored.
  dialog->contactCombo()->setCurrentIndex(2);
  QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
  EXPECT_EQ(recording_->getAutoConnectUser(), "carol");
}

// A name typed whole is the person's choice, even where a longer contact begins with it.
TEST_F(PropatyDlgTyping, ANameTypedWholeIsNotCompletedFurther) {
  struct Case {
    const char* typed;
    int enters;  // the last one presses OK
    const char* shown;
    const char* stored;
  };
  for (Case c : {
           Case{"bob", 1, "bob", "bob"},       // not bob2 (BOb2 completed), not BOb2
           Case{"BOB", 1, "BOB", "BOB"},       // a contact in another case is not completed
           Case{"bobb", 2, "bobby", "bobby"},  // a longer name still completes
           Case{"BOb", 1, "BOb", "BOb"},
       }) {
    SCOPED_TRACE(c.typed);
    recording_->setAppMode(1);
    recording_->setAutoConnectUser("");
    engine_->contactList.clear();
    // Ignoring case, bob begins all three names while bobb begins only bobby, which is why only
    // that case needs a second Enter.
    for (const char* name : {"bob", "BOb2", "bobby"}) engine_->addContact(name, 2, 1);
    auto dialog = open();
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    QLineEdit* edit = dialog->contactCombo()->lineEdit();
    edit->setFocus();
    QTest::keyClicks(QApplication::focusWidget(), QString::fromUtf8(c.typed));
    // With a single Enter there is no completion to accept, so the text must already be final
    // before the key. For bobb it is only compared after both Enters.
    if (c.enters == 1) {
      EXPECT_EQ(edit->text().toStdString(), c.shown);
    }
    for (int i = 0; i < c.enters; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(edit->text().toStdString(), c.shown);
    ASSERT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(recording_->getAutoConnectUser(), c.stored);
  }
}

TEST_F(PropatyDlgTest, WithoutPointersTheTemplateStateStays) {
  // Set on an object the dialog is never given, so the unchecked box shows that the value came
  // from nowhere else.
  recording_->setSoundMode(1);
  CPropatyDlg dialog;
  dialog.OnInitDialog();
  EXPECT_FALSE(dialog.soundCheck()->isChecked());
  EXPECT_TRUE(dialog.allowContactsCheck()->isEnabled());
  EXPECT_TRUE(dialog.autoConnectCheck()->isEnabled());
}

// The values hold for this run; the box says that the file could not take them.
TEST_F(PropatyDlgTest, ASaveThatFailsIsSaidAndTheFileStaysAsItWas) {
  { std::ofstream(settingsFile()) << "[SYSTEM]\nSOUNDMODE=1\n"; }
  // Mode 0400 leaves the file readable, so the load below works while the save is refused. The
  // stream above was a temporary and has already written and closed the file.
  ASSERT_EQ(::chmod(settingsFile().c_str(), 0400), 0);
  recording_->load();
  auto dialog = open();
  dialog->soundCheck()->setChecked(false);
  dialog->OnOK();
  // A failed save does not keep the dialog open: the new value 0 stays in memory while the file
  // keeps SOUNDMODE=1.
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text,
            "設定を保存できませんでした。\n" + settingsFile() +
                " is not replaced: it is read-only\n変更はこの実行の間だけ有効です。");
  EXPECT_EQ(recording_->getSoundMode(), 0);
  EXPECT_EQ(readText(settingsFile()), "[SYSTEM]\nSOUNDMODE=1\n");
  EXPECT_EQ(trace_.countContaining("CPropaty: cannot save"), 1);
}

}  // namespace
