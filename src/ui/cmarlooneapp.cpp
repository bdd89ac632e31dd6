#include "ui/cmarlooneapp.h"

#include <unistd.h>

#include <QApplication>
#include <QString>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/desktopbus.h"
#include "platform/qt/qtloop.h"
#include "platform/trace.h"
#include "ui/appicon.h"
#include "ui/appinfo.h"
#include "ui/cmarloonedlg.h"
#include "ui/messagebox.h"
#include "ui/singleinstance.h"

#if __has_include("platform/qt/qtsound.h")
#include "platform/qt/qtsound.h"
#define PONTRA_HAS_QTSOUND 1
#endif

namespace {

void silenceStandardStreams() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return;
  if (std::freopen("/dev/null", "r", stdin) == nullptr) return;
}

void refuseDesktop(const std::string& error) {
  ui::messageBox(nullptr,
                 QStringLiteral("デスクトップのフォルダを使用できません。\n%1")
                     .arg(QString::fromStdString(error)),
                 QString::fromUtf8(ui::kWindowTitle), QMessageBox::Ok, QMessageBox::Critical);
}

}  // namespace

int CMarloOneApp::hasDebugSwitch(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kDebugSwitch) return 1;
  }
  return 0;
}

std::string CMarloOneApp::programFolder() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return exe.parent_path().string();
}

int CMarloOneApp::run(int argc, char** argv) {
  QApplication application(argc, argv);
  application.setWindowIcon(ui::appIcon());

  std::string desktop = platform::DesktopBus::defaultDesktopDir();
  std::string error;
  if (!platform::DesktopBus::prepareDesktopDir(desktop, &error)) {
    refuseDesktop(error);
    return 1;
  }
  SingleInstance instance;
  switch (instance.acquire(desktop, ui::kWindowTitle)) {
    case SingleInstance::kFailed:
      return 1;
    case SingleInstance::kAlreadyRunning:
      ui::messageBox(nullptr, QStringLiteral("     既に起動されています.     "),
                     QStringLiteral("２重起動"));
      return 1;
    case SingleInstance::kAcquired:
      break;
  }

  std::vector<std::string> args(argv, argv + argc);
  int debug = hasDebugSwitch(args);
  ui::setDebugMode(debug);
  // The terminal is the console; without the switch the trace goes nowhere.
  if (!debug) silenceStandardStreams();
  for (std::size_t i = 1; i < args.size(); ++i) {
    char label[64];
    std::snprintf(label, sizeof label, "%d番目の引数", static_cast<int>(i));
    platform::trace("%s=%s\n", label, args[i].c_str());
    if (args[i] == kDebugSwitch) platform::trace("DEBUGMODE ON\n");
  }
  platform::trace("********** Start MarloOne DEBUG MODE  *******\n");

  std::string folder = programFolder();
  if (!folder.empty() && ::chdir(folder.c_str()) == 0) {
    platform::trace("CurrentDir=%s", folder.c_str());
  }

  platform::QtLoop loop;
  platform::setLoop(&loop);
  if (!platform::DesktopBus::instance().open(desktop, &error)) {
    refuseDesktop(error);
    return 1;
  }
#ifdef PONTRA_HAS_QTSOUND
  platform::QtSoundPlayer player;
  platform::setSoundPlayer(&player);
#endif

  int result;
  {
    CMarloOneDlg window;
    result = window.DoModal();
  }
#ifdef PONTRA_HAS_QTSOUND
  platform::setSoundPlayer(nullptr);
#endif
  platform::DesktopBus::instance().close();
  platform::setLoop(nullptr);
  std::fflush(stdout);
  return result == QDialog::Accepted || result == QDialog::Rejected ? 0 : result;
}
