#include "simconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace skypesim {
namespace {

// An all-blank string ends with b == e and gives an empty result. The casts matter because isspace
// is undefined for negative char values.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Handles travel inside comma, colon and blank separated lists.
bool validHandle(const std::string& h) {
  if (h.empty() || h.size() > 49) return false;
  for (unsigned char c : h)
    if (std::isspace(c) || c == ',' || c == ':' || c == '=' || c < 0x20) return false;
  return true;
}

// Takes plain digits only, so signs, blanks and a trailing unit as in 10ms are refused. *out is
// written only on success.
bool parseNumber(const std::string& text, long long min, long long* out) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isdigit(c)) return false;
  // strtoll reports overflow through errno but doesn't clear it, so an old value would look like a
  // failure. 9223372036854775808 fails this way, while 1000000000001 converts and is stopped by
  // the upper limit.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || v < min || v > 1000000000000LL) return false;
  *out = v;
  return true;
}

struct Parser {
  SimConfig* config;
  std::string baseDir;
  std::string* error;
  int line = 0;
  enum class Section { kNone, kGlobal, kUser } section = Section::kNone;
  // Points into config->users and is set whenever a user section opens, so userKey and contacts
  // use it without a null check.
  UserConfig* user = nullptr;

  int fail(const std::string& message) {
    if (error) *error = "config line " + std::to_string(line) + ": " + message;
    return 0;
  }

  // inner is the text between the brackets. The third word is read only to notice surplus ones:
  // [User bob] opens user bob, [user bob x] is refused. The kind ignores case, the handle keeps it
  // and is compared exactly.
  int header(const std::string& inner) {
    std::istringstream words(inner);
    std::string kind, handle, extra;
    words >> kind >> handle >> extra;
    kind = lower(kind);
    if (kind == "skypesim" && handle.empty()) {
      section = Section::kGlobal;
      return 1;
    }
    if (kind != "user" || !extra.empty())
      return fail("unknown section [" + inner + "] (use [skypesim] or [user HANDLE])");
    if (!validHandle(handle)) return fail("bad user handle '" + handle + "'");
    for (auto& u : config->users)
      if (u.handle == handle) return fail("user '" + handle + "' defined twice");
    // push_back can move the whole vector, so the pointer to the current user is taken again after
    // it.
    config->users.push_back(UserConfig{});
    user = &config->users.back();
    user->handle = handle;
    section = Section::kUser;
    return 1;
  }

  int number(const std::string& key, const std::string& value, long long min, long long* out) {
    if (!parseNumber(value, min, out))
      return fail("'" + key + "' needs a whole number of at least " + std::to_string(min));
    return 1;
  }

  int globalKey(const std::string& key, const std::string& value) {
    long long v = 0;
    Pacing& p = config->pacing;
    if (key == "latency") {
      if (!number(key, value, 0, &v)) return 0;
      // Values too large are lowered, not refused: 7200000 becomes 3600000. This also keeps the
      // cast to int in range.
      p.latencyMs = static_cast<int>(std::min(v, 3600000LL));
    } else if (key == "bandwidth") {
      if (!number(key, value, 0, &v)) return 0;
      p.bandwidth = v;
    } else if (key == "holdmessages") {
      if (!number(key, value, 1, &v)) return 0;
      p.holdMessages = static_cast<int>(std::min(v, 100000LL));
    } else if (key == "holdbytes") {
      if (!number(key, value, 1, &v)) return 0;
      p.holdBytes = static_cast<std::size_t>(v);
    } else if (key == "pendingms") {
      if (!number(key, value, 0, &v)) return 0;
      config->pendingMs = static_cast<int>(std::min(v, 3600000LL));
    } else {
      return fail("unknown key '" + key + "' in [skypesim]");
    }
    return 1;
  }

  int contacts(const std::string& value) {
    // A second contacts line in the section replaces the first.
    user->contacts.clear();
    std::istringstream list(value);
    std::string item;
    while (std::getline(list, item, ',')) {
      item = trim(item);
      if (item.empty()) continue;
      ContactConfig c;
      // Without a colon, npos makes substr take the whole item and presence stays empty. "carol :
      // away" gives handle carol and presence AWAY.
      std::size_t colon = item.find(':');
      c.handle = trim(item.substr(0, colon));
      if (colon != std::string::npos && !parsePresence(trim(item.substr(colon + 1)), &c.presence))
        return fail("bad presence in contact '" + item + "'");
      if (!validHandle(c.handle)) return fail("bad contact handle '" + c.handle + "'");
      user->contacts.push_back(c);
    }
    return 1;
  }

