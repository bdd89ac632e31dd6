#include "support/cpropaty.h"

#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "support/qb_eventlog.h"

namespace {

constexpr const char* kSystem = "SYSTEM";
constexpr const char* kClient = "CLIENT";
constexpr std::size_t kFtpApplicationBytes = 256;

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
