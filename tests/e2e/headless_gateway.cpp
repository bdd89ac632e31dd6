// A gateway without widgets for the end-to-end tests: it plays the main window's part (settings,
// engine, gate state, the four control messages) on a poll loop and reports what it sees as
// status lines on standard error, one per change, so that scripts can wait on them. Trace lines
// stay on standard output.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/cpontracom.h"
#include "platform/desktopbus.h"
#include "platform/loop.h"
#include "platform/trace.h"
#include "support/cpropaty.h"
#include "support/qb_eventlog.h"

namespace {

constexpr std::uint32_t kQuitMessage = platform::WM_USER + 201;
constexpr std::uint32_t kOpenMessage = platform::WM_USER + 202;
constexpr std::uint32_t kCloseMessage = platform::WM_USER + 203;
constexpr std::uint32_t kSelectMessage = platform::WM_USER + 204;
// A connect that produced no stream is tried again after this many ticks of 100 ms.
constexpr int kRetryTicks = 100;

// Filled by parseOptions. An empty desktop leaves the choice to the bus, an empty selectUser
// leaves the selection alone, and 0 seconds means no time limit.
struct Options {
  std::string folder;
  std::string desktop;
  std::string selectUser;
  bool openWhenConnectable = false;
  int quitAfterSeconds = 0;
};

// Carries signals into the loop: the handler writes to [1], and the loop watches [0].
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it only calls write, which is allowed there, and puts errno back for
// the code it interrupted. A failed write on a full pipe does no harm, since the bytes already
// there wake the loop.
void onSignal(int) {
  const char byte = 's';
  const int saved = errno;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
  errno = saved;
}

void status(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lines longer than 511 characters are cut. The flush lets a waiting script see each line at once.
void status(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "pontra_headless: %s\n", line);
  std::fflush(stderr);
}

void usage() {
  std::fprintf(stderr,
               "usage: pontra_headless --folder DIR [--desktop DIR] [--open-when-connectable]\n"
               "                       [--select USER] [--quit-after SECONDS]\n"
               "  --folder DIR             work folder holding PontraForCVS.ini (APPMODE 1 client,"
               " 0 server)\n"
               "  --desktop DIR            desktop bus directory (default: $QB_DESKTOP or the"
               " user's)\n"
               "  --open-when-connectable  client mode: open the gate whenever the selected"
               " contact is\n"
               "                           connectable and no stream exists\n"
               "  --select USER            keep USER selected (as automatic connection does)\n"
               "  --quit-after SECONDS     end by itself after that time\n"
               "Ends cleanly on SIGTERM, SIGINT or the quit control message.\n");
}

// Returns 1 when the gateway can start and 0 after reporting an error. An option that needs a
// value but stands last falls through to the final branch and is reported as incomplete.
int parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--folder" && hasValue) {
      options->folder = argv[++i];
    } else if (arg == "--desktop" && hasValue) {
      options->desktop = argv[++i];
    } else if (arg == "--select" && hasValue) {
      options->selectUser = argv[++i];
    } else if (arg == "--quit-after" && hasValue) {
      char* end = nullptr;
      const long seconds = std::strtol(argv[++i], &end, 10);
      // Refuses trailing text ("12x"), zero, negatives and anything over a day. An empty value
      // converts to 0 and is refused as well; the upper limit also keeps the later conversion to
      // milliseconds within an int.
      if (*end != '\0' || seconds <= 0 || seconds > 86400) {
        std::fprintf(stderr, "pontra_headless: bad --quit-after value: %s\n", argv[i]);
        return 0;
      }
      options->quitAfterSeconds = static_cast<int>(seconds);
    } else if (arg == "--open-when-connectable") {
      options->openWhenConnectable = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "pontra_headless: unknown or incomplete option: %s\n", arg.c_str());
      usage();
      return 0;
    }
  }
  if (options->folder.empty()) {
    std::fprintf(stderr, "pontra_headless: --folder is required\n");
    usage();
    return 0;
  }
  return 1;
}

