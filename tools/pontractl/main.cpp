// pontractl: talks to the programs of one desktop as a client would: the messenger's API, and
// the gateway's control messages and status query.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/qb_gatestatus.h"
#include "platform/desktopbus.h"
#include "platform/loop.h"
#include "platform/trace.h"
#include "support/versionline.h"

namespace {

const char* const kHelp =
    "usage: pontractl api [--desktop DIR] \"COMMAND\" [--wait SECONDS]\n"
    "       pontractl status [--desktop DIR] [--wait SECONDS]\n"
    "       pontractl open [--desktop DIR] [--wait SECONDS]\n"
    "       pontractl quit|close|select [--desktop DIR]\n"
    "       pontractl --help | --version\n"
    "\n"
    "api     attaches to the messenger on the desktop (discovery broadcast, attach message),\n"
    "        sends COMMAND and prints every notification that arrives within the wait\n"
    "        (default 2 s), one per line, control bytes written as \\xNN. Exit 1 when the\n"
    "        messenger refuses, is not available, does not answer within 10 s or does not take\n"
    "        the command.\n"
    "status  asks the gateway of the desktop (pontra or pontra-headless) for its state and\n"
    "        prints the answer, one \"key: value\" line each: program, pid, mode, link, gate,\n"
    "        contact, whether it is connectable, whether an open would be carried out, the\n"
    "        local and the peer's TCP connection, the bytes per second sent and received and\n"
    "        the connections (all entries together), a line per tunnel entry (name, ports,\n"
    "        state, streams, connections per contact, throughput), the settings file and the\n"
    "        log folder. Exit 1 when no gateway answers within the wait (default 2 s).\n"
    "open    posts WM_USER + 202 (0x4CA), then waits (default 5 s) for the gate to open and\n"
    "        prints \"gate open: CONTACT\" once it is open and, in client mode, the gateway\n"
    "        listens for local connections. Exit 1 with the reason when it does not: already\n"
    "        open, not attached to the messenger, no contact selected, the contact not\n"
    "        connectable yet, or not open within the wait; the reason names the mode (client\n"
    "        or server). Without --wait the gateway's first answer decides; with --wait SECONDS\n"
    "        the request is repeated (every 5 s while the gateway would carry it out) until the\n"
    "        gate is open or the time is over, so that it survives a gateway or messenger that\n"
    "        is still starting. In server mode the gate opens on request as well. When no\n"
    "        gateway answers the status query the open is still posted, with exit 1.\n"
    "quit    posts WM_USER + 201 (0x4C9) to every top-level window of the desktop\n"
    "close   WM_USER + 203 (0x4CB)\n"
    "select  WM_USER + 204 (0x4CC)\n"
    "        The gateway's main window acts on these; other windows ignore them.\n"
    "\n"
    "--desktop DIR  the desktop directory (default $QB_DESKTOP, else $XDG_RUNTIME_DIR/qb-desktop,\n"
    "               else /run/user/<uid>/qb-desktop when that folder is the user's, else\n"
    "               $HOME/.cache/qb-desktop)\n"
    "--wait SECONDS 0 to 3600\n"
    "Notifications and answers go to standard output, everything else to standard error.\n"
    "quit, close and select first ask for the gateway's status: exit 1 when none answers\n"
    "within 2 s.\n"
    "Exit status: 0 done, 1 failed (as above, or the desktop cannot be used), 2 bad arguments.\n";

constexpr int kAttachTimeoutMs = 10000;
constexpr std::chrono::milliseconds kRepostInterval{5000};

struct Options {
  std::string verb;
  std::string desktop;
  std::string command;
  double waitSeconds = -1;  // -1: the verb's default
};

int usage(const char* why) {
  std::fprintf(stderr, "pontractl: %s (see --help)\n", why);
  return 2;
}

bool takesWait(const std::string& verb) {
  return verb == "api" || verb == "status" || verb == "open";
}

// Returns 0, or the exit status after usage() has printed the reason. The verb is only stored
// here; main checks it afterwards. An option that lacks its value, or --wait with a verb that does
// not wait, matches no branch and ends as a bad argument.
int parse(int argc, char** argv, Options* o) {
  if (argc < 2) return usage("no verb given");
  o->verb = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--desktop" && i + 1 < argc) {
      o->desktop = argv[++i];
    } else if (a == "--wait" && i + 1 < argc && takesWait(o->verb)) {
      char* end = nullptr;
      o->waitSeconds = std::strtod(argv[++i], &end);
      // A leftover character rejects input such as "5s". The negated comparison also rejects NaN,
      // which a plain "< 0" would let through.
      if (*end != '\0' || !(o->waitSeconds >= 0) || o->waitSeconds > 3600)
        return usage("--wait needs a number of seconds (0 to 3600)");
    } else if (o->verb == "api" && o->command.empty() && a.rfind("--", 0) != 0) {
      // Only the first such argument is taken; a second one is reported as bad, so a command with
      // spaces has to be quoted in the shell.
      o->command = a;
    } else {
      return usage(("bad argument '" + a + "'").c_str());
    }
  }
  if (o->verb == "api" && o->command.empty()) return usage("api needs a COMMAND");
  return 0;
}

