#include <QCheckBox>
#include <QComboBox>
#include <fstream>
#include <sstream>

#include "ui/cpropatydlg.h"
#include "ui_fixture.h"

namespace {

// Records the order in which the dialog stores its values.
class RecordingSettings : public CPropaty {
 public:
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
  std::vector<std::string> calls;
};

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
  void TearDown() override {
    engine_.reset();
    recording_.reset();
    UiTest::TearDown();
  }
  // A dialog initialised over the recording settings.
  std::unique_ptr<CPropatyDlg> open() {
    auto dialog = std::make_unique<CPropatyDlg>();
    dialog->setSettings(recording_.get());
    dialog->setEngine(engine_.get());
    dialog->OnInitDialog();
    return dialog;
  }
  std::string settingsFile() const { return folder_.path("PontraForCVS.ini"); }

  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<RecordingSettings> recording_;
};

TEST_F(PropatyDlgTest, TemplateTexts) {
  CPropatyDlg dialog;
  EXPECT_EQ(dialog.windowTitle(), "プロパティ設定");
  EXPECT_EQ(dialog.soundCheck()->text(), "サウンドを鳴らす");
  EXPECT_EQ(dialog.allowContactsCheck()->text(), "コンタクトリストの登録ユーザからの接続を許す");
  EXPECT_EQ(dialog.autoConnectCheck()->text(), "Enable");
}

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
  dialog->contactCombo()->setCurrentIndex(1);
  dialog->OnOK();
  EXPECT_EQ(recording_->calls, (std::vector<std::string>{"setSoundMode", "setEnableUser",
                                                         "setAutoConnect", "setAutoConnectUser"}));
  EXPECT_EQ(recording_->getSoundMode(), 0);
  EXPECT_EQ(recording_->getAutoConnect(), 1);
  EXPECT_EQ(recording_->getAutoConnectUser(), "bob");
  std::string file = readText(settingsFile());
  EXPECT_NE(file.find("SOUNDMODE=0"), std::string::npos) << file;
  EXPECT_NE(file.find("AUTOCONNECT=1"), std::string::npos) << file;
  EXPECT_NE(file.find("AUTOCONNECTUSER=bob"), std::string::npos) << file;
}

TEST_F(PropatyDlgTest, EnableWithoutNameIsRefusedAndTheDialogStays) {
  recording_->setAppMode(1);
  auto dialog = open();
  recording_->calls.clear();
  dialog->autoConnectCheck()->setChecked(true);
  dialog->contactCombo()->setEditText("");
  dialog->OnOK();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "自動接続先のユーザIDが設定されていません。");
  EXPECT_EQ(boxes_[0].buttons, QMessageBox::Ok);
  EXPECT_NE(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(recording_->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(settingsFile()));
  // The values are still there; clearing Enable lets OK store the empty name.
  EXPECT_TRUE(dialog->autoConnectCheck()->isChecked());
  dialog->autoConnectCheck()->setChecked(false);
  dialog->OnOK();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(recording_->getAutoConnect(), 0);
  EXPECT_EQ(recording_->getAutoConnectUser(), "");
  EXPECT_TRUE(std::filesystem::exists(settingsFile()));
}

TEST_F(PropatyDlgTest, ComboListsContactsInListOrderAndFindsByPrefix) {
  recording_->setAppMode(1);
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
  EXPECT_EQ(combo->currentIndex(), 1);
  dialog->OnOK();
  EXPECT_EQ(recording_->getAutoConnectUser(), "abcd");
}

TEST_F(PropatyDlgTest, EmptyContactListShowsTheStoredName) {
  recording_->setAppMode(1);
  recording_->setAutoConnectUser("far-away");
  auto dialog = open();
  ASSERT_EQ(dialog->contactCombo()->count(), 1);
  EXPECT_EQ(dialog->contactCombo()->currentIndex(), 0);
  EXPECT_EQ(dialog->contactCombo()->currentText(), "far-away");
}

TEST_F(PropatyDlgTest, TypedNameOutsideTheListIsStoredAsTyped) {
  recording_->setAppMode(1);
  engine_->addContact("alice", 2, 1);
  auto dialog = open();
  dialog->autoConnectCheck()->setChecked(true);
  dialog->contactCombo()->setEditText("Not Yet A Contact");
  dialog->OnOK();
  EXPECT_EQ(recording_->getAutoConnectUser(), "Not Yet A Contact");
}

TEST_F(PropatyDlgTest, WithoutPointersTheTemplateStateStays) {
  recording_->setSoundMode(1);
  CPropatyDlg dialog;
  dialog.OnInitDialog();
  EXPECT_FALSE(dialog.soundCheck()->isChecked());
  EXPECT_TRUE(dialog.allowContactsCheck()->isEnabled());
  EXPECT_TRUE(dialog.autoConnectCheck()->isEnabled());
}

}  // namespace
