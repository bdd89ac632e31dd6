#pragma once
// Private-profile (INI) files on SimpleIni: case-insensitive sections and keys, a missing key or
// file gives the default, other keys are kept, the file is created on the first write, integers
// as "%d", integer reads take the leading decimal digits ("12x" is 12, "x" is 0). Paths use "/".
// A symbolic link in the file's place is neither read nor replaced. Lines that are neither a
// [section], a key=value, a comment nor blank (and lines with a NUL byte or that are not UTF-8)
// are left out when the file is read; a read-only file is never replaced.

#include <cstddef>
#include <map>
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

// The value the integer readers take from a text: its leading decimal digits, with a sign.
int profileInt(const char* text);

enum class ProfileState {
  kRead,         // every line parsed
  kMissing,      // no such file: every key is absent
  kUnreadable,   // cannot be opened or read (a symbolic link, a folder, no permission)
  kUnparseable,  // read, but some lines are not a profile's; the others are in values
};

// A profile file as it was at one reading.
struct ProfileSnapshot {
  ProfileState state = ProfileState::kMissing;
  std::string problem;  // for kUnreadable and kUnparseable: why, for a trace line
  // The value of a key (sections and keys case-insensitive), nullptr when absent.
  const char* find(const std::string& section, const std::string& key) const;
  std::map<std::string, std::string> values;  // lower-case "section\nkey"
};
ProfileSnapshot readPrivateProfile(const char* file);

struct ProfileEntry {
  std::string section;
  std::string key;
  std::string value;
  bool onlyWhenMissing = false;  // a value the file already holds stays as it is
};
struct ProfileWriteResult {
  std::string error;      // why nothing was written
  std::string keptAside;  // where a file that did not parse was kept before it was replaced
};
// Sets the entries with one replacement of the file (made if missing). A file that does not
// parse is first kept beside it as FILE.bad-YYYYMMDD-HHMMSS. 1 when written; 0 with the reason
// in result->error, and then the file is as it was: also when it is read-only, cannot be read,
// or a value holds a line end.
int writePrivateProfileEntries(const std::vector<ProfileEntry>& entries, const char* file,
                               ProfileWriteResult* result);

}  // namespace platform
