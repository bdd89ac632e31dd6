#include "support/versionline.h"

#include <algorithm>
#include <cstring>

#include "version_table.h"

namespace {

const char* tableValue(const char* key) {
  for (const versiontable::Entry& entry : versiontable::kStrings)
    if (std::strcmp(entry.key, key) == 0) return entry.value;
  return "";
}

}  // namespace

std::string programVersionLine() {
  // The About dialog writes the table's separators this way; so does every --version.
  std::string version = std::string("Ver.:") + tableValue("ProductVersion");
  std::replace(version.begin(), version.end(), ',', '-');
  std::replace(version.begin(), version.end(), ';', '.');
  return std::string(tableValue("FileDescription")) + " " + version;
}
