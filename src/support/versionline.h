#pragma once
// The version line every program prints for --version: the About dialog's first line, built from
// the compiled-in version table. Any thread.

#include <string>

// "PontraForCVS Ⅱ Ver.:2- 1- 3- 138" for version 2.1.3.138.
std::string programVersionLine();