int waitMs(const Options& o, double defaultSeconds) {
  // Tests for >= 0 because 0 is a wait the user may ask for, while -1 means none was given. 1.5
  // becomes 1500, and the upper limit of 3600 gives 3600000, well within int.
  return static_cast<int>((o.waitSeconds >= 0 ? o.waitSeconds : defaultSeconds) * 1000);
}

// The value of the first "key: value" line of a status text; "" when there is none.
std::string field(const std::string& text, const std::string& key) {
  std::string prefix = key + ": ";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Compared at line starts only, so a value cannot pass for a key: in "gate: open\nopen: ready"
    // the key "open" skips the first line and yields "ready".
    if (text.compare(at, prefix.size(), prefix) == 0)
      return text.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return "";
}

// Asks the desktop's gateway for its status: a broadcast carrying our window, answered by
// copy-data from the gateway's window. "" when none answers within timeoutMs.
class StatusQuery {
 public:
  // The window's callback captures this, which is why the class is not copyable and the destructor
  // destroys the window. The bus and loop are held by reference and must outlive the query.
  StatusQuery(platform::PollLoop& loop, platform::DesktopBus& bus) : loop_(loop), bus_(bus) {
    window_ = bus_.createWindow(
        [this](platform::WindowHandle, std::uint32_t message, std::uint64_t,
               std::int64_t lParam) -> std::intptr_t {
          if (message != platform::WM_COPYDATA) return 0;
          const auto* r = reinterpret_cast<const platform::CopyDataRecord*>(lParam);
          // The record's number tells a status answer from other copy-data, which is answered 0
          // and leaves answer_ alone.
          if (r->number != QB_GATESTATUS::kAnswerNumber || r->data == nullptr) return 0;
          answer_.assign(static_cast<const char*>(r->data), r->byteCount);
          while (!answer_.empty() && answer_.back() == '\0') answer_.pop_back();
          return 1;
        },
        false);
  }
  ~StatusQuery() { bus_.destroyWindow(window_); }
  StatusQuery(const StatusQuery&) = delete;
  StatusQuery& operator=(const StatusQuery&) = delete;

  std::string ask(int timeoutMs) {
    // Cleared so that a repeated ask, as in open(), cannot return the previous answer as a new
    // one.
    answer_.clear();
    bus_.postToAllTopLevel(bus_.registerWindowMessage(QB_GATESTATUS::kQueryMessageName), window_,
                           0);
    // Runs the loop in 20 ms slices and stops after the slice that brought the answer; 2000 ms
    // allows 100 slices. A timeout of 0 does not run the loop at all.
    for (int waited = 0; answer_.empty() && waited < timeoutMs; waited += 20) loop_.runFor(20);
    return answer_;
  }

 private:
  platform::PollLoop& loop_;
  platform::DesktopBus& bus_;
  platform::WindowHandle window_ = 0;
  std::string answer_;
};

int noGateway(platform::DesktopBus& bus) {
  std::fprintf(stderr, "pontractl: no gateway answered on %s\n", bus.desktopDir().c_str());
  return 1;
}

int status(platform::PollLoop& loop, platform::DesktopBus& bus, const Options& o) {
  StatusQuery query(loop, bus);
  std::string text = query.ask(waitMs(o, 2));
  if (text.empty()) return noGateway(bus);
  std::fputs(text.c_str(), stdout);
  return 0;
}

