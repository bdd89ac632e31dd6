// pontractl: talks to the programs of one desktop as a client would.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/desktopbus.h"
#include "platform/loop.h"
#include "platform/trace.h"

namespace {

const char* const kHelp =
    "usage: pontractl api [--desktop DIR] \"COMMAND\" [--wait SECONDS]\n"
    "       pontractl quit|open|close|select [--desktop DIR]\n"
    "       pontractl --help\n"
    "\n"
    "api     attaches to the messenger on the desktop (discovery broadcast, attach message),\n"
    "        sends COMMAND and prints every notification that arrives within the wait\n"
    "        (default 2 s), one per line. Exit 1 when the messenger refuses, is not available,\n"
    "        does not answer within 10 s or does not take the command.\n"
    "quit    posts WM_USER + 201 (0x4C9) to every top-level window of the desktop\n"
    "open    WM_USER + 202 (0x4CA)\n"
    "close   WM_USER + 203 (0x4CB)\n"
    "select  WM_USER + 204 (0x4CC)\n"
    "        The gateway's main window acts on these; other windows ignore them.\n"
    "\n"
    "--desktop DIR  the desktop directory (default $QB_DESKTOP, else $XDG_RUNTIME_DIR/qb-desktop,\n"
    "               else /run/user/<uid>/qb-desktop when that folder is the user's, else\n"
    "               $HOME/.cache/qb-desktop)\n"
    "Notifications go to standard output, everything else to standard error.\n";

constexpr int kAttachTimeoutMs = 10000;

struct Options {
  std::string verb;
  std::string desktop;
  std::string command;
  double waitSeconds = 2.0;
};

int usage(const char* why) {
  std::fprintf(stderr, "pontractl: %s\n%s", why, kHelp);
  return 2;
}

int parse(int argc, char** argv, Options* o) {
  if (argc < 2) return usage("no verb given");
  o->verb = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--desktop" && i + 1 < argc) {
      o->desktop = argv[++i];
    } else if (a == "--wait" && i + 1 < argc && o->verb == "api") {
      char* end = nullptr;
      o->waitSeconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(o->waitSeconds >= 0) || o->waitSeconds > 3600)
        return usage("--wait needs a number of seconds (0 to 3600)");
    } else if (o->verb == "api" && o->command.empty() && a.rfind("--", 0) != 0) {
      o->command = a;
    } else {
      return usage(("bad argument '" + a + "'").c_str());
    }
  }
  if (o->verb == "api" && o->command.empty()) return usage("api needs a COMMAND");
  return 0;
}

int api(platform::PollLoop& loop, platform::DesktopBus& bus, const Options& o) {
  std::uint32_t attachMessage = bus.registerWindowMessage("SkypeControlAPIAttach");
  std::uint32_t discoverMessage = bus.registerWindowMessage("SkypeControlAPIDiscover");
  platform::WindowHandle messenger = 0;
  int refusal = -1;
  auto proc = [&](platform::WindowHandle, std::uint32_t message, std::uint64_t wParam,
                  std::int64_t lParam) -> std::intptr_t {
    if (message == attachMessage) {
      if (lParam == 0)
        messenger = wParam;
      else if (lParam == 1)
        std::fprintf(stderr, "pontractl: attach pending authorisation\n");
      else
        refusal = static_cast<int>(lParam);
      return 1;
    }
    if (message != platform::WM_COPYDATA || messenger == 0 || wParam != messenger) return 0;
    const auto* r = reinterpret_cast<const platform::CopyDataRecord*>(lParam);
    std::string text;
    if (r->data != nullptr) text.assign(static_cast<const char*>(r->data), r->byteCount);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return 1;
  };
  platform::WindowHandle own = bus.createWindow(proc, false);
  bus.postToAllTopLevel(discoverMessage, own, 0);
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
  std::intptr_t result = bus.sendCopyData(messenger, own, 0, o.command.c_str(),
                                          static_cast<std::uint32_t>(o.command.size() + 1));
  if (result == 0) {
    std::fprintf(stderr, "pontractl: the messenger did not take the command\n");
    return 1;
  }
  loop.runFor(static_cast<int>(o.waitSeconds * 1000));
  bus.destroyWindow(own);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  Options o;
  if (int rc = parse(argc, argv, &o)) return rc;
  const char* const verbs[] = {"quit", "open", "close", "select"};
  int control = -1;
  for (int i = 0; i < 4; ++i)
    if (o.verb == verbs[i]) control = i;
  if (control < 0 && o.verb != "api") return usage(("unknown verb '" + o.verb + "'").c_str());

  // Standard output carries notifications only.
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
  if (control >= 0) {
    if (!bus.postToAllTopLevel(platform::WM_USER + 201 + control, 0, 0)) {
      std::fprintf(stderr, "pontractl: cannot post to the desktop %s\n", bus.desktopDir().c_str());
      rc = 1;
    }
  } else {
    rc = api(loop, bus, o);
  }
  bus.close();
  platform::setLoop(nullptr);
  platform::setTraceSink(nullptr);
  return rc;
}
