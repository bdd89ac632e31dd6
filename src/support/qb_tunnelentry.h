#pragma once
// One tunnel entry of the settings file, section [ENTRYn]: the keys as they were written, the
// values they mean after the defaults, and why an entry that was switched on stays off. Built
// and read by the settings object on the window thread.

#include <cstddef>
#include <string>
#include <vector>

#include "support/qb_settingkeys.h"

class QB_TUNNELENTRY {
 public:
  static constexpr int kEntries = 5;
  static constexpr int kDefaultPort = 2401;
  static constexpr std::size_t kNameBytes = 40;
  static constexpr std::size_t kHostBytes = 255;
  static constexpr std::size_t kAllowBytes = 1024;
  static constexpr std::size_t kAllowNameBytes = 49;

  // The defaults of entry index: entry 0 is the CVS service on 2401, the others are off.
  explicit QB_TUNNELENTRY(int index = 0);

  static const char* sectionName(int index);
  static const char* defaultName(int index);

  // Reads [ENTRYn] of file as the settings read their keys: ENABLED and FTP by the profile's
  // integer rule, a value out of 0 to 1 traced and read as its default.
  void load(const platform::ProfileSnapshot& file);
  // Writes the section's keys that changed since load; 1 when written, else 0 with the reason in
  // saveError() (the file is as it was).
  int save(const std::string& file);
  const std::string& saveError() const { return keys_.saveError(); }

  int index() const { return index_; }
  int enabled() const { return keys_.integer(enabled_); }
  void setEnabled(int value) { keys_.setInteger(enabled_, value != 0 ? 1 : 0); }
  // NAME, or the default name when NAME is empty.
  std::string displayName() const;
  const std::string& name() const { return keys_.text(name_); }
  void setName(const char* name);
  // The port keys as written ("" when absent).
  const std::string& clientPortText() const { return keys_.text(clientPort_); }
  const std::string& serverPortText() const { return keys_.text(serverPort_); }
  void setClientPortText(const std::string& text) { keys_.setText(clientPort_, text.c_str()); }
  void setServerPortText(const std::string& text) { keys_.setText(serverPort_, text.c_str()); }
  // The ports meant: an absent key takes the other port key, entry 0 without either 2401;
  // 0 when there is none or it is not a port.
  int clientPort() const;
  int serverPort() const;
  // HOST, "localhost" when absent or empty.
  std::string host() const;
  const std::string& hostText() const { return keys_.text(host_); }
  void setHost(const char* host);
  int ftp() const { return keys_.integer(ftp_); }
  void setFtp(int value) { keys_.setInteger(ftp_, value != 0 ? 1 : 0); }
  const std::string& allow() const { return keys_.text(allow_); }
  void setAllow(const char* allow);
  // The contacts ALLOW names, separated by commas or blanks, each cut as contact names are.
  std::vector<std::string> allowList() const;

  // Why the keys themselves make the entry unusable ("" when they do not): a port key that is
  // not a port from 1 to 65535, or no port at all.
  std::string keyProblem() const;

  // A port key's value: the port, 0 when absent, -1 when it is not a whole number from 1 to
  // 65535.
  static int parsePort(const std::string& text);
  bool operator==(const QB_TUNNELENTRY& other) const;

 private:
  int index_;
  QB_SETTINGKEYS keys_{"CPropaty"};
  QB_SETTINGKEYS::Key enabled_;
  QB_SETTINGKEYS::Key name_;
  QB_SETTINGKEYS::Key clientPort_;
  QB_SETTINGKEYS::Key host_;
  QB_SETTINGKEYS::Key serverPort_;
  QB_SETTINGKEYS::Key ftp_;
  QB_SETTINGKEYS::Key allow_;
};
