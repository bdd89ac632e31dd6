#pragma once
// The control line protocol: one command line in, a reply beginning "OK" or "ERROR" out.

#include <string>

#include "simcore.h"

namespace skypesim {

// The control commands, for --help and the "help" command.
extern const char* const kControlHelp;

// Runs one control line on the core. *stop is set when the program should end.
std::string runControl(SimCore& core, const std::string& line, bool* stop);

}  // namespace skypesim