int notOpened(const std::string& reason, const std::string& statusText) {
  std::fprintf(stderr, "pontractl: the gate did not open: %s (%s mode)\n", reason.c_str(),
               field(statusText, "mode").c_str());
  return 1;
}

// Open as a local program needs it: in client mode the listener must be up as well.
bool gateUsable(const std::string& statusText) {
  if (field(statusText, "gate") != "open") return false;
  if (field(statusText, "mode") != "client") return true;
  std::string local = field(statusText, "local tcp");
  return local == "listening" || local == "connected";
}

bool postOpen(platform::DesktopBus& bus) {
  if (bus.postToAllTopLevel(platform::WM_USER + 202, 0, 0)) return true;
  std::fprintf(stderr, "pontractl: cannot post to the desktop %s\n", bus.desktopDir().c_str());
  return false;
}

// Without --wait the gateway's first answer decides. With --wait the request is repeated until
// the gate is open or the time is over: a gateway that is not attached yet, or whose contact is
// not connectable yet, drops a request, and asking again is all a request can do.
int open(platform::PollLoop& loop, platform::DesktopBus& bus, const Options& o) {
  using Clock = std::chrono::steady_clock;
  const bool keepTrying = o.waitSeconds >= 0;
  const int total = waitMs(o, 5);
  const auto deadline = Clock::now() + std::chrono::milliseconds(total);
  auto remainingMs = [&deadline]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  StatusQuery query(loop, bus);
  // A gateway that is still starting answers a later query: with --wait, ask until the end.
  std::string before = query.ask(2000);
  while (before.empty() && keepTrying && remainingMs() > 0)
    before = query.ask(std::max(100, std::min(1000, remainingMs())));
  if (before.empty()) {
    if (!keepTrying && postOpen(bus))
      std::fprintf(stderr, "pontractl: no gateway answered on %s; the open was posted\n",
                   bus.desktopDir().c_str());
    if (keepTrying) return noGateway(bus);
    return 1;
  }
  if (gateUsable(before)) return notOpened("already open", before);
  if (!keepTrying && field(before, "open") != "ready")
    return notOpened(field(before, "open"), before);

  std::string last = before;
  auto lastPost = Clock::now() - kRepostInterval;
  for (;;) {
    if (gateUsable(last)) {
      std::printf("gate open: %s\n", field(last, "contact").c_str());
      return 0;
    }
    // Asked for once the gateway would carry it out, again only after a while: an open that
    // goes through needs a moment to bring its stream.
    if (field(last, "open") == "ready" && Clock::now() - lastPost >= kRepostInterval) {
      if (!postOpen(bus)) return 1;
      lastPost = Clock::now();
    }
    if (remainingMs() <= 0) break;
    loop.runFor(std::min(100, remainingMs()));
    std::string now = query.ask(std::max(100, std::min(1000, remainingMs())));
    if (!now.empty()) last = now;
  }
  std::string refusal = field(last, "open");
  if (field(last, "gate") == "open") {
    char text[96];
    std::snprintf(text, sizeof text, "the gate is open but nothing listens yet after %.1f s",
                  total / 1000.0);
    return notOpened(text, last);
  }
  if (!refusal.empty() && refusal != "ready") return notOpened(refusal, last);
  char text[96];
  std::snprintf(text, sizeof text, "not open within %.1f s", total / 1000.0);
  return notOpened(text, last);
}

// A control message nobody takes would end with status 0 and do nothing: ask first.
int control(platform::PollLoop& loop, platform::DesktopBus& bus, std::uint32_t message) {
  StatusQuery query(loop, bus);
  if (query.ask(2000).empty()) return noGateway(bus);
  if (bus.postToAllTopLevel(message, 0, 0)) return 0;
  std::fprintf(stderr, "pontractl: cannot post to the desktop %s\n", bus.desktopDir().c_str());
  return 1;
}

