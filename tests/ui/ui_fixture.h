#pragma once
// What most UI tests need: a temporary working folder with the settings object, a fake engine,
// recorded sounds, trace lines and message boxes, and no modal run that blocks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QColor>
#include <QDialog>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "platform/messages.h"
#include "platform/sound.h"
#include "platform/trace.h"
#include "support/cpropaty.h"
#include "tcp/soundnotifier.h"
#include "ui/appinfo.h"
#include "ui/language.h"
#include "ui/messagebox.h"

// Colours in failure messages as their components.
inline void PrintTo(const QColor& colour, std::ostream* out) {
  *out << "rgb(" << colour.red() << "," << colour.green() << "," << colour.blue() << ")";
}

// The windows and the event log in one language while the object lives, from the catalogues of
// the build; the sources' Japanese afterwards, as the tests run by default.
class LanguageScope {
 public:
  explicit LanguageScope(const std::string& language) {
    loaded_ =
        ui::installTranslations(language, QString(PONTRA_SHARE_DIR) + "/pontra/translations") &&
        platform::loadMessages(std::string(PONTRA_SHARE_DIR) + "/locale", language);
  }
  ~LanguageScope() {
    ui::removeTranslations();
    platform::unloadMessages();
  }
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;
  bool loaded() const { return loaded_; }

 private:
  bool loaded_ = false;
};

class RecordingPlayer : public platform::SoundPlayer {
 public:
  void play(int resourceId) override { played.push_back(resourceId); }
  std::vector<int> played;
};

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp() writes the folder's real name over the six X, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "pontra-ui-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    // Resolves symbolic links, so that path() agrees with what the system reports as the working
    // folder.
    dir_ = std::filesystem::canonical(made);
  }
  ~TempFolder() {
    // With an error code remove_all() does not throw on a file system error, which would end the
    // program in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string path(const std::string& name = "") const {
    // Joining an empty name would add a slash at the end, so it is handled apart.
    return name.empty() ? dir_.string() : (dir_ / name).string();
  }

 private:
  std::filesystem::path dir_;
};

struct ShownBox {
  std::string text;
  std::string caption;
  QMessageBox::StandardButtons buttons;
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    // Made only after the change of folder, so that any relative path it uses ends up in the
    // temporary one.
    settings_ = std::make_unique<CPropaty>();
    platform::setSoundPlayer(&player_);
    SoundNotifier::getInstance()->enabled = 1;
    ui::setMessageBoxHandler([this](const ui::MessageBoxRequest& request) {
      boxes_.push_back(
          {request.text.toStdString(), request.caption.toStdString(), request.buttons});
      return boxAnswer_;
    });
    ui::setModalRunner([this](QDialog& dialog) {
      // Without modal_ a dialog returns at once as if cancelled.
      if (!modal_) return static_cast<int>(QDialog::Rejected);
      return modal_(dialog);
    });
    ui::setDebugMode(0);
  }

  void TearDown() override {
    ui::setModalRunner({});
    ui::setMessageBoxHandler({});
    ui::setDebugMode(0);
    SoundNotifier::releaseInstance();
    platform::setSoundPlayer(nullptr);
    settings_.reset();
    // Has to happen before folder_ is destroyed, which deletes the folder the process would
    // otherwise still be in.
    std::filesystem::current_path(oldCwd_);
  }

  // An engine built now, after the settings object.
  std::unique_ptr<FakeEngine> makeEngine() { return std::make_unique<FakeEngine>(); }

  TempFolder folder_;
  std::filesystem::path oldCwd_;
  std::unique_ptr<CPropaty> settings_;
  RecordingPlayer player_;
  platform::TraceCapture trace_;
  std::vector<ShownBox> boxes_;
  QMessageBox::StandardButton boxAnswer_ = QMessageBox::Ok;
  std::function<int(QDialog&)> modal_;
};
