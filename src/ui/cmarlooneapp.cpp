#include "ui/cmarlooneapp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QString>
#include <cstdio>
#include <filesystem>
#include <memory>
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
  platform::setTraceEnabled(false);
}

int gTerminatePipe[2] = {-1, -1};

void onTerminateSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(gTerminatePipe[1], &c, 1);
}

void setTerminateHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// SIGTERM and SIGINT close the window as the quit message does, so everything is released in order.
std::unique_ptr<QSocketNotifier> watchTerminate(CMarloOneDlg& window) {
  if (::pipe2(gTerminatePipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(gTerminatePipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [&window]() {
    char c;
    while (::read(gTerminatePipe[0], &c, 1) > 0) {
    }
    window.windowProc(CMarloOneDlg::kQuitMessage, 0, 0);
  });
  setTerminateHandler(onTerminateSignal);
  return notifier;
}

void unwatchTerminate() {
  setTerminateHandler(SIG_DFL);
  for (int& fd : gTerminatePipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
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
    std::unique_ptr<QSocketNotifier> terminate = watchTerminate(window);
    result = window.DoModal();
    terminate.reset();
    unwatchTerminate();
  }
#ifdef PONTRA_HAS_QTSOUND
  platform::setSoundPlayer(nullptr);
#endif
  platform::DesktopBus::instance().close();
  platform::setLoop(nullptr);
  std::fflush(stdout);
  return result == QDialog::Accepted || result == QDialog::Rejected ? 0 : result;
}
