#pragma once
// The whole life of pontra-headless, the gateway without a window: the command line, the desktop
// and its one-gateway lock, the folders, then the engine on the core's own loop until SIGTERM,
// SIGINT, the quit message or --quit-after. Main thread only.

#include <string>
#include <vector>

#include "headless/qb_headlessgate.h"
#include "platform/loop.h"

class QB_HEADLESSAPP {
 public:
  static constexpr const char* kDebugSwitch = "-X473";
  static constexpr const char* kName = "pontra-headless";

  struct Arguments {
    int debug = 0;
    bool help = false;
    bool version = false;
    std::string configDir;
    std::string desktop;
    int quitAfterSeconds = 0;
    QB_HEADLESSGATE::Options gate;
    std::string error;  // set for an unknown, incomplete or bad argument
  };

  static Arguments parseArguments(const std::vector<std::string>& args);
  static std::string usage(const Arguments& arguments);

  // The exit code: 0 after a requested end, 1 when it could not start, 2 for a bad command line.
  int run(int argc, char** argv);

 private:
  int runGateway(const Arguments& arguments, platform::PollLoop& loop);
};
