#include <QCheckBox>
#include <QLineEdit>
#include <fstream>
#include <sstream>

#include "platform/profile.h"
#include "ui/centriesdlg.h"
#include "ui/cmarloonedlg.h"
#include "ui_fixture.h"

namespace {

class EntriesDlgTest : public UiTest {
 protected:
  std::unique_ptr<CEntriesDlg> open() {
    auto dialog = std::make_unique<CEntriesDlg>();
    dialog->setSettings(settings_.get());
    dialog->OnInitDialog();
    return dialog;
  }
  std::string file() const { return folder_.path("PontraForCVS.ini"); }
  std::string raw(const char* section, const char* key) const {
    char text[256];
    platform::getPrivateProfileString(section, key, "(absent)", text, sizeof text, file().c_str());
    return text;
  }
  void writeSettings(const std::string& text) {
    std::ofstream(file()) << text;
    settings_->load();
  }
};

TEST_F(EntriesDlgTest, ShowsTheFiveEntriesAsTheFileHasThem) {
  writeSettings("[ENTRY1]\nENABLED=1\nNAME=git\nCLIENTPORT=19418\nSERVERPORT=9418\nALLOW=bob\n");
  auto dialog = open();
  EXPECT_EQ(dialog->windowTitle(), "トンネル設定");
  EXPECT_TRUE(dialog->row(0).enabled->isChecked());
  EXPECT_EQ(dialog->row(0).name->text(), "");
  EXPECT_EQ(dialog->row(0).name->placeholderText(), "CVS");
  EXPECT_TRUE(dialog->row(1).enabled->isChecked());
  EXPECT_EQ(dialog->row(1).name->text(), "git");
  EXPECT_EQ(dialog->row(1).clientPort->text(), "19418");
  EXPECT_EQ(dialog->row(1).serverPort->text(), "9418");
  EXPECT_EQ(dialog->row(1).allow->text(), "bob");
  EXPECT_FALSE(dialog->row(4).enabled->isChecked());
  EXPECT_EQ(dialog->row(4).name->placeholderText(), "設定４");
}

// What the mode does not use is greyed and kept.
TEST_F(EntriesDlgTest, TheModeGreysWhatItDoesNotUse) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    settings_->setAppMode(mode);
    auto dialog = open();
    EXPECT_EQ(dialog->row(2).clientPort->isEnabled(), mode == 1);
    EXPECT_EQ(dialog->row(2).host->isEnabled(), mode == 0);
    EXPECT_EQ(dialog->row(2).serverPort->isEnabled(), mode == 0);
    EXPECT_TRUE(dialog->row(2).allow->isEnabled());
  }
}

// OK writes the entries that changed and leaves the others' keys as the file has them.
TEST_F(EntriesDlgTest, OkWritesOnlyTheEntriesThatChanged) {
  writeSettings("[ENTRY0]\nNAME=cvs\n[ENTRY3]\nENABLED=0\nCLIENTPORT=abc\n");
  auto dialog = open();
  dialog->row(1).enabled->setChecked(true);
  dialog->row(1).name->setText("web");
  dialog->row(1).clientPort->setText("8080");
  dialog->row(1).host->setText("intranet.example");
  dialog->row(1).serverPort->setText("80");
  dialog->row(1).allow->setText("alice, bob");
  dialog->OnOK();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(dialog->savedCount(), 1);
  EXPECT_EQ(raw("ENTRY1", "ENABLED"), "1");
  EXPECT_EQ(raw("ENTRY1", "NAME"), "web");
  EXPECT_EQ(raw("ENTRY1", "CLIENTPORT"), "8080");
  EXPECT_EQ(raw("ENTRY1", "HOST"), "intranet.example");
  EXPECT_EQ(raw("ENTRY1", "SERVERPORT"), "80");
  EXPECT_EQ(raw("ENTRY1", "ALLOW"), "alice, bob");
  EXPECT_EQ(raw("ENTRY3", "CLIENTPORT"), "abc");  // switched off: its bad port stays as written
  EXPECT_EQ(raw("ENTRY0", "ENABLED"), "(absent)");
  EXPECT_EQ(settings_->isEntryEnabled(1), 1);
  EXPECT_EQ(settings_->getServerPort(1), 80);
}

TEST_F(EntriesDlgTest, AnEntryThatCannotRunKeepsTheDialogOpen) {
  struct Case {
    const char* name;
    const char* clientPort;
    const char* serverPort;
    const char* message;
  };
  const Case cases[] = {
      {"PortTooLarge", "70000", "", "設定２ のポート番号は1～65535の数字で入力してください。"},
      {"PortNotANumber", "ssh", "22", "設定２ のポート番号は1～65535の数字で入力してください。"},
      {"NoPortAtAll", "", "", "設定２ のポート番号は1～65535の数字で入力してください。"},
      {"PortOfEntry0", "2401", "", "設定２ の待受ポート 2401 は CVS と重複しています。"},
  };
  settings_->setAppMode(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    std::filesystem::remove(file());
    auto dialog = open();
    dialog->row(2).enabled->setChecked(true);
    dialog->row(2).clientPort->setText(c.clientPort);
    dialog->row(2).serverPort->setText(c.serverPort);
    dialog->OnOK();
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, c.message);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(settings_->isEntryEnabled(2), 0);
  }
}

// A server never listens: two of its entries may go to the same port of two hosts.
TEST_F(EntriesDlgTest, ServerEntriesMayShareAPort) {
  settings_->setAppMode(0);
  auto dialog = open();
  for (int i : {1, 2}) {
    dialog->row(i).enabled->setChecked(true);
    dialog->row(i).host->setText(i == 1 ? "a.example" : "b.example");
    dialog->row(i).serverPort->setText("80");
  }
  dialog->OnOK();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(settings_->isEntryEnabled(1), 1);
  EXPECT_EQ(settings_->isEntryEnabled(2), 1);
}

// The main window's menu runs it only while the gate is closed, and applies what it saved.
TEST_F(EntriesDlgTest, TheMenuRunsItWhileTheGateIsClosed) {
  CMarloOneDlg::Options options;
  FakeEngine* engine = nullptr;
  options.makeEngine = [&engine]() {
    auto made = std::make_unique<FakeEngine>();
    engine = made.get();
    return made;
  };
  options.startEngine = false;
  options.placementDir = folder_.path("places");
  CMarloOneDlg window(options);
  window.OnInitDialog();
  ASSERT_NE(engine, nullptr);
  bool shown = false;
  modal_ = [&](QDialog& dialog) {
    shown = dynamic_cast<CEntriesDlg*>(&dialog) != nullptr;
    return static_cast<int>(QDialog::Accepted);
  };
  engine->anyStream = 1;
  window.OnSysCommand(CMarloOneDlg::kEntriesCommand);
  EXPECT_FALSE(shown);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "接続中は変更できません.");
  engine->anyStream = 0;
  window.OnSysCommand(CMarloOneDlg::kEntriesCommand);
  EXPECT_TRUE(shown);
  EXPECT_EQ(engine->applyEntriesCalls, 1);
}

}  // namespace
