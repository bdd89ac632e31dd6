#include "support/cpropaty.h"

#include <algorithm>
#include <cstring>

#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/trace.h"
#include "support/qb_eventlog.h"

namespace {

constexpr const char* kSystem = "SYSTEM";
constexpr const char* kClient = "CLIENT";
constexpr std::size_t kFtpApplicationBytes = 255;
constexpr auto kSaved = QB_SETTINGKEYS::kSaved;
constexpr auto kReadOnly = QB_SETTINGKEYS::kReadOnly;
constexpr std::size_t kPaceBytes = 32;
constexpr const char* kAbsent = "\x01";  // a default no file value can equal

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

CPropaty::CPropaty() {
  folder_ = platform::settingsFolder();
  settingsFile_ = folder_ + "/" + kSettingsFileName;
  // save writes the kSaved keys in this order.
  appMode_ = keys_.addInteger(kSystem, "APPMODE", 0, 1, 0, kSaved);
  enableUser_ = keys_.addInteger(kSystem, "ENABLEUSER", 0, 1, 0, kSaved);
  soundMode_ = keys_.addInteger(kSystem, "SOUNDMODE", 0, 1, 1, kSaved);
  autoConnect_ = keys_.addInteger(kClient, "AUTOCONNECT", 0, 1, 0, kSaved);
  autoConnectUser_ = keys_.addText(kClient, "AUTOCONNECTUSER", kAutoConnectUserBytes, "", kSaved);
  eventLog_ = keys_.addInteger(kSystem, "EVENTLOG", 0, 1, 0, kReadOnly);
  ftpApplication_ = keys_.addText(kSystem, "FTPAPPLICATION", kFtpApplicationBytes, "", kReadOnly);
}

CPropaty::~CPropaty() = default;

void CPropaty::setAutoConnectUser(const char* user) {
  keys_.setText(autoConnectUser_, user);
}

void CPropaty::load() {
  const char* file = settingsFile_.c_str();
  keys_.load(settingsFile_);
  if (QB_EVENTLOG::exists()) QB_EVENTLOG::getInstance()->setEnabled(getEventLogSwitch());
  char pace[kPaceBytes];
  platform::getPrivateProfileString(kSystem, "PACKETSPERTICK", kAbsent, pace, sizeof pace, file);
  packetsPerTick_ = parsePacketsPerTick(std::strcmp(pace, kAbsent) == 0 ? nullptr : pace);
}

int CPropaty::parsePacketsPerTick(const char* text) {
  if (text == nullptr) return kDefaultPacketsPerTick;
  const char* p = text;
  while (isBlank(*p)) ++p;
  int value = 0;
  int digits = 0;
  // Saturates: any long number is out of range all the same.
  for (; *p >= '0' && *p <= '9'; ++p, ++digits)
    value = std::min(value * 10 + (*p - '0'), kMaxPacketsPerTick + 1);
  while (isBlank(*p)) ++p;
  if (digits == 0 || *p != '\0' || value < 1 || value > kMaxPacketsPerTick) {
    platform::trace("CPropaty: PACKETSPERTICK=%s is not 1 to %d; 1 is used\n", text,
                    kMaxPacketsPerTick);
    return 1;
  }
  return value;
}

int CPropaty::save() {
  return keys_.save(settingsFile_);
}
