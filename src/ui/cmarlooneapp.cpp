#include "ui/cmarlooneapp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "platform/desktopbus.h"
#include "platform/messages.h"
#include "platform/qt/qtloop.h"
#include "platform/singleinstance.h"
#include "platform/terminatesignals.h"
#include "platform/trace.h"
#include "support/cpropaty.h"
#include "support/versionline.h"
#include "ui/appicon.h"
#include "ui/appinfo.h"
#include "ui/cmarloonedlg.h"
#include "ui/language.h"
#include "ui/messagebox.h"

#if __has_include("platform/qt/qtsound.h")
#include "platform/qt/qtsound.h"
// Defined only where the sound header can be included; without it run() installs no player.
#define PONTRA_HAS_QTSOUND 1
#endif

namespace {

// Leaves stderr alone, so refuseFolder(), which can run after this, still reaches the terminal.
void silenceStandardStreams() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return;
  if (std::freopen("/dev/null", "r", stdin) == nullptr) return;
  platform::setTraceEnabled(false);
}

// SIGTERM, SIGINT and SIGHUP close the window as the quit message does, so everything is released
// in order.
std::unique_ptr<QSocketNotifier> watchTerminate(CMarloOneDlg& window) {
  const int fd = platform::watchTerminateSignals();
  if (fd < 0) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  // The slot runs from the event loop and not inside a signal handler, so it may call window code.
  // It holds the window by reference: the notifier has to be gone before the window is. Draining
  // comes first because a QSocketNotifier keeps firing while its descriptor stays readable.
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [&window]() {
    platform::drainTerminateSignals();
    window.windowProc(CMarloOneDlg::kQuitMessage, 0, 0);
  });
  return notifier;
}

QString translated(const char* text) {
  return QCoreApplication::translate("CMarloOneApp", text);
}

// The box that says a copy runs; a signal that ends the program meanwhile ends it normally.
int refuseSecondCopy() {
  bool stopped = false;
  std::unique_ptr<QSocketNotifier> notifier;
  const int fd = platform::watchTerminateSignals();
  if (fd >= 0) {
    notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&stopped]() {
      platform::drainTerminateSignals();
      stopped = true;
      // Ends the box's own loop as well.
      QCoreApplication::exit(0);
    });
  }
  ui::messageBox(nullptr,
                 translated(QT_TRANSLATE_NOOP("CMarloOneApp", "     既に起動されています.     ")),
                 translated(QT_TRANSLATE_NOOP("CMarloOneApp", "２重起動")));
  notifier.reset();
  platform::unwatchTerminateSignals();
  return stopped ? 0 : 1;
}

void refuseDesktop(const std::string& error) {
  ui::messageBox(
      nullptr,
      translated(QT_TRANSLATE_NOOP("CMarloOneApp", "デスクトップのフォルダを使用できません。\n%1"))
          .arg(QString::fromStdString(error)),
      QString::fromUtf8(ui::kWindowTitle), QMessageBox::Ok, QMessageBox::Critical);
}

void refuseFolder(const std::string& error) {
  std::fprintf(stderr, "pontra: %s\n", error.c_str());
  ui::messageBox(
      nullptr,
      translated(QT_TRANSLATE_NOOP("CMarloOneApp", "設定のフォルダを使用できません。\n%1"))
          .arg(QString::fromStdString(error)),
      QString::fromUtf8(ui::kWindowTitle), QMessageBox::Ok, QMessageBox::Critical);
}

// The windows in the person's language, and the event log's lines in the same one. Japanese
// needs a font with Japanese letters: without one the windows speak English rather than show
// boxes. Returns what is missing, for the trace (which is not set up yet).
std::string chooseLanguages() {
  std::string wanted = platform::chooseLanguage();
  std::string language = ui::windowLanguage(wanted, ui::hasJapaneseFont());
  if (language != wanted)
    std::fprintf(stderr,
                 "pontra: no font with Japanese letters is installed (fonts-ipafont-gothic); "
                 "the windows are in English\n");
  std::string folder = CMarloOneApp::programFolder();
  QString translations = ui::translationsFolder(folder);
  // A copy of the program without its share/ folder beside it speaks Japanese.
  std::string missing;
  if (!ui::installTranslations(language, translations))
    missing += "no pontra_" + language + ".qm in " + translations.toStdString() +
               ": the windows are in Japanese\n";
  std::string catalogues = platform::catalogueFolder(folder);
  if (!platform::loadMessages(catalogues, wanted))
    missing += "no " + wanted + " catalogue in " + catalogues + ": the event log is in Japanese\n";
  return missing;
}

// A second copy on the desktop: the running window comes to the front beside the message.
void askForTheRunningWindow(const std::string& desktop) {
  std::fprintf(stderr, "pontra: a gateway already runs on the desktop %s; its window is raised\n",
               desktop.c_str());
  std::fflush(stderr);
  platform::QtLoop loop;
  platform::setLoop(&loop);
  {
    platform::DesktopBus bus;
    if (bus.open(desktop)) {
      bus.postToAllTopLevel(bus.registerWindowMessage(CMarloOneDlg::kRaiseMessageName), 0, 0);
      bus.close();
    }
  }
  platform::setLoop(nullptr);
}

