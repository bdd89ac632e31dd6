#pragma once
// The settings interface: the process-wide settings object, reached through getInstance, plus
// the work folder and the log state file path that the engine hands to the event log.

#include <string>

class CPontraPropaty {
 public:
  static constexpr const char* kLogStateFileName = "PontraForTcp.ini";

  // Takes the event log's folder (platform::stateFolder: the current directory unless start-up
  // chose one) and registers the instance.
  CPontraPropaty();
  CPontraPropaty(const CPontraPropaty&) = delete;
  CPontraPropaty& operator=(const CPontraPropaty&) = delete;

  static CPontraPropaty* getInstance();

  // Virtual operations in slot order.
  virtual int getEnableUser() = 0;
  virtual void setEnableUser(int value) = 0;
  virtual int isEntryEnabled(int entry) { return 1; }
  virtual void setEntryEnabled(int entry, int value) {}
  virtual int getClientPort(int entry) { return 2401; }
  virtual void setClientPort(int entry, int port) {}
  virtual int getAppMode() = 0;
  virtual void setAppMode(int mode) = 0;
  virtual std::string getHost(int entry) { return "localhost"; }
  virtual void setHost(int entry, const char* host) {}
  virtual int getServerPort(int entry) { return 2401; }
  virtual void setServerPort(int entry, int port) {}
  virtual int getAutoConnect() = 0;
  virtual void setAutoConnect(int value) = 0;
  virtual std::string getAutoConnectUser() = 0;
  virtual void setAutoConnectUser(const char* user) = 0;
  virtual int getUnused1() { return 0; }
  virtual void setUnused1(int) {}
  virtual void setSoundMode(int value) = 0;
  virtual int getSoundMode() = 0;
  virtual int getUnused2() { return 0; }
  virtual void setUnused2(int) {}
  virtual int getUnused3() { return 0; }
  virtual void setUnused3(int) {}
  virtual int getUnused4() { return 0; }
  virtual void setUnused4(int) {}
  virtual int getUnused5() { return 0; }
  virtual void setUnused5(int) {}
  virtual int getUnused6() { return 0; }
  virtual void setUnused6(int) {}
  virtual int getAllowManyPeers() { return 0; }
  virtual ~CPontraPropaty();
  virtual std::string getFtpApplicationName() { return ""; }
  // Packets a stream may write per 20 ms tick, and an endpoint may read and write per relay
  // cycle: 1 to kMaxPacketsPerTick.
  virtual int getPacketsPerTick() { return 1; }
  // Tunnel entries: the name that log lines, the window and pontractl show; 1 when the entry's
  // streams carry FTP; the contacts that may open its streams ("" leaves it to ENABLEUSER and
  // the selected contact); why an entry that is switched on stays off ("" while it may run).
  virtual std::string getEntryDisplayName(int entry);
  virtual int isEntryFtp(int entry) { return 0; }
  virtual std::string getEntryAllow(int entry) { return ""; }
  virtual std::string getEntryProblem(int entry) { return ""; }
  // An entry that cannot run for a reason found outside the settings file (a HOST that does not
  // resolve): off until the settings are read again.
  virtual void setEntryUnusable(int entry, const std::string& why) {}
  // Client mode: streams of one entry to one contact, one connection each (1 to
  // kMaxConnections); a server takes no more from one contact either.
  virtual int getMaxConnections() { return 1; }

  static constexpr int kMaxPacketsPerTick = 64;
  // The pace of settings that name none.
  static constexpr int kDefaultPacketsPerTick = 16;
  static constexpr int kMaxConnections = 64;

  const std::string& workFolder() const { return workFolder_; }
  const std::string& logStateFile() const { return logStateFile_; }

 private:
  std::string workFolder_;
  std::string logStateFile_;
};

// Display name of a tunnel entry, 0 to 4, as the settings object names it ("" for any other
// number). Valid until the entry's name changes.
const char* getEntryName(int entry);
