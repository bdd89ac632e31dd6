#pragma once
// The settings object: PontraForCVS.ini in the settings folder (platform::settingsFolder), sections
// SYSTEM, CLIENT and the tunnel entries ENTRY0 to ENTRY4.

#include <string>

#include "support/cpontrapropaty.h"
#include "support/qb_tunnelentry.h"

class CPropaty : public CPontraPropaty {
 public:
  static constexpr const char* kSettingsFileName = "PontraForCVS.ini";
  static constexpr std::size_t kAutoConnectUserBytes = 260;

  CPropaty();
  ~CPropaty() override;

  int getEnableUser() override { return enableUser_; }
  void setEnableUser(int value) override { enableUser_ = value; }
  int isEntryEnabled(int entry) override;
  void setEntryEnabled(int entry, int value) override;
  int getClientPort(int entry) override;
  void setClientPort(int entry, int port) override;
  int getAppMode() override { return appMode_; }
  void setAppMode(int mode) override { appMode_ = mode; }
  std::string getHost(int entry) override;
  void setHost(int entry, const char* host) override;
  int getServerPort(int entry) override;
  void setServerPort(int entry, int port) override;
  int getAutoConnect() override { return autoConnect_; }
  void setAutoConnect(int value) override { autoConnect_ = value; }
  std::string getAutoConnectUser() override { return autoConnectUser_; }
  void setAutoConnectUser(const char* user) override;
  void setSoundMode(int value) override { soundMode_ = value; }
  int getSoundMode() override { return soundMode_; }
  int getAllowManyPeers() override { return allowManyPeers_; }
  std::string getFtpApplicationName() override { return ftpApplicationName_; }
  int getPacketsPerTick() override { return packetsPerTick_; }
  std::string getEntryDisplayName(int entry) override;
  int isEntryFtp(int entry) override;
  std::string getEntryAllow(int entry) override;
  std::string getEntryProblem(int entry) override;
  int getMaxConnections() override { return maxConnections_; }

  // The entry as the file has it, for the tunnel-entries dialog; setEntry takes it back (the
  // entry's problems are found again) and saveEntry writes its section.
  QB_TUNNELENTRY getEntry(int entry) const;
  void setEntry(const QB_TUNNELENTRY& entry);
  int saveEntry(int entry);
  void setEntryUnusable(int entry, const std::string& why) override;

  void load();
  void save();

  // SYSTEM/PACKETSPERTICK as written in the file: 1 when absent; a value that is not a whole
  // number from 1 to kMaxPacketsPerTick is traced and read as 1.
  static int parsePacketsPerTick(const char* text);
  static constexpr int kDefaultMaxConnections = 8;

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
  int packetsPerTick_ = 1;          // SYSTEM/PACKETSPERTICK: read by load, never written by save
  // The tunnel keys below are read by load and written only by saveEntry, never by save.
  int allowManyPeers_ = 1;                       // SYSTEM/ALLOWMANYPEERS
  int maxConnections_ = kDefaultMaxConnections;  // CLIENT/MAXCONNECTIONS
  void loadEntries(const char* file);
  // Finds again why each entry switched on cannot run: its keys, then a client port that an
  // entry before it already has.
  void checkEntries();
  bool validEntry(int entry) const { return entry >= 0 && entry < QB_TUNNELENTRY::kEntries; }
  QB_TUNNELENTRY entries_[QB_TUNNELENTRY::kEntries] = {QB_TUNNELENTRY(0), QB_TUNNELENTRY(1),
                                                       QB_TUNNELENTRY(2), QB_TUNNELENTRY(3),
                                                       QB_TUNNELENTRY(4)};
  std::string problems_[QB_TUNNELENTRY::kEntries];
  std::string unusable_[QB_TUNNELENTRY::kEntries];
};