// Qt's options that take a value, and those that stand alone; both may start with - or --.
const std::set<std::string>& qtValueOptions() {
  static const std::set<std::string> options = {"platform",        "platformpluginpath",
                                                "platformtheme",   "plugin",
                                                "qwindowgeometry", "qwindowicon",
                                                "qwindowtitle",    "style",
                                                "stylesheet",      "session",
                                                "display",         "geometry"};
  return options;
}

const std::set<std::string>& qtFlagOptions() {
  static const std::set<std::string> options = {"reverse", "widgetcount", "nograb", "dograb",
                                                "sync"};
  return options;
}

// The name of a Qt option without its dashes and value ("" for anything else), and whether its
// value is in the same argument.
std::string qtOptionName(const std::string& arg, bool* inlineValue) {
  // This return leaves *inlineValue untouched, so callers set it to false beforehand.
  if (arg.size() < 2 || arg[0] != '-') return "";
  // "--style=fusion" gives "style" with the value inline; "-style" gives the same name without
  // one.
  std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
  std::size_t equals = name.find('=');
  *inlineValue = equals != std::string::npos;
  if (*inlineValue) name.resize(equals);
  return name;
}

// Collects what Qt says while QApplication starts: a fatal message there means no display.
std::vector<std::pair<QtMsgType, QString>> gStartMessages;
// The handler that was in place before startMessageHandler(); replayStartMessages() puts it back.
QtMessageHandler gDefaultHandler = nullptr;

// Installed only while QApplication is being constructed. Qt aborts after a fatal message, so the
// process ends here first, with one readable line and status 1. Everything milder waits in
// gStartMessages.
void startMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", CMarloOneApp::kNoDisplay);
    std::fflush(stderr);
    // _Exit() runs no destructors or exit handlers, which suits a QApplication that is only half
    // built; it need not flush streams either, hence the fflush() before it.
    std::_Exit(1);
  }
  gStartMessages.emplace_back(type, text);
}

// The old handler has to be back before the loop: qt_message_output() calls the installed one, and
// startMessageHandler() would append to the vector being walked.
void replayStartMessages() {
  qInstallMessageHandler(gDefaultHandler);
  for (const auto& [type, text] : gStartMessages)
    qt_message_output(type, QMessageLogContext(), text);
  gStartMessages.clear();
}

}  // namespace

int CMarloOneApp::hasDebugSwitch(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kDebugSwitch) return 1;
  }
  return 0;
}

CMarloOneApp::Arguments CMarloOneApp::parseArguments(const std::vector<std::string>& args) {
  Arguments result;
  result.debug = hasDebugSwitch(args);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool inlineValue = false;
    std::string qtName = qtOptionName(arg, &inlineValue);
    if (arg == kDebugSwitch) continue;
    if (arg == "--help" || arg == "-h") {
      result.help = true;
    } else if (arg == "--version") {
      result.version = true;
    } else if (arg == "--config" && i + 1 < args.size() && !args[i + 1].empty()) {
      result.configDir = args[++i];
    } else if (arg.rfind("--config=", 0) == 0 && arg.size() > 9) {
      result.configDir = arg.substr(9);
    } else if (qtFlagOptions().count(qtName) && !inlineValue) {
      continue;
    } else if (qtValueOptions().count(qtName)) {
      if (inlineValue) continue;
      if (i + 1 >= args.size()) {
        result.error = "'" + arg + "' needs a value";
        return result;
      }
      ++i;
    } else {
      result.error =
          arg == "--config" ? "--config needs a folder" : "unknown argument '" + arg + "'";
      return result;
    }
  }
  return result;
}

std::string CMarloOneApp::usage(const Arguments& arguments) {
  std::string text =
      "usage: pontra [-X473] [--config DIR] [Qt options]\n"
      "       pontra --help | --version\n"
      "\n"
      "The gateway with its window: carries TCP connections through the messenger's streams.\n"
      "  -X473         debug mode: trace lines on the terminal, and the server-mode panel\n"
      "                may open the gate itself\n"
      "  --config DIR  keep the settings file and the event log in DIR (made, mode 0700,\n"
      "                when missing; refused when someone else could change it)\n"
      "  -h, --help    this text\n"
      "  --version     the version, as the About dialog shows it\n"
      "Qt's own options (-platform NAME, -style NAME, -display NAME, ...) go to Qt.\n"
      "\n"
      "Without --config the settings and the log stay beside the program file when a\n"
      "PontraForCVS.ini is there; otherwise the settings are in $XDG_CONFIG_HOME/pontra\n"
      "(~/.config/pontra) and the log in $XDG_STATE_HOME/pontra (~/.local/state/pontra).\n"
      "The desktop is $QB_DESKTOP, else $XDG_RUNTIME_DIR/qb-desktop; the messenger must run\n"
      "there. One gateway per desktop.\n"
      "\n";
  text +=
      platform::describeFolders(arguments.configDir, programFolder(), CPropaty::kSettingsFileName);
  text += "Desktop:       " + platform::DesktopBus::defaultDesktopDir() + "\n";
  text +=
      "\n"
      "Exit status: 0 after the window closed (also on SIGTERM, SIGINT, SIGHUP or pontractl\n"
      "quit, and for a second copy stopped by one of these signals while it shows that a copy\n"
      "runs), 1 when it could not start (no display, unusable desktop or folder, another copy\n"
      "running), 2 for a bad command line.\n";
  return text;
}