// The main window's part, without a window.
class HeadlessWindow : public CPontraForTcpComListener {
 public:
  // Keeps references only, so settings, engine and options must outlive this object.
  HeadlessWindow(CPropaty& settings, CPontraCom& engine, const Options& options)
      : settings_(settings), engine_(engine), options_(options) {}

  void setWindow(platform::WindowHandle window) { window_ = window; }

  void notifyEventLog(const char* line) override {}

  void notifyAttachStatusChange() override {
    const int attach = engine_.getAttachStatus();
    // The status line appears only on a change, while the trace line below is written for each
    // notification.
    if (attach != lastAttachStatus_) status("attach %d", attach);
    lastAttachStatus_ = attach;
    platform::trace("notify from SkypeCom status chenge %d\n", attach);
  }

  void notifyModelChange() override {
    const QB_CONTACT* contact = engine_.getSelectedUser();
    // No selected contact is treated as an empty name, so losing the selection is reported as a
    // change too.
    const std::string name = contact ? contact->name : "";
    const int connectable = engine_.isSelectedUserConnectable();
    if (name != lastSelected_ || connectable != lastConnectable_) {
      std::string text = name + (connectable ? " connectable" : " not connectable");
      status("selected %s", text.c_str());
    }
    lastSelected_ = name;
    lastConnectable_ = connectable;
  }

  void notifyStreamChange() override {
    const int open = engine_.hasAnyStream();
    // Only the step between no stream and some stream matters; a second stream opening while one
    // exists is not reported.
    if (open == gateOpen_) return;
    gateOpen_ = open;
    status("gate %s", open ? "open" : "closed");
    if (!open) {
      // Forgets the request, so tick() may connect again at once after a gate closes instead of
      // waiting out the retry time.
      connectRequested_ = false;
      return;
    }
    // Only client mode announces the open gate to the other top-level windows.
    if (settings_.getAppMode() == 1) {
      auto& bus = platform::DesktopBus::instance();
      const int ret = bus.postToAllTopLevel(bus.registerWindowMessage("PONTRAOPEN"), 2, 0);
      platform::trace("●<-broadcastMessage() to WindowOf ret=%d\n", ret);
    }
  }

  void notifyTransferRate(int index, double sentBytes, double receivedBytes) override {}

  // Every 100 ms, as the client panel's automatic connection does.
  void tick() {
    if (engine_.getAttachStatus() != 1) return;
    // Repeated on each tick, so the named user is selected again if the selection has moved.
    if (!options_.selectUser.empty()) engine_.selectUserByName(options_.selectUser.c_str());
    if (!options_.openWhenConnectable || settings_.getAppMode() != 1) return;
    // After a request, ticks 1 to 99 stop here and the 100th goes on, which is 10 seconds at 100
    // ms. From then on each tick may try, until openGate() sets the count back to 0.
    if (connectRequested_ && ++ticksSinceRequest_ < kRetryTicks) return;
    // The retry wait alone is not enough: a stream may exist by now, or the contact may have
    // become unreachable.
    if (engine_.hasAnyStream() || !engine_.isSelectedUserConnectable()) return;
    openGate("automatic");
  }

  // Answers 1 for the four control messages, even when the request is refused, and 0 for others; a
  // refusal shows only in the status line.
  std::intptr_t windowProc(std::uint32_t message) {
    switch (message) {
      case kQuitMessage:
        status("quit requested");
        // Only ends loop.run(); the cleanup happens in runGateway() after it returns.
        platform::loop().quit(0);
        return 1;
      case kOpenMessage:
        if (engine_.isSelectedUserConnectable()) {
          openGate("requested");
        } else {
          status("open refused: selected contact not connectable");
        }
        return 1;
      case kCloseMessage:
        status("close requested");
        engine_.disconnectAll();
        return 1;
      case kSelectMessage:
        // The selection must not change under an open gate, so the next user is chosen only when
        // no stream exists.
        if (engine_.hasAnyStream()) {
          status("select refused: gate open");
        } else {
          engine_.selectNextUser();
        }
        return 1;
      default:
        return 0;
    }
  }

