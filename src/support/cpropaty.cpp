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
  allowManyPeers_ = keys_.addInteger(kSystem, "ALLOWMANYPEERS", 0, 1, 1, kReadOnly);
  maxConnections_ = keys_.addInteger(kClient, "MAXCONNECTIONS", 1, kMaxConnections,
                                     kDefaultMaxConnections, kReadOnly);
}

CPropaty::~CPropaty() = default;

void CPropaty::setAppMode(int mode) {
  // A HOST that did not resolve kept a server's entry off; the engine checks again for a server.
  if (mode != getAppMode())
    for (std::string& why : unusable_) why.clear();
  keys_.setInteger(appMode_, mode);
  checkEntries();
}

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
  loadEntries();
}

void CPropaty::loadEntries() {
  // keys_.load told what the file holds that does not parse.
  platform::ProfileSnapshot file = platform::readPrivateProfile(settingsFile_.c_str());
  for (QB_TUNNELENTRY& entry : entries_) entry.load(file);
  for (std::string& why : unusable_) why.clear();
  checkEntries();
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    if (problems_[i].empty()) continue;
    platform::trace("CPropaty: [%s] %s stays off: %s\n", QB_TUNNELENTRY::sectionName(i),
                    entries_[i].displayName().c_str(), problems_[i].c_str());
  }
}

void CPropaty::checkEntries() {
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    const QB_TUNNELENTRY& entry = entries_[i];
    problems_[i].clear();
    if (entry.enabled() == 0) continue;
    problems_[i] = entry.keyProblem();
    // Only a client listens on CLIENTPORT: server entries may share it (two hosts on port 80).
    if (!problems_[i].empty() || getAppMode() != 1) continue;
    for (int before = 0; before < i; ++before) {
      if (entries_[before].enabled() == 0 || !problems_[before].empty() ||
          entries_[before].clientPort() != entry.clientPort())
        continue;
      char text[200];
      std::snprintf(text, sizeof text, "CLIENTPORT %d is [%s] %s's already", entry.clientPort(),
                    QB_TUNNELENTRY::sectionName(before), entries_[before].displayName().c_str());
      problems_[i] = text;
      break;
    }
  }
}

int CPropaty::isEntryEnabled(int entry) {
  if (!validEntry(entry)) return 0;
  return entries_[entry].enabled() != 0 && problems_[entry].empty() && unusable_[entry].empty() ? 1
                                                                                                : 0;
}

void CPropaty::setEntryEnabled(int entry, int value) {
  if (!validEntry(entry)) return;
  entries_[entry].setEnabled(value);
  checkEntries();
}

int CPropaty::getClientPort(int entry) {
  return validEntry(entry) ? entries_[entry].clientPort() : 0;
}

void CPropaty::setClientPort(int entry, int port) {
  if (!validEntry(entry)) return;
  entries_[entry].setClientPortText(std::to_string(port));
  checkEntries();
}

std::string CPropaty::getHost(int entry) {
  return validEntry(entry) ? entries_[entry].host() : "";
}

void CPropaty::setHost(int entry, const char* host) {
  if (!validEntry(entry)) return;
  entries_[entry].setHost(host);
  unusable_[entry].clear();
}

int CPropaty::getServerPort(int entry) {
  return validEntry(entry) ? entries_[entry].serverPort() : 0;
}

void CPropaty::setServerPort(int entry, int port) {
  if (!validEntry(entry)) return;
  entries_[entry].setServerPortText(std::to_string(port));
  checkEntries();
}

std::string CPropaty::getEntryDisplayName(int entry) {
  return validEntry(entry) ? entries_[entry].displayName() : "";
}

int CPropaty::isEntryFtp(int entry) {
  return validEntry(entry) ? entries_[entry].ftp() : 0;
}

std::string CPropaty::getEntryAllow(int entry) {
  return validEntry(entry) ? entries_[entry].allow() : "";
}

std::string CPropaty::getEntryProblem(int entry) {
  if (!validEntry(entry)) return "";
  return !problems_[entry].empty() ? problems_[entry] : unusable_[entry];
}

QB_TUNNELENTRY CPropaty::getEntry(int entry) const {
  return validEntry(entry) ? entries_[entry] : QB_TUNNELENTRY(0);
}

void CPropaty::setEntry(const QB_TUNNELENTRY& entry) {
  if (!validEntry(entry.index())) return;
  if (!(entries_[entry.index()].hostText() == entry.hostText())) unusable_[entry.index()].clear();
  entries_[entry.index()] = entry;
  checkEntries();
}

int CPropaty::saveEntry(int entry) {
  if (!validEntry(entry)) return 0;
  return entries_[entry].save(settingsFile_);
}

void CPropaty::setEntryUnusable(int entry, const std::string& why) {
  if (!validEntry(entry)) return;
  unusable_[entry] = why;
  platform::trace("CPropaty: [%s] %s stays off: %s\n", QB_TUNNELENTRY::sectionName(entry),
                  entries_[entry].displayName().c_str(), why.c_str());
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
    platform::trace("CPropaty: PACKETSPERTICK=%s is not 1 to %d; %d is used\n", text,
                    kMaxPacketsPerTick, kDefaultPacketsPerTick);
    return kDefaultPacketsPerTick;
  }
  return value;
}

int CPropaty::save() {
  return keys_.save(settingsFile_);
}
