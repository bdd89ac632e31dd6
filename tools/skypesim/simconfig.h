#pragma once
// What skypesim hosts: users, their desktops and contacts, attach behaviour and delivery pacing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "messenger/apiuser.h"

namespace skypesim {

enum class AttachMode { kSuccess, kPending, kRefused, kNotAvailable };

// "success", "pending", "refused", "notavailable"; 1 when the word is known.
int parseAttachMode(const std::string& word, AttachMode* mode);
const char* attachModeName(AttachMode mode);

// ONLINE, OFFLINE, AWAY, NA or DND (any case); 1 when known, *normalized in upper case.
int parsePresence(const std::string& word, std::string* normalized);
using messenger::isOnline;

struct ContactConfig {
  std::string handle;
  std::string presence;  // empty: follow the hosted user of that handle (else OFFLINE)
};

struct UserConfig {
  std::string handle;
  std::string desktop;
  std::string presence = "ONLINE";
  AttachMode attach = AttachMode::kSuccess;
  std::vector<ContactConfig> contacts;
};

struct Pacing {
  int latencyMs = 0;
  std::int64_t bandwidth = 0;  // bytes per second and direction; 0 = unlimited
  int holdMessages = 4;        // unread messages held for one stream direction
  std::size_t holdBytes = 200000;
};

struct SimConfig {
  std::vector<UserConfig> users;
  Pacing pacing;
  int pendingMs = 1000;  // pending attach: time until the success message
};

// Reads an INI text (see skypesim --help). Relative desktop paths are taken from baseDir.
// Returns 1, or 0 with a message naming the line in *error.
int parseConfig(const std::string& text, const std::string& baseDir, SimConfig* config,
                std::string* error);
int loadConfig(const std::string& path, SimConfig* config, std::string* error);

}  // namespace skypesim
