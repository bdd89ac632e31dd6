#include "support/qb_tunnelentry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/profile.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace {

constexpr const char* kSections[QB_TUNNELENTRY::kEntries] = {"ENTRY0", "ENTRY1", "ENTRY2", "ENTRY3",
                                                             "ENTRY4"};
constexpr const char* kDefaultNames[QB_TUNNELENTRY::kEntries] = {"CVS", "設定１", "設定２",
                                                                 "設定３", "設定４"};
constexpr const char* kAbsent = "\x01";  // a default no file value can equal
constexpr std::size_t kPortTextBytes = 32;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string cut(const char* text, std::size_t bytes) {
  if (text == nullptr) return "";
  return std::string(text, platform::utf8Fit(text, bytes));
}

// Reads a key into text; false when the key is absent.
bool readKey(const char* section, const char* key, const char* file, char* text, std::size_t size) {
  platform::getPrivateProfileString(section, key, kAbsent, text, size, file);
  return std::strcmp(text, kAbsent) != 0;
}

int readSwitch(const char* section, const char* key, int fallback, const char* file) {
  char text[kPortTextBytes];
  if (!readKey(section, key, file, text, sizeof text)) return fallback;
  int value = QB_TUNNELENTRY::parseSwitch(text);
  if (value >= 0) return value;
  platform::trace("CPropaty: [%s] %s=%s is not 0 or 1; %d is used\n", section, key, text, fallback);
  return fallback;
}

}  // namespace

QB_TUNNELENTRY::QB_TUNNELENTRY(int index) : index_(index), enabled_(index == 0 ? 1 : 0) {}

const char* QB_TUNNELENTRY::sectionName(int index) {
  return index >= 0 && index < kEntries ? kSections[index] : "";
}

const char* QB_TUNNELENTRY::defaultName(int index) {
  return index >= 0 && index < kEntries ? kDefaultNames[index] : "";
}

void QB_TUNNELENTRY::load(const char* file) {
  const char* section = sectionName(index_);
  *this = QB_TUNNELENTRY(index_);
  enabled_ = readSwitch(section, "ENABLED", enabled_, file);
  ftp_ = readSwitch(section, "FTP", 0, file);
  char text[kAllowBytes + 1];
  if (readKey(section, "NAME", file, text, sizeof text)) setName(text);
  if (readKey(section, "HOST", file, text, sizeof text)) setHost(text);
  if (readKey(section, "ALLOW", file, text, sizeof text)) setAllow(text);
  char port[kPortTextBytes];
  if (readKey(section, "CLIENTPORT", file, port, sizeof port)) clientPortText_ = port;
  if (readKey(section, "SERVERPORT", file, port, sizeof port)) serverPortText_ = port;
}

int QB_TUNNELENTRY::save(const char* file) const {
  platform::ProfileValues values = {{"ENABLED", std::to_string(enabled_)},
                                    {"NAME", name_},
                                    {"CLIENTPORT", clientPortText_},
                                    {"HOST", host_},
                                    {"SERVERPORT", serverPortText_},
                                    {"FTP", std::to_string(ftp_)},
                                    {"ALLOW", allow_}};
  return platform::writePrivateProfileStrings(sectionName(index_), values, file);
}

std::string QB_TUNNELENTRY::displayName() const {
  return name_.empty() ? defaultName(index_) : name_;
}

void QB_TUNNELENTRY::setName(const char* name) {
  // The name goes into log lines and status lines: no control characters.
  std::string text = trimmed(cut(name, kNameBytes));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  name_ = text;
}

void QB_TUNNELENTRY::setHost(const char* host) {
  host_ = trimmed(cut(host, kHostBytes));
}

void QB_TUNNELENTRY::setAllow(const char* allow) {
  allow_ = trimmed(cut(allow, kAllowBytes));
}

std::vector<std::string> QB_TUNNELENTRY::allowList() const {
  std::vector<std::string> names;
  std::string word;
  auto take = [&]() {
    if (!word.empty()) names.push_back(cut(word.c_str(), kAllowNameBytes));
    word.clear();
  };
  for (char c : allow_) {
    if (c == ',' || isBlank(c)) {
      take();
    } else {
      word += c;
    }
  }
  take();
  return names;
}

std::string QB_TUNNELENTRY::host() const {
  return host_.empty() ? "localhost" : host_;
}

int QB_TUNNELENTRY::clientPort() const {
  int port = parsePort(clientPortText_);
  if (port == 0) port = parsePort(serverPortText_);
  if (port == 0 && serverPortText_.empty() && index_ == 0) port = kDefaultPort;
  return port > 0 ? port : 0;
}

int QB_TUNNELENTRY::serverPort() const {
  int port = parsePort(serverPortText_);
  if (port == 0) port = parsePort(clientPortText_);
  if (port == 0 && clientPortText_.empty() && index_ == 0) port = kDefaultPort;
  return port > 0 ? port : 0;
}

std::string QB_TUNNELENTRY::keyProblem() const {
  char text[160];
  for (const auto& [key, value] :
       {std::pair{"CLIENTPORT", &clientPortText_}, std::pair{"SERVERPORT", &serverPortText_}}) {
    if (parsePort(*value) >= 0) continue;
    std::snprintf(text, sizeof text, "%s=%s is not a port from 1 to 65535", key, value->c_str());
    return text;
  }
  if (clientPort() == 0) return "no CLIENTPORT or SERVERPORT is given";
  return "";
}

int QB_TUNNELENTRY::parsePort(const std::string& text) {
  if (text.empty()) return 0;
  std::string digits = trimmed(text);
  if (digits.empty()) return -1;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    // Saturates: any long number is out of range all the same.
    value = std::min(value * 10 + (c - '0'), 65536);
  }
  return value >= 1 && value <= 65535 ? value : -1;
}

int QB_TUNNELENTRY::parseSwitch(const std::string& text) {
  std::string value = trimmed(text);
  if (value == "0") return 0;
  if (value == "1") return 1;
  return -1;
}

bool QB_TUNNELENTRY::operator==(const QB_TUNNELENTRY& other) const {
  return index_ == other.index_ && enabled_ == other.enabled_ && name_ == other.name_ &&
         clientPortText_ == other.clientPortText_ && host_ == other.host_ &&
         serverPortText_ == other.serverPortText_ && ftp_ == other.ftp_ && allow_ == other.allow_;
}