int api(platform::PollLoop& loop, platform::DesktopBus& bus, const Options& o) {
  std::uint32_t attachMessage = bus.registerWindowMessage("SkypeControlAPIAttach");
  std::uint32_t discoverMessage = bus.registerWindowMessage("SkypeControlAPIDiscover");
  platform::WindowHandle messenger = 0;
  // -1 means no refusal so far; other values are the attach status the messenger sent.
  int refusal = -1;
  auto proc = [&](platform::WindowHandle, std::uint32_t message, std::uint64_t wParam,
                  std::int64_t lParam) -> std::intptr_t {
    if (message == attachMessage) {
      // Status 0 is success and carries the messenger's window in wParam, which is where the
      // command goes. Status 1 only prints a note and leaves both variables unset, so the wait
      // continues; other values end it.
      if (lParam == 0)
        messenger = wParam;
      else if (lParam == 1)
        std::fprintf(stderr, "pontractl: attach pending authorisation\n");
      else
        refusal = static_cast<int>(lParam);
      return 1;
    }
    // Copy-data counts only from the window that accepted the attach; before that, or from another
    // sender, it is answered 0.
    if (message != platform::WM_COPYDATA || messenger == 0 || wParam != messenger) return 0;
    const auto* r = reinterpret_cast<const platform::CopyDataRecord*>(lParam);
    std::string text;
    if (r->data != nullptr) text.assign(static_cast<const char*>(r->data), r->byteCount);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The messenger's text names contacts and carries what they wrote: one line each, and no
    // byte of it may drive the terminal.
    std::fputs(platform::escapeControls(text + '\n').c_str(), stdout);
    // Flushed per notification so that a reader on a pipe sees it when it arrives, not when the
    // buffer fills.
    std::fflush(stdout);
    return 1;
  };
  platform::WindowHandle own = bus.createWindow(proc, false);
  bus.postToAllTopLevel(discoverMessage, own, 0);
  // Ends on success, on a refusal or after 10 seconds. A pending authorisation does not extend the
  // limit.
  for (int waited = 0; messenger == 0 && refusal < 0 && waited < kAttachTimeoutMs; waited += 20)
    loop.runFor(20);
  if (refusal >= 0) {
    std::fprintf(stderr, "pontractl: the messenger %s the attach (status %d)\n",
                 refusal == 2 ? "refused" : "is not available for", refusal);
    return 1;
  }
  if (messenger == 0) {
    std::fprintf(stderr, "pontractl: no messenger answered on %s\n", bus.desktopDir().c_str());
    return 1;
  }
  // The return value is the messenger's answer to the copy-data: ApiWindow gives 0 to a client it
  // does not accept and 1 to a command it took. The size includes the terminating NUL.
  std::intptr_t result = bus.sendCopyData(messenger, own, 0, o.command.c_str(),
                                          static_cast<std::uint32_t>(o.command.size() + 1));
  if (result == 0) {
    std::fprintf(stderr, "pontractl: the messenger did not take the command\n");
    return 1;
  }
  // proc prints the notifications while the loop runs. The full wait is used because nothing marks
  // a notification as the last one.
  loop.runFor(waitMs(o, 2));
  bus.destroyWindow(own);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", programVersionLine().c_str());
    return 0;
  }
  Options o;
  if (int rc = parse(argc, argv, &o)) return rc;
  const char* const verbs[] = {"quit", "open", "close", "select"};
  int controlIndex = -1;
  for (int i = 0; i < 4; ++i)
    if (o.verb == verbs[i]) controlIndex = i;
  if (controlIndex < 0 && o.verb != "api" && o.verb != "status")
    return usage(("unknown verb '" + o.verb + "'").c_str());

  // Standard output carries notifications and answers only.
  platform::setTraceSink([](const std::string& text) { std::fputs(text.c_str(), stderr); });
  platform::PollLoop loop;
  platform::setLoop(&loop);
  platform::DesktopBus bus;
  std::string error;
  if (!bus.open(o.desktop, &error)) {
    std::fprintf(stderr, "pontractl: %s\n", error.c_str());
    return 1;
  }
  int rc = 0;
  if (o.verb == "api") {
    rc = api(loop, bus, o);
  } else if (o.verb == "status") {
    rc = status(loop, bus, o);
  } else if (o.verb == "open") {
    rc = open(loop, bus, o);
  } else {
    rc = control(loop, bus, platform::WM_USER + 201 + controlIndex);
  }
  bus.close();
  platform::setLoop(nullptr);
  platform::setTraceSink(nullptr);
  return rc;
}
