#pragma once
// The program's whole life: the command line, one copy per desktop, the debug console switch,
// the folders of the settings and the event log, then the main window until it closes.

#include <string>
#include <vector>

#include "platform/folders.h"

class CMarloOneApp {
 public:
  static constexpr const char* kDebugSwitch = "-X473";
  static constexpr const char* kNoDisplay =
      "pontra: no display; set DISPLAY, or QT_QPA_PLATFORM=offscreen for a run without windows";

  struct Arguments {
    int debug = 0;
    bool help = false;
    bool version = false;
    std::string configDir;  // --config DIR
    std::string error;      // set for an unknown or incomplete argument
  };

  // Returns the process's exit code: 0 after the window closed, 1 when the program could not
  // start, 2 for a bad command line.
  int run(int argc, char** argv);

  // 1 when some argument after the program name is exactly "-X473".
  static int hasDebugSwitch(const std::vector<std::string>& args);
  // Our options; Qt's own (-platform NAME, -style NAME, ...) pass untouched.
  static Arguments parseArguments(const std::vector<std::string>& args);
  // The help text, naming the settings file, the event log and the desktop this run would use.
  static std::string usage(const Arguments& arguments);
  // "" when Qt can show windows (a display, or a platform that needs none); else kNoDisplay.
  static std::string missingDisplay(const std::vector<std::string>& args,
                                    const platform::EnvLookup& env = nullptr);
  // The folder of the running program file (directory of /proc/self/exe); "" when unknown.
  static std::string programFolder();
};
