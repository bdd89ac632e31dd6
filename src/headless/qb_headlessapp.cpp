#include "headless/qb_headlessapp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/cpontracom.h"
#include "platform/desktopbus.h"
#include "platform/folders.h"
#include "platform/loop.h"
#include "platform/messages.h"
#include "platform/singleinstance.h"
#include "platform/terminatesignals.h"
#include "platform/trace.h"
#include "support/cpropaty.h"
#include "support/versionline.h"

namespace {

// One write per line, so that lines from the worker threads' trace never cut into it.
void writeError(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

void status(const std::string& text) {
  writeError(std::string(QB_HEADLESSAPP::kName) + ": " + text + "\n");
}

int fail(const std::string& text) {
  status(text);
  return 1;
}

}  // namespace

QB_HEADLESSAPP::Arguments QB_HEADLESSAPP::parseArguments(const std::vector<std::string>& args) {
  Arguments a;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasValue = i + 1 < args.size() && !args[i + 1].empty();
    if (arg == kDebugSwitch) {
      a.debug = 1;
    } else if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--version") {
      a.version = true;
    } else if (arg == "--open-when-connectable") {
      a.gate.openWhenConnectable = true;
    } else if ((arg == "--config" || arg == "--folder") && hasValue) {
      a.configDir = args[++i];
    } else if (arg == "--desktop" && hasValue) {
      a.desktop = args[++i];
    } else if (arg == "--select" && hasValue) {
      a.gate.selectUser = args[++i];
    } else if (arg == "--quit-after" && hasValue) {
      const std::string& value = args[++i];
      char* end = nullptr;
      errno = 0;
      long seconds = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || errno != 0 || seconds <= 0 || seconds > 86400) {
        a.error = "bad --quit-after value: " + value + " (1 to 86400 seconds)";
        return a;
      }
      a.quitAfterSeconds = static_cast<int>(seconds);
    } else {
      a.error = "unknown or incomplete option: " + arg;
      return a;
    }
  }
  return a;
}

std::string QB_HEADLESSAPP::usage(const Arguments& arguments) {
  std::string text =
      "usage: pontra-headless [-X473] [--config DIR] [--desktop DIR] [--select USER]\n"
      "                       [--open-when-connectable] [--quit-after SECONDS]\n"
      "       pontra-headless --help | --version\n"
      "\n"
      "The gateway without a window, for a machine without a desktop: the engine, settings and\n"
      "event log of pontra. In client mode (APPMODE=1) it opens the gate by itself when\n"
      "AUTOCONNECT=1 and the contact AUTOCONNECTUSER is connectable; in server mode it waits\n"
      "for the contact. pontractl open|close|select|quit|status work on it as on pontra.\n"
      "  -X473                    trace lines on standard error\n"
      "  --config DIR             keep the settings file and the event log in DIR (made, mode\n"
      "                           0700, when missing; refused when someone else could change\n"
      "                           it); --folder DIR is the same\n"
      "  --desktop DIR            the desktop (default $QB_DESKTOP, else\n"
      "                           $XDG_RUNTIME_DIR/qb-desktop); the messenger must run there\n"
      "  --select USER            keep the contact USER selected\n"
      "  --open-when-connectable  client mode: open the gate whenever the selected contact is\n"
      "                           connectable and no stream exists (again after 10 s)\n"
      "  --quit-after SECONDS     end by itself after that time (1 to 86400)\n"
      "  -h, --help               this text\n"
      "  --version                the version, as the About dialog of pontra shows it\n"
      "Status lines (\"pontra-headless: gate open\", ...) go to standard error, one per change.\n"
      "One gateway per desktop: pontra and pontra-headless share the lock.\n"
      "\n"
      "Without --config the settings and the log stay beside the program file when a\n"
      "PontraForCVS.ini is there; otherwise the settings are in $XDG_CONFIG_HOME/pontra\n"
      "(~/.config/pontra) and the log in $XDG_STATE_HOME/pontra (~/.local/state/pontra).\n"
      "\n";
  text += platform::describeFolders(arguments.configDir, platform::programFolder(),
                                    CPropaty::kSettingsFileName);
  std::string desktop =
      arguments.desktop.empty() ? platform::DesktopBus::defaultDesktopDir() : arguments.desktop;
  text += "Desktop:       " + desktop + "\n";
  text +=
      "\n"
      "Exit status: 0 after SIGTERM, SIGINT, SIGHUP, pontractl quit or --quit-after; 1 when it "
      "could\n"
      "not start (unusable desktop or folder, another gateway on the desktop); 2 for a bad\n"
      "command line.\n";
  return text;
}

