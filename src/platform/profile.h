#pragma once
// Private-profile (INI) files on SimpleIni: case-insensitive sections and keys, a missing key or
// file gives the default, other keys are kept, the file is created on the first write, integers
// as "%d", integer reads take the leading decimal digits ("12x" is 12, "x" is 0). Paths use "/".

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

int getPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* file);

// Copies the value (or the default) into out, cut at a character boundary to size - 1 bytes.
// Returns the number of bytes copied.
std::size_t getPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                    char* out, std::size_t size, const char* file);

// 1 when the file was written, 0 otherwise.
int writePrivateProfileString(const char* section, const char* key, const char* value,
                              const char* file);
int writePrivateProfileInt(const char* section, const char* key, int value, const char* file);

// Sets several keys of one section with one write of the file; 1 when written, 0 otherwise
// (then nothing is changed).
using ProfileValues = std::vector<std::pair<std::string, std::string>>;
int writePrivateProfileStrings(const char* section, const ProfileValues& values, const char* file);

}  // namespace platform
