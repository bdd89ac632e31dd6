/*
 * Builds the version text on first demand and keeps it in a static buffer, so the pointer from
 * getVersionText stays valid as long as the process runs.
 */
#include "ui/versiontext.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/text.h"

namespace {

char gVersionBuffer[256];
bool gVersionFilled = false;
int gTableReads = 0;

}  // namespace

namespace versiontext {

std::string fromTable(const char* translation, const versiontable::Entry* strings,
                      std::size_t count) {
  if (translation == nullptr || translation[0] == '\0' || strings == nullptr) return "";
  for (std::size_t i = 0; i < count; ++i) {
    if (std::strcmp(strings[i].key, "ProductVersion") != 0) continue;
    char text[256];
    // The prefix takes 5 of the 256 bytes and the ending NUL one, so a value longer than 250 bytes
    // is cut.
    std::snprintf(text, sizeof text, "Ver.:%s", strings[i].value);
    return text;
  }
  // A translation without a product version: the prefix alone.
  return "Ver.:";
}

int tableReads() {
  return gTableReads;
}

}  // namespace versiontext

const char* getVersionText() {
  if (gVersionFilled) return gVersionBuffer;
  ++gTableReads;
  std::string text = versiontext::fromTable(versiontable::kTranslation, versiontable::kStrings,
                                            std::size(versiontable::kStrings));
  platform::copyText(gVersionBuffer, sizeof gVersionBuffer, text.c_str());
  // An empty text is not remembered: the next call reads the table again and raises the count once
  // more.
  if (!text.empty()) gVersionFilled = true;
  return gVersionBuffer;
}