 private:
  void openGate(const char* why) {
    const QB_CONTACT* contact = engine_.getSelectedUser();
    status("connect %s", contact ? contact->name : "");
    platform::trace("pontra_headless connect (%s)\n", why);
    // The request is noted before connecting, so a stream notification that arrives during the
    // call and clears it is not overwritten afterwards.
    connectRequested_ = true;
    ticksSinceRequest_ = 0;
    engine_.connectSelectedUser();
  }

  CPropaty& settings_;
  CPontraCom& engine_;
  const Options& options_;
  platform::WindowHandle window_ = 0;
  int lastAttachStatus_ = 0;
  std::string lastSelected_;
  // Neither 0 nor 1, so the first model notification is always reported, even with no contact
  // selected.
  int lastConnectable_ = -1;
  int gateOpen_ = 0;
  bool connectRequested_ = false;
  int ticksSinceRequest_ = 0;
};

int installSignals() {
  // The pipe must exist before the handlers that write to it. Non-blocking mode keeps the handler
  // from hanging on a full pipe and lets the reading loop stop when the pipe is empty.
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A write to a closed pipe or socket then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  return 1;
}

int runGateway(const Options& options, platform::PollLoop& loop) {
  // Declared before the engine, so it is destroyed after it.
  CPropaty settings;
  CPontraCom engine;
  settings.load();
  if (settings.getEventLogSwitch()) QB_EVENTLOG::getInstance()->setEnabled(1);
  status("mode %s", settings.getAppMode() == 1 ? "client" : "server");

  HeadlessWindow window(settings, engine, options);
  auto& bus = platform::DesktopBus::instance();
  const platform::WindowHandle handle =
      bus.createWindow([&window](platform::WindowHandle, std::uint32_t message, std::uint64_t,
                                 std::int64_t) { return window.windowProc(message); },
                       true);
  window.setWindow(handle);
  // Added before start(), so that changes reported while the engine starts are not missed.
  engine.addListener(&window);
  engine.start(handle);

  const int tickTimer = loop.startTimer(100, [&window] { window.tick(); });
  const int signalWatch = loop.watchReadable(signalPipe[0], [&loop] {
    char buffer[16];
    // Empties the pipe, so several signals in quick succession lead to a single stop.
    while (read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    status("signal: stopping");
    loop.quit(0);
  });
  int quitTimer = 0;
  if (options.quitAfterSeconds > 0) {
    quitTimer = loop.startTimer(options.quitAfterSeconds * 1000, [&loop] {
      status("quit-after elapsed");
      loop.quit(0);
    });
  }
  status("running");
  const int code = loop.run();

  // The timers and the window procedure refer to local objects of this function, so they are
  // removed before those go out of scope.
  if (quitTimer) loop.stopTimer(quitTimer);
  loop.unwatch(signalWatch);
  loop.stopTimer(tickTimer);
  bus.destroyWindow(handle);
  // Leaving this scope releases the engine (models, link, event log) before the settings.
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes trace lines appear one by one even when standard output is a pipe or a
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  if (!parseOptions(argc, argv, &options)) return 2;
  // Done before the settings are loaded, which happens in the work folder.
  if (chdir(options.folder.c_str()) != 0) {
    std::fprintf(stderr, "pontra_headless: cannot enter %s: %s\n", options.folder.c_str(),
                 std::strerror(errno));
    return 2;
  }
  if (!installSignals()) {
    std::fprintf(stderr, "pontra_headless: cannot install signal handling\n");
    return 2;
  }
  platform::PollLoop loop;
  // Installed before the bus opens and taken out only after it has closed, so the bus has a loop
  // for its whole open life.
  platform::setLoop(&loop);

  auto& bus = platform::DesktopBus::instance();
  std::string error;
  if (!bus.open(options.desktop, &error)) {
    std::fprintf(stderr, "pontra_headless: cannot open the desktop bus: %s\n", error.c_str());
    return 2;
  }
  const int code = runGateway(options, loop);
  bus.close();
  platform::setLoop(nullptr);
  status("stopped");
  return code;
}