  int userKey(const std::string& key, const std::string& value) {
    if (key == "desktop") {
      if (value.empty()) return fail("empty desktop");
      // With baseDir /etc/sim the value desk1 becomes /etc/sim/desk1, and finish() compares these
      // joined paths.
      user->desktop = (value[0] == '/' || baseDir.empty()) ? value : baseDir + "/" + value;
    } else if (key == "presence") {
      if (!parsePresence(value, &user->presence)) return fail("bad presence '" + value + "'");
    } else if (key == "attach") {
      if (!parseAttachMode(lower(value), &user->attach))
        return fail("bad attach '" + value + "' (success, pending, refused, notavailable)");
    } else if (key == "contacts") {
      return contacts(value);
    } else {
      return fail("unknown key '" + key + "' in [user " + user->handle + "]");
    }
    return 1;
  }

  int entry(const std::string& text) {
    // Only the first = splits, so "desktop = /tmp/a=b" keeps /tmp/a=b as its value. The key is
    // lowered here, the value keeps its case.
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) return fail("expected KEY = VALUE");
    std::string key = lower(trim(text.substr(0, eq)));
    std::string value = trim(text.substr(eq + 1));
    if (section == Section::kGlobal) return globalKey(key, value);
    if (section == Section::kUser) return userKey(key, value);
    return fail("key '" + key + "' outside a section");
  }

  int finish() {
    line = 0;
    if (config->users.empty()) {
      if (error) *error = "config: no [user HANDLE] section";
      return 0;
    }
    // These messages name users instead of a line, because a missing or shared desktop concerns
    // whole sections.
    for (std::size_t i = 0; i < config->users.size(); ++i) {
      const UserConfig& u = config->users[i];
      if (u.desktop.empty()) {
        if (error) *error = "config: user '" + u.handle + "' has no desktop";
        return 0;
      }
      for (std::size_t j = 0; j < i; ++j)
        if (config->users[j].desktop == u.desktop) {
          // Both windows would answer the same discovery.
          if (error)
            *error = "config: users '" + config->users[j].handle + "' and '" + u.handle +
                     "' share the desktop " + u.desktop;
          return 0;
        }
    }
    return 1;
  }
};

}  // namespace

// Expects lower case: userKey lowers the word first, runControl passes it as typed. *mode is left
// alone when the word is unknown.
int parseAttachMode(const std::string& word, AttachMode* mode) {
  if (word == "success")
    *mode = AttachMode::kSuccess;
  else if (word == "pending")
    *mode = AttachMode::kPending;
  else if (word == "refused")
    *mode = AttachMode::kRefused;
  else if (word == "notavailable")
    *mode = AttachMode::kNotAvailable;
  else
    return 0;
  return 1;
}

// Uses the words parseAttachMode accepts, so a new mode has to be added to both.
const char* attachModeName(AttachMode mode) {
  switch (mode) {
    case AttachMode::kSuccess:
      return "success";
    case AttachMode::kPending:
      return "pending";
    case AttachMode::kRefused:
      return "refused";
    case AttachMode::kNotAvailable:
      return "notavailable";
  }
  return "?";
}

int parsePresence(const std::string& word, std::string* normalized) {
  return messenger::parsePresence(word, normalized);
}

int parseConfig(const std::string& text, const std::string& baseDir, SimConfig* config,
                std::string* error) {
  *config = SimConfig{};
  Parser p{config, baseDir, error};
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    ++p.line;
    std::string t = trim(raw);
    // Comments are recognised only at the start of a line; a ; or # after a value becomes part of
    // it.
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      if (t.back() != ']') return p.fail("unterminated section header");
      // A lone [ has failed above, so at least two characters are left and the length cannot wrap.
      // [user bob] has 10 characters and passes on the 8 between the brackets.
      if (!p.header(trim(t.substr(1, t.size() - 2)))) return 0;
      continue;
    }
    if (!p.entry(t)) return 0;
  }
  return p.finish();
}

int loadConfig(const std::string& path, SimConfig* config, std::string* error) {
  // A link in the configuration's place is not followed, as for the gateway's settings.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (error)
      *error = "cannot read config file " + path + ": " +
               (errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return 0;
  }
  std::ostringstream text;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.write(chunk, n);
  }
  ::close(fd);
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
  if (base.empty()) base = "/";
  // Desktops named relative to the config stay put when the working folder changes.
  if (char* real = ::realpath(base.c_str(), nullptr)) {
    base = real;
    std::free(real);
  }
  return parseConfig(text.str(), base, config, error);
}

}  // namespace skypesim
