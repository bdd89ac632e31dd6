#include "support/qb_tunnelentry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/messages.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace {

constexpr const char* kSections[QB_TUNNELENTRY::kEntries] = {"ENTRY0", "ENTRY1", "ENTRY2", "ENTRY3",
                                                             "ENTRY4"};
constexpr const char* kDefaultNames[QB_TUNNELENTRY::kEntries] = {
    N_("CVS"), N_("設定１"), N_("設定２"), N_("設定３"), N_("設定４")};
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

// The name goes into log lines and status lines: no control characters.
bool printable(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

QB_TUNNELENTRY::QB_TUNNELENTRY(int index) : index_(index) {
  using Keys = QB_SETTINGKEYS;
  const std::string section = sectionName(index);
  enabled_ = keys_.addInteger(section, "ENABLED", 0, 1, index == 0 ? 1 : 0, Keys::kSaved);
  name_ = keys_.addText(section, "NAME", kNameBytes, "", Keys::kSaved, printable);
  clientPort_ = keys_.addText(section, "CLIENTPORT", kPortTextBytes, "", Keys::kSaved);
  host_ = keys_.addText(section, "HOST", kHostBytes, "", Keys::kSaved);
  serverPort_ = keys_.addText(section, "SERVERPORT", kPortTextBytes, "", Keys::kSaved);
  ftp_ = keys_.addInteger(section, "FTP", 0, 1, 0, Keys::kSaved);
  allow_ = keys_.addText(section, "ALLOW", kAllowBytes, "", Keys::kSaved);
}

const char* QB_TUNNELENTRY::sectionName(int index) {
  return index >= 0 && index < kEntries ? kSections[index] : "";
}

const char* QB_TUNNELENTRY::defaultName(int index) {
  // A name shown, in the language of the catalogue; NAME itself is the person's.
  return index >= 0 && index < kEntries ? platform::translate(kDefaultNames[index]) : "";
}

void QB_TUNNELENTRY::load(const platform::ProfileSnapshot& file) {
  keys_.loadFrom(file);
}

int QB_TUNNELENTRY::save(const std::string& file) {
  return keys_.save(file);
}

std::string QB_TUNNELENTRY::displayName() const {
  std::string name = trimmed(this->name());
  return name.empty() ? defaultName(index_) : name;
}

void QB_TUNNELENTRY::setName(const char* name) {
  std::string text = trimmed(cut(name, kNameBytes));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  keys_.setText(name_, text.c_str());
}

void QB_TUNNELENTRY::setHost(const char* host) {
  keys_.setText(host_, trimmed(cut(host, kHostBytes)).c_str());
}

void QB_TUNNELENTRY::setAllow(const char* allow) {
  keys_.setText(allow_, trimmed(cut(allow, kAllowBytes)).c_str());
}

std::vector<std::string> QB_TUNNELENTRY::allowList() const {
  std::vector<std::string> names;
  std::string word;
  auto take = [&]() {
    if (!word.empty()) names.push_back(cut(word.c_str(), kAllowNameBytes));
    word.clear();
  };
  for (char c : allow()) {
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
  std::string host = trimmed(hostText());
  return host.empty() ? "localhost" : host;
}

int QB_TUNNELENTRY::clientPort() const {
  int port = parsePort(clientPortText());
  if (port == 0) port = parsePort(serverPortText());
  if (port == 0 && trimmed(serverPortText()).empty() && index_ == 0) port = kDefaultPort;
  return port > 0 ? port : 0;
}

int QB_TUNNELENTRY::serverPort() const {
  int port = parsePort(serverPortText());
  if (port == 0) port = parsePort(clientPortText());
  if (port == 0 && trimmed(clientPortText()).empty() && index_ == 0) port = kDefaultPort;
  return port > 0 ? port : 0;
}

std::string QB_TUNNELENTRY::keyProblem() const {
  char text[160];
  for (const auto& [key, value] :
       {std::pair{"CLIENTPORT", &clientPortText()}, std::pair{"SERVERPORT", &serverPortText()}}) {
    if (parsePort(*value) >= 0) continue;
    std::snprintf(text, sizeof text, "%s=%s is not a port from 1 to 65535", key, value->c_str());
    return text;
  }
  if (clientPort() == 0) return "no CLIENTPORT or SERVERPORT is given";
  return "";
}

int QB_TUNNELENTRY::parsePort(const std::string& text) {
  std::string digits = trimmed(text);
  if (digits.empty()) return 0;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    // Saturates: any long number is out of range all the same.
    value = std::min(value * 10 + (c - '0'), 65536);
  }
  return value >= 1 && value <= 65535 ? value : -1;
}

bool QB_TUNNELENTRY::operator==(const QB_TUNNELENTRY& other) const {
  return index_ == other.index_ && enabled() == other.enabled() && name() == other.name() &&
         clientPortText() == other.clientPortText() && hostText() == other.hostText() &&
         serverPortText() == other.serverPortText() && ftp() == other.ftp() &&
         allow() == other.allow();
}
