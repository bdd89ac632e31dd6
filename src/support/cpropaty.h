#pragma once
// The settings object: PontraForCVS.ini in the settings folder (platform::settingsFolder), sections
// SYSTEM and CLIENT.

#include <string>

#include "support/cpontrapropaty.h"
#include "support/qb_settingkeys.h"

class CPropaty : public CPontraPropaty {
 public:
  static constexpr const char* kSettingsFileName = "PontraForCVS.ini";
  static constexpr std::size_t kAutoConnectUserBytes = 260;

  CPropaty();
  ~CPropaty() override;

  int getEnableUser() override { return keys_.integer(enableUser_); }
  void setEnableUser(int value) override { keys_.setInteger(enableUser_, value); }
  int isEntryEnabled(int entry) override { return 1; }
  void setEntryEnabled(int entry, int value) override {}
  int getClientPort(int entry) override { return 2401; }
  void setClientPort(int entry, int port) override {}
  int getAppMode() override { return keys_.integer(appMode_); }
  void setAppMode(int mode) override { keys_.setInteger(appMode_, mode); }
  std::string getHost(int entry) override { return "localhost"; }
  void setHost(int entry, const char* host) override {}
  int getServerPort(int entry) override { return 2401; }
  void setServerPort(int entry, int port) override {}
  int getAutoConnect() override { return keys_.integer(autoConnect_); }
  void setAutoConnect(int value) override { keys_.setInteger(autoConnect_, value); }
  std::string getAutoConnectUser() override { return keys_.text(autoConnectUser_); }
  void setAutoConnectUser(const char* user) override;
  void setSoundMode(int value) override { keys_.setInteger(soundMode_, value); }
  int getSoundMode() override { return keys_.integer(soundMode_); }
  int getAllowManyPeers() override { return 0; }
  std::string getFtpApplicationName() override { return keys_.text(ftpApplication_); }
  int getPacketsPerTick() override { return packetsPerTick_; }

  void load();
  // 1 when the file was written; 0 when it could not be (the file is as it was; the reason is
  // in saveError() and a trace line).
  int save();
  const std::string& saveError() const { return keys_.saveError(); }

  // SYSTEM/PACKETSPERTICK as written in the file: kDefaultPacketsPerTick when absent; a value
  // that is not a whole number from 1 to kMaxPacketsPerTick is traced and read as 1.
  static int parsePacketsPerTick(const char* text);

  // The event log's master switch (SYSTEM/EVENTLOG): read by load, never written by save.
  int getEventLogSwitch() const { return keys_.integer(eventLog_); }
  const std::string& settingsFile() const { return settingsFile_; }

 private:
  std::string folder_;
  std::string settingsFile_;
  // Every key but PACKETSPERTICK, with its range and default (the constructor lists them).
  QB_SETTINGKEYS keys_{"CPropaty"};
  QB_SETTINGKEYS::Key appMode_;
  QB_SETTINGKEYS::Key enableUser_;
  QB_SETTINGKEYS::Key soundMode_;
  QB_SETTINGKEYS::Key autoConnect_;
  QB_SETTINGKEYS::Key autoConnectUser_;
  QB_SETTINGKEYS::Key eventLog_;
  QB_SETTINGKEYS::Key ftpApplication_;
  // SYSTEM/PACKETSPERTICK: read by load, never written by save.
  int packetsPerTick_ = kDefaultPacketsPerTick;
};
