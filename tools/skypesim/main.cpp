// skypesim: a stand-in messenger for one or more users, each on its own desktop directory.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controlsocket.h"
#include "platform/folders.h"
#include "platform/loop.h"
#include "platform/terminatesignals.h"
#include "simconfig.h"
#include "simcontrol.h"
#include "simcore.h"
#include "simserver.h"
#include "support/versionline.h"

namespace {

const char* const kUsage =
    "usage: skypesim --config FILE [--control SOCKET] [--latency MS]\n"
    "                [--bandwidth BYTES_PER_SECOND] [--hold MESSAGES BYTES] [--verbose]\n"
    "       skypesim ctl SOCKET COMMAND [ARGS...]\n"
    "       skypesim --help | --version\n";

// Kept apart from kUsage so that argument errors print only the short form. --help prints kUsage,
// this and then kControlHelp, so the control command heading has to remain the last line.
const char* const kHelp =
    "\n"
    "Stands in for the messenger of one or more users. Each hosted user owns one top-level\n"
    "window on its own desktop directory: it answers the discovery broadcast with the attach\n"
    "message, takes commands by copy-data from the attached client and sends it notifications\n"
    "by copy-data without waiting. Desktops are plain directories, so users may sit in\n"
    "different network namespaces.\n"
    "\n"
    "Options:\n"
    "  --config FILE       the users to host (below); required\n"
    "  --control SOCKET    serve the control commands on this Unix socket path\n"
    "  --latency MS        delivery latency of stream data (default 0)\n"
    "  --bandwidth B       bytes per second and stream direction (default 0 = unlimited)\n"
    "  --hold M B          unread messages / bytes held per stream direction (default 4 200000);\n"
    "                      while the hold is full the sender's SENDING list does not clear\n"
    "  --verbose           trace every command and notification\n"
    "Command-line pacing overrides the config file.\n"
    "\n"
    "Config file (INI; ';' or '#' starts a comment line):\n"
    "  [skypesim]\n"
    "  latency = 0           ; ms\n"
    "  bandwidth = 0         ; bytes per second, 0 = unlimited\n"
    "  holdmessages = 4\n"
    "  holdbytes = 200000\n"
    "  pendingms = 1000      ; attach = pending: time until the success message\n"
    "\n"
    "  [user alice]          ; one section per hosted user\n"
    "  desktop = alice-desk  ; required, one per user; relative to the config file's folder\n"
    "  presence = ONLINE     ; ONLINE, OFFLINE, AWAY, NA or DND\n"
    "  attach = success      ; success, pending, refused or notavailable\n"
    "  contacts = bob, carol:OFFLINE\n"
    "                        ; a contact without a presence follows the hosted user of that\n"
    "                        ; handle (OFFLINE when nobody hosts it)\n"
    "\n"
    "Stream data: one READ returns exactly what one WRITE sent. A READ when nothing is waiting\n"
    "is answered with the current RECEIVED list (empty when nothing is left), not an empty READ.\n"
    "Unknown commands get \"ERROR 2 Unknown command\"; other errors: 530 application, 531 user,\n"
    "532 stream, 533 missing data, 534 status, 535 data too long.\n"
    "\n"
    "Control commands (skypesim ctl SOCKET COMMAND..., or one line on the socket;\n"
    "replies begin with OK or ERROR):\n";

int runCtl(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("skypesim ctl: needs a SOCKET and a COMMAND (see --help)\n", stderr);
    return 2;
  }
  std::string line;
  for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
  std::string reply, error;
  if (!skypesim::ControlSocket::request(argv[2], line, &reply, &error)) {
    // Nothing reached: a failure, not a bad command line.
    std::fprintf(stderr, "skypesim ctl: %s\n", error.c_str());
    return 1;
  }
  std::fputs(reply.c_str(), stdout);
  return reply.rfind("OK", 0) == 0 ? 0 : 1;
}

// Accepts a whole decimal number from 0 to max. No digits at all and trailing text such as "10ms"
// are refused. On overflow strtoll returns the largest long long, which the limits used here
// reject. *out is written only on success.
bool toInt(const char* text, long long max, long long* out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return runCtl(argc, argv);
  std::string configPath, controlPath;
  long long latency = -1, bandwidth = -1, holdMessages = -1, holdBytes = -1;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::printf("%s%s%s", kUsage, kHelp, skypesim::kControlHelp);
      return 0;
    } else if (a == "--version") {
      std::printf("%s\n", programVersionLine().c_str());
      return 0;
    } else if (a == "--config" && more) {
      configPath = argv[++i];
    } else if (a == "--control" && more) {
      controlPath = argv[++i];
    } else if (a == "--latency" && more && toInt(argv[i + 1], 3600000, &latency)) {
      ++i;
    } else if (a == "--bandwidth" && more && toInt(argv[i + 1], 1LL << 40, &bandwidth)) {
      ++i;
    } else if (a == "--hold" && i + 2 < argc && toInt(argv[i + 1], 100000, &holdMessages) &&
               toInt(argv[i + 2], 1LL << 40, &holdBytes) && holdMessages > 0 && holdBytes > 0) {
      i += 2;
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else {
      std::fprintf(stderr, "skypesim: bad argument '%s' (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (configPath.empty()) {
    std::fprintf(stderr, "skypesim: --config FILE is required (see --help)\n");
    return 2;
  }
  skypesim::SimConfig config;
  std::string error;
  if (!platform::checkSettingsFolderOf(configPath, &error)) {
    std::fprintf(stderr, "skypesim: %s\n", error.c_str());
    return 1;
  }
  if (!skypesim::loadConfig(configPath, &config, &error)) {
    std::fprintf(stderr, "skypesim: %s\n", error.c_str());
    return 2;
  }
  if (latency >= 0) config.pacing.latencyMs = static_cast<int>(latency);
  if (bandwidth >= 0) config.pacing.bandwidth = bandwidth;
  if (holdMessages > 0) config.pacing.holdMessages = static_cast<int>(holdMessages);
  if (holdBytes > 0) config.pacing.holdBytes = static_cast<std::size_t>(holdBytes);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  platform::PollLoop loop;
  platform::setLoop(&loop);
  const int signalFd = platform::watchTerminateSignals();
  if (signalFd < 0) return 1;
  loop.watchReadable(signalFd, [&loop] {
    platform::drainTerminateSignals();
    loop.quit(0);
  });

  skypesim::SimCore core(config);
  skypesim::SimServer server(core, verbose);
  if (!server.open(controlPath, &error)) {
    std::fprintf(stderr, "skypesim: %s\n", error.c_str());
    return 1;
  }
  std::printf("skypesim: ready\n");
  int code = loop.run();
  server.close();
  platform::setLoop(nullptr);
  std::printf("skypesim: stopped\n");
  return code;
}