// Predicts from the environment and the options whether Qt will find a display, because
// QApplication would end the process without one. A -platform option overrides QT_QPA_PLATFORM,
// and the last one given counts. Platforms other than xcb and the wayland family, such as
// offscreen, pass unchecked.
std::string CMarloOneApp::missingDisplay(const std::vector<std::string>& args,
                                         const platform::EnvLookup& envLookup) {
  // A lookup passed by the caller replaces the process's real environment.
  platform::EnvLookup env =
      envLookup ? envLookup : [](const char* name) { return std::getenv(name); };
  // A variable that is set but empty counts as unset.
  auto isSet = [&](const char* name) {
    const char* value = env(name);
    return value != nullptr && value[0] != '\0';
  };
  std::string platformName = isSet("QT_QPA_PLATFORM") ? env("QT_QPA_PLATFORM") : "";
  bool displayOption = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    bool inlineValue = false;
    std::string name = qtOptionName(args[i], &inlineValue);
    std::string value;
    if (inlineValue) {
      value = args[i].substr(args[i].find('=') + 1);
    } else if (i + 1 < args.size()) {
      value = args[i + 1];
    }
    if (name == "platform") platformName = value;
    if (name == "display" && !value.empty()) displayOption = true;
  }
  // "xcb;wayland" tries the first; "offscreen:fontengine=..." carries options.
  platformName = platformName.substr(0, platformName.find_first_of(";:"));
  bool x11 = isSet("DISPLAY") || displayOption;
  bool wayland = isSet("WAYLAND_DISPLAY");
  // With no platform named, either kind of display will do; a -display option counts for X11 only.
  if (platformName.empty()) return x11 || wayland ? "" : kNoDisplay;
  if (platformName == "xcb") return x11 ? "" : kNoDisplay;
  // The prefix test also takes in names such as "wayland-egl".
  if (platformName.rfind("wayland", 0) == 0) return wayland ? "" : kNoDisplay;
  return "";
}

std::string CMarloOneApp::programFolder() {
  return platform::programFolder();
}

int CMarloOneApp::run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Arguments arguments = parseArguments(args);
  if (!arguments.error.empty()) {
    std::fprintf(stderr, "pontra: %s (see --help)\n", arguments.error.c_str());
    return 2;
  }
  if (arguments.help) {
    std::fputs(usage(arguments).c_str(), stdout);
    return 0;
  }
  if (arguments.version) {
    std::printf("%s\n", programVersionLine().c_str());
    return 0;
  }
  std::string noDisplay = missingDisplay(args);
  if (!noDisplay.empty()) {
    std::fprintf(stderr, "%s\n", noDisplay.c_str());
    return 1;
  }

  gDefaultHandler = qInstallMessageHandler(startMessageHandler);
  QApplication application(argc, argv);
  replayStartMessages();
  application.setWindowIcon(ui::appIcon());
  std::string missingTexts = chooseLanguages();

  std::string desktop = platform::DesktopBus::defaultDesktopDir();
  std::string error;
  if (!platform::DesktopBus::prepareDesktopDir(desktop, &error)) {
    refuseDesktop(error);
    return 1;
  }
  platform::SingleInstance instance;
  switch (instance.acquire(desktop, ui::kWindowTitle)) {
    case platform::SingleInstance::kFailed:
      return 1;
    case platform::SingleInstance::kAlreadyRunning:
      askForTheRunningWindow(desktop);
      return refuseSecondCopy();
    case platform::SingleInstance::kAcquired:
      break;
  }

  int debug = arguments.debug;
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
  if (!missingTexts.empty()) platform::trace("%s", missingTexts.c_str());

  platform::FolderChoice folders;
  if (!platform::prepareFolders(arguments.configDir, programFolder(), CPropaty::kSettingsFileName,
                                &folders, &error)) {
    refuseFolder(error);
    return 1;
  }
  // Whatever still derives a path from the current directory lands beside the settings.
  if (::chdir(folders.folders.settings.c_str()) == 0) {
    platform::trace("CurrentDir=%s\n", folders.folders.settings.c_str());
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
    platform::unwatchTerminateSignals();
  }
#ifdef PONTRA_HAS_QTSOUND
  platform::setSoundPlayer(nullptr);
#endif
  platform::DesktopBus::instance().close();
  platform::setLoop(nullptr);
  std::fflush(stdout);
  return result == QDialog::Accepted || result == QDialog::Rejected ? 0 : result;
}