int QB_HEADLESSAPP::run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Arguments arguments = parseArguments(args);
  if (!arguments.error.empty()) {
    status(arguments.error + " (see --help)");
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
  if (arguments.debug) {
    platform::setTraceSink([](const std::string& text) { writeError(text); });
  } else {
    platform::setTraceEnabled(false);
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    char label[64];
    std::snprintf(label, sizeof label, "%d番目の引数", static_cast<int>(i));
    platform::trace("%s=%s\n", label, args[i].c_str());
    if (args[i] == kDebugSwitch) platform::trace("DEBUGMODE ON\n");
  }
  platform::trace("********** Start MarloOne DEBUG MODE  *******\n");
  // The event log in the person's language, as the window's program writes it.
  std::string catalogues = platform::catalogueFolder(platform::programFolder());
  if (!platform::loadMessages(catalogues, platform::chooseLanguage()))
    platform::trace("no English catalogue in %s: the event log is in Japanese\n",
                    catalogues.c_str());
  if (platform::watchTerminateSignals() < 0) return fail("cannot install signal handling");

  std::string desktop =
      arguments.desktop.empty() ? platform::DesktopBus::defaultDesktopDir() : arguments.desktop;
  std::string error;
  if (!platform::DesktopBus::prepareDesktopDir(desktop, &error))
    return fail("cannot open the desktop bus: " + error);
  platform::SingleInstance instance;
  switch (instance.acquire(desktop, platform::kGatewayTitle)) {
    case platform::SingleInstance::kFailed:
      return fail("cannot take the gateway lock in the desktop " + desktop);
    case platform::SingleInstance::kAlreadyRunning:
      return fail("another gateway already runs on the desktop " + desktop);
    case platform::SingleInstance::kAcquired:
      break;
  }
  platform::FolderChoice folders;
  if (!platform::prepareFolders(arguments.configDir, platform::programFolder(),
                                CPropaty::kSettingsFileName, &folders, &error))
    return fail(error);
  if (::chdir(folders.folders.settings.c_str()) == 0)
    platform::trace("CurrentDir=%s\n", folders.folders.settings.c_str());

  platform::PollLoop loop;
  platform::setLoop(&loop);
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  if (!bus.open(desktop, &error)) {
    platform::setLoop(nullptr);
    return fail("cannot open the desktop bus: " + error);
  }
  int code = runGateway(arguments, loop);
  bus.close();
  platform::setLoop(nullptr);
  status("stopped");
  platform::setTraceSink(nullptr);
  return code;
}

int QB_HEADLESSAPP::runGateway(const Arguments& arguments, platform::PollLoop& loop) {
  // The main window's order: the settings, the engine (which makes the event log), then load.
  CPropaty settings;
  CPontraCom engine;
  settings.load();
  status(std::string("mode ") + (settings.getAppMode() == 1 ? "client" : "server") + ", settings " +
         settings.settingsFile());

  QB_HEADLESSGATE gate(settings, engine, arguments.gate, status);
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  platform::WindowHandle window = bus.createWindow(
      [&gate](platform::WindowHandle, std::uint32_t message, std::uint64_t wParam,
              std::int64_t lParam) { return gate.windowProc(message, wParam, lParam); },
      true);
  gate.setWindow(window);
  engine.addListener(&gate);
  engine.start(window);
  for (const std::string& line : engine.entryProblems()) status(line);

  int tickTimer = loop.startTimer(100, [&gate] { gate.tick(); });
  int signalWatch = loop.watchReadable(platform::watchTerminateSignals(), [&loop] {
    platform::drainTerminateSignals();
    status("signal: stopping");
    loop.quit(0);
  });
  int quitTimer = 0;
  if (arguments.quitAfterSeconds > 0) {
    quitTimer = loop.startTimer(arguments.quitAfterSeconds * 1000, [&loop] {
      status("quit-after elapsed");
      loop.quit(0);
    });
  }
  status("running; waiting for the messenger on the desktop " + bus.desktopDir());
  int code = loop.run();

  if (quitTimer != 0) loop.stopTimer(quitTimer);
  loop.unwatch(signalWatch);
  loop.stopTimer(tickTimer);
  bus.destroyWindow(window);
  // Leaving this scope releases the engine (models, link, event log) before the settings.
  return code;
}
