#pragma once
// The settings object: PontraForCVS.ini in the settings folder (platform::settingsFolder), sections
// SYSTEM, CLIENT and the tunnel entries ENTRY0 to ENTRY4.

#include <string>

#include "support/cpontrapropaty.h"
#include "support/qb_settingkeys.h"
#include "support/qb_tunnelentry.h"

class CPropaty : public CPontraPropaty {
 public:
  static constexpr const char* kSettingsFileName = "PontraForCVS.ini";
  static constexpr std::size_t kAutoConnectUserBytes = 260;

  CPropaty();
  ~CPropaty() override;

  int getEnableUser() override { return keys_.integer(enableUser_); }
  void setEnableUser(int value) override { keys_.setInteger(enableUser_, value); }
  int isEntryEnabled(int entry) override;
  void setEntryEnabled(int entry, int value) override;
  int getClientPort(int entry) override;
  void setClientPort(int entry, int port) override;
  int getAppMode() override { return keys_.integer(appMode_); }
  // The mode decides which ports the entries use, so their check is made again.
  void setAppMode(int mode) override;
  std::string getHost(int entry) override;
  void setHost(int entry, const char* host) override;
  int getServerPort(int entry) override;
  void setServerPort(int entry, int port) override;
  int getAutoConnect() override { return keys_.integer(autoConnect_); }
  void setAutoConnect(int value) override { keys_.setInteger(autoConnect_, value); }
  std::string getAutoConnectUser() override { return keys_.text(autoConnectUser_); }
  void setAutoConnectUser(const char* user) override;
  void setSoundMode(int value) override { keys_.setInteger(soundMode_, value); }
  int getSoundMode() override { return keys_.integer(soundMode_); }
  int getAllowManyPeers() override { return keys_.integer(allowManyPeers_); }
  std::string getFtpApplicationName() override { return keys_.text(ftpApplication_); }
  int getPacketsPerTick() override { return packetsPerTick_; }
  std::string getEntryDisplayName(int entry) override;
  int isEntryFtp(int entry) override;
  std::string getEntryAllow(int entry) override;
  std::string getEntryProblem(int entry) override;
  int getMaxConnections() override { return keys_.integer(maxConnections_); }

  // The entry as the file has it, for the tunnel-entries dialog; setEntry takes it back (the
  // entry's problems are found again) and saveEntry writes its section (1 when written; else
  // the reason is in the entry's saveError()).
  QB_TUNNELENTRY getEntry(int entry) const;
  void setEntry(const QB_TUNNELENTRY& entry);
  int saveEntry(int entry);
  void setEntryUnusable(int entry, const std::string& why) override;

  void load();
  // 1 when the file was written; 0 when it could not be (the file is as it was; the reason is
  // in saveError() and a trace line).
  int save();
  const std::string& saveError() const { return keys_.saveError(); }

  // SYSTEM/PACKETSPERTICK as written in the file: kDefaultPacketsPerTick when absent; a value
  // that is not a whole number from 1 to kMaxPacketsPerTick is traced and read as 1.
  static int parsePacketsPerTick(const char* text);
  static constexpr int kDefaultMaxConnections = 8;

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
  QB_SETTINGKEYS::Key allowManyPeers_;
  QB_SETTINGKEYS::Key maxConnections_;
  // SYSTEM/PACKETSPERTICK: read by load, never written by save.
  int packetsPerTick_ = kDefaultPacketsPerTick;

  void loadEntries();
  // Finds again why each entry switched on cannot run: its keys, then a client port that an
  // entry before it already has.
  void checkEntries();
  bool validEntry(int entry) const { return entry >= 0 && entry < QB_TUNNELENTRY::kEntries; }
  // [ENTRY0] to [ENTRY4]: read by load, written only by saveEntry, never by save.
  QB_TUNNELENTRY entries_[QB_TUNNELENTRY::kEntries] = {QB_TUNNELENTRY(0), QB_TUNNELENTRY(1),
                                                       QB_TUNNELENTRY(2), QB_TUNNELENTRY(3),
                                                       QB_TUNNELENTRY(4)};
  std::string problems_[QB_TUNNELENTRY::kEntries];
  std::string unusable_[QB_TUNNELENTRY::kEntries];
};
