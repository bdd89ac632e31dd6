#include "support/cpropaty.h"

#include <algorithm>
#include <cstring>

#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "support/qb_eventlog.h"

namespace {

constexpr const char* kSystem = "SYSTEM";
constexpr const char* kClient = "CLIENT";
constexpr std::size_t kFtpApplicationBytes = 256;
constexpr std::size_t kPaceBytes = 32;
constexpr const char* kAbsent = "\x01";  // a default no file value can equal

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

CPropaty::CPropaty() {
  folder_ = platform::settingsFolder();
  settingsFile_ = folder_ + "/" + kSettingsFileName;
}

CPropaty::~CPropaty() = default;

void CPropaty::setAutoConnectUser(const char* user) {
  char field[kAutoConnectUserBytes + 1];
  platform::copyText(field, sizeof field, user != nullptr ? user : "");
  autoConnectUser_ = field;
}

void CPropaty::load() {
  const char* file = settingsFile_.c_str();
  setAppMode(platform::getPrivateProfileInt(kSystem, "APPMODE", 0, file));
  setEnableUser(platform::getPrivateProfileInt(kSystem, "ENABLEUSER", 0, file));
  setSoundMode(platform::getPrivateProfileInt(kSystem, "SOUNDMODE", 1, file));
  setAutoConnect(platform::getPrivateProfileInt(kClient, "AUTOCONNECT", 0, file));
  char user[kAutoConnectUserBytes + 1];
  platform::getPrivateProfileString(kClient, "AUTOCONNECTUSER", "", user, sizeof user, file);
  setAutoConnectUser(user);

  eventLogSwitch_ = platform::getPrivateProfileInt(kSystem, "EVENTLOG", 0, file);
  if (QB_EVENTLOG::exists()) QB_EVENTLOG::getInstance()->setEnabled(eventLogSwitch_);
  char ftp[kFtpApplicationBytes];
  platform::getPrivateProfileString(kSystem, "FTPAPPLICATION", "", ftp, sizeof ftp, file);
  ftpApplicationName_ = ftp;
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

void CPropaty::save() {
  const char* file = settingsFile_.c_str();
  platform::writePrivateProfileInt(kSystem, "APPMODE", getAppMode(), file);
  platform::writePrivateProfileInt(kSystem, "ENABLEUSER", getEnableUser(), file);
  platform::writePrivateProfileInt(kSystem, "SOUNDMODE", getSoundMode(), file);
  platform::writePrivateProfileInt(kClient, "AUTOCONNECT", getAutoConnect(), file);
  platform::writePrivateProfileString(kClient, "AUTOCONNECTUSER", getAutoConnectUser().c_str(),
                                      file);
}
