#pragma once
// The settings object: PontraForCVS.ini in the settings folder (platform::settingsFolder), sections
// SYSTEM and CLIENT.

#include <string>

#include "support/cpontrapropaty.h"

class CPropaty : public CPontraPropaty {
 public:
  static constexpr const char* kSettingsFileName = "PontraForCVS.ini";
  static constexpr std::size_t kAutoConnectUserBytes = 260;

  CPropaty();
  ~CPropaty() override;

  int getEnableUser() override { return enableUser_; }
  void setEnableUser(int value) override { enableUser_ = value; }
  int isEntryEnabled(int entry) override { return 1; }
  void setEntryEnabled(int entry, int value) override {}
  int getClientPort(int entry) override { return 2401; }
  void setClientPort(int entry, int port) override {}
  int getAppMode() override { return appMode_; }
  void setAppMode(int mode) override { appMode_ = mode; }
  std::string getHost(int entry) override { return "localhost"; }
  void setHost(int entry, const char* host) override {}
  int getServerPort(int entry) override { return 2401; }
  void setServerPort(int entry, int port) override {}
  int getAutoConnect() override { return autoConnect_; }
  void setAutoConnect(int value) override { autoConnect_ = value; }
  std::string getAutoConnectUser() override { return autoConnectUser_; }
  void setAutoConnectUser(const char* user) override;
  void setSoundMode(int value) override { soundMode_ = value; }
  int getSoundMode() override { return soundMode_; }
  int getAllowManyPeers() override { return 0; }
  std::string getFtpApplicationName() override { return ftpApplicationName_; }
  int getPacketsPerTick() override { return packetsPerTick_; }

  void load();
  void save();

  // SYSTEM/PACKETSPERTICK as written in the file: kDefaultPacketsPerTick when absent; a value
  // that is not a whole number from 1 to kMaxPacketsPerTick is traced and read as 1.
  static int parsePacketsPerTick(const char* text);

  // The event log's master switch (SYSTEM/EVENTLOG): read by load, never written by save.
  int getEventLogSwitch() const { return eventLogSwitch_; }
  const std::string& settingsFile() const { return settingsFile_; }

 private:
  std::string folder_;
  std::string settingsFile_;
  int appMode_ = 0;
  int soundMode_ = 1;
  int enableUser_ = 0;
  int autoConnect_ = 0;
  std::string autoConnectUser_;
  int eventLogSwitch_ = 0;
  std::string ftpApplicationName_;  // SYSTEM/FTPAPPLICATION: read by load, never written by save
  int packetsPerTick_ =
      kDefaultPacketsPerTick;  // SYSTEM/PACKETSPERTICK: read by load, never written by save
};
