#pragma once
// The program's whole life: one copy per desktop, the debug console switch, the program's folder
// as the working folder, then the main window until it closes.

#include <string>
#include <vector>

class CMarloOneApp {
 public:
  static constexpr const char* kDebugSwitch = "-X473";

  // Returns the process's exit code.
  int run(int argc, char** argv);

  // 1 when some argument after the program name is exactly "-X473".
  static int hasDebugSwitch(const std::vector<std::string>& args);
  // The folder of the running program file (directory of /proc/self/exe); "" when unknown.
  static std::string programFolder();
};
