/*
 * Turns an INI file into a checked XmppConfig, and reads the password and prepares the control
 * socket's folder in separate calls. loadXmppConfig starts from the defaults and takes the keys in
 * a fixed order, because later steps build on earlier ones: the server name comes from the JID,
 * and the port default depends on the TLS mode. An absent key leaves its default, and the first
 * bad value ends the load with a message, so the config may then be half filled and must not be
 * used. Functions that can fail return 1 for success and 0 for failure.
 */
#include "xmppconfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gloox/jid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/folders.h"
#include "platform/profile.h"

namespace xmpp {
namespace {

constexpr const char* kSection = "XMPP";
// Tells a key that is absent from one that is empty.
constexpr const char* kAbsent = "\x01";
constexpr std::size_t kValueBytes = 16384;
constexpr std::size_t kMaxPasswordBytes = 4096;

// Takes the variable only if it holds an absolute path; unset, empty or relative values give the
// fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : fallback;
}

std::string home() {
  const char* h = std::getenv("HOME");
  return h != nullptr && h[0] != '\0' ? std::string(h) : std::string("/");
}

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

// Reads one file's keys and words its errors. It keeps a reference to the path, which must outlive
// it, and error may be null. fail() returns 0 so that a caller can report and return in one
// statement; number() and jidList() return 1 for an absent key, since keeping the default is no
// error.
struct Reader {
  const std::string& file;
  std::string* error;

  // Returns false only for an absent key, leaving *value as it was. A key with nothing after it
  // returns true with an empty string, and the callers differ in whether they accept that.
  bool read(const char* key, std::string* value) {
    std::vector<char> buffer(kValueBytes);
    platform::getPrivateProfileString(kSection, key, kAbsent, buffer.data(), buffer.size(),
                                      file.c_str());
    if (std::strcmp(buffer.data(), kAbsent) == 0) return false;
    *value = trim(buffer.data());
    return true;
  }

  int fail(const char* key, const std::string& message) {
    if (error) *error = std::string(key) + ": " + message;
    return 0;
  }

  int number(const char* key, int min, int max, int* out) {
    std::string v;
    if (!read(key, &v)) return 1;
    // The limit of nine digits keeps atoi within int: 999999999 fits, while ten digits might not.
    // Signs and inner blanks are refused, as is an empty value; leading zeros pass, so "007" is 7.
    bool digits = !v.empty() && v.size() <= 9 &&
                  std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); });
    int n = digits ? std::atoi(v.c_str()) : -1;
    if (!digits || n < min || n > max)
      return fail(key, "'" + v + "' is not a whole number from " + std::to_string(min) + " to " +
                           std::to_string(max));
    *out = n;
    return 1;
  }

  int jidList(const char* key, std::vector<std::string>* out) {
    std::string v;
    if (!read(key, &v)) return 1;
    std::string word;
    for (std::size_t i = 0; i <= v.size(); ++i) {
      // One step past the end acts as a blank, so the last word is flushed by the same code as the
      // others.
      char c = i < v.size() ? v[i] : ' ';
      if (c != ',' && !std::isspace(static_cast<unsigned char>(c))) {
        word += c;
        continue;
      }
      if (word.empty()) continue;
      std::string bare = normalizeBareJid(word);
      if (bare.empty()) return fail(key, "'" + word + "' is not a bare JID (user@domain)");
      out->push_back(bare);
      word.clear();
    }
    return 1;
  }
};

// Accepts a dotted IPv4 address or letters, digits, '-' and '.' up to 253 bytes. A port suffix or
// an IPv6 address fails on its colon.
bool validHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  in_addr addr;
  if (::inet_pton(AF_INET, host.c_str(), &addr) == 1) return true;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return host.front() != '.' && host.front() != '-';
}

std::string absoluteFrom(const std::string& base, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

// The folder part of a path: "/a/b.ini" gives "/a", "/b.ini" gives "/" and "b.ini" gives ".".
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Handles the keys that choose how streams travel. A given BYTESTREAMS replaces the default list
// and its order is kept, so "ibb, direct" tries no proxy and prefers ibb. An empty BYTESTREAMS is
// an error, whereas an empty PROXY or DIRECTADDRESS counts as not given.
int readTransports(Reader& r, XmppConfig* config) {
  std::string v;
  if (r.read("BYTESTREAMS", &v)) {
    config->bytestreams.clear();
    std::string word;
    std::istringstream words(lower(v));
    while (std::getline(words, word, ',')) {
      // For a blank word the first erase removes everything, and the second then gets npos + 1,
      // which is 0, and is harmless. The empty word fails the next test, so "direct,,ibb" is
      // refused.
      word.erase(0, word.find_first_not_of(" \t"));
      word.erase(word.find_last_not_of(" \t") + 1);
      if (word != "direct" && word != "proxy" && word != "ibb")
        return r.fail("BYTESTREAMS", "'" + word + "' is not direct, proxy or ibb");
      for (const std::string& w : config->bytestreams)
        if (w == word) return r.fail("BYTESTREAMS", "'" + word + "' twice");
      config->bytestreams.push_back(word);
    }
    if (config->bytestreams.empty())
      return r.fail("BYTESTREAMS", "empty (a list of direct, proxy and ibb)");
  }
  if (r.read("PROXY", &v) && !v.empty()) {
    gloox::JID jid;
    if (lower(v) == "none") {
      config->proxy = "none";
    } else if (!jid.setJID(v) || jid.server().empty() || !jid.resource().empty() ||
               v.find_first_of(" \t") != std::string::npos) {
      return r.fail("PROXY", "'" + v + "' is not a JID (or none)");
    } else {
      config->proxy = jid.full();
    }
  }
  if (r.read("DIRECTADDRESS", &v) && !v.empty()) {
    in_addr addr;
    if (::inet_pton(AF_INET, v.c_str(), &addr) != 1)
      return r.fail("DIRECTADDRESS", "'" + v + "' is not an IPv4 address");
    config->directAddress = v;
  }
  return 1;
}

}  // namespace

std::string defaultConfigPath() {
  return envOr("XDG_CONFIG_HOME", home() + "/.config") + "/pontra/xmppmessenger.ini";
}

std::string defaultControlPath() {
  std::string runtime = envOr("XDG_RUNTIME_DIR", "");
  if (runtime.empty()) {
    std::string run = "/run/user/" + std::to_string(::getuid());
    // The guessed folder is used only if it exists as a directory owned by this user; otherwise
    // the path falls back to the home folder.
    struct stat st;
    if (::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
      runtime = run;
  }
  if (runtime.empty()) return home() + "/.cache/pontra/xmppmessenger.ctl";
  return runtime + "/pontra/xmppmessenger.ctl";
}

std::string normalizeBareJid(const std::string& text) {
  for (unsigned char c : text)
    if (std::isspace(c) || c < 0x20) return "";
  if (text.find('@') == std::string::npos || text.find('/') != std::string::npos) return "";
  gloox::JID jid;
  if (!jid.setJID(text) || jid.username().empty() || jid.server().empty() ||
      !jid.resource().empty())
    return "";
  return jid.bare();
}

int loadXmppConfig(const std::string& path, XmppConfig* config, std::string* error) {
  *config = XmppConfig{};
  // The profile reader does not follow a link in the file's place either.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (error)
      *error = "cannot read config file " + path + ": " +
               (errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return 0;
  }
  ::close(fd);
  config->path = path;
  std::string base = folderOf(path);
  // Relative paths in the file are resolved against the real folder, with links followed. If
  // ~/.config links to /data/cfg, "ca.pem" beside the file becomes /data/cfg/pontra/ca.pem. When
  // realpath fails, the folder is used as written.
  if (char* real = ::realpath(base.c_str(), nullptr)) {
    base = real;
    std::free(real);
  }
  Reader r{path, error};
  std::string v;

  if (!r.read("JID", &v) || v.empty()) return r.fail("JID", "missing (the account, user@domain)");
  config->jid = normalizeBareJid(v);
  if (config->jid.empty()) return r.fail("JID", "'" + v + "' is not a bare JID (user@domain)");
  if (config->jid.size() > kMaxHandleBytes)
    return r.fail("JID", "'" + config->jid + "' is longer than " + std::to_string(kMaxHandleBytes) +
                             " bytes, the gateways' limit");

  if (!r.read("PASSWORDFILE", &v) || v.empty())
    return r.fail("PASSWORDFILE", "missing (a file holding the password)");
  config->passwordFile = absoluteFrom(base, v);

  config->server = config->jid.substr(config->jid.find('@') + 1);
  if (r.read("SERVER", &v) && !v.empty()) {
    if (!validHost(v)) return r.fail("SERVER", "'" + v + "' is not a host name or IPv4 address");
    config->server = v;
    config->serverGiven = true;
  }

  // Must come before PORT: "direct" moves the default port from 5222 to 5223, and an explicit PORT
  // has to win over both.
  if (r.read("TLS", &v)) {
    config->tlsGiven = true;
    std::string mode = lower(v);
    if (mode == "starttls") {
      config->tls = TlsMode::kStartTls;
    } else if (mode == "direct") {
      config->tls = TlsMode::kDirect;
      config->port = 5223;
    } else {
      return r.fail("TLS", "'" + v + "' is neither starttls nor direct");
    }
  }
  if (!r.number("PORT", 1, 65535, &config->port)) return 0;
  // number() cannot tell an absent key from one equal to the default, so the key is read again
  // just to learn whether it was named. PORT=5222 therefore sets serverGiven too.
  if (r.read("PORT", &v)) config->serverGiven = true;

  if (r.read("CAFILE", &v) && !v.empty()) {
    config->caFile = absoluteFrom(base, v);
    if (::access(config->caFile.c_str(), R_OK) != 0)
      return r.fail("CAFILE", "cannot read " + config->caFile + ": " + std::strerror(errno));
  }

  if (r.read("RESOURCE", &v)) {
    // The limit counts bytes, so a non-ASCII character uses several of the 64. Bytes from 0x80 up
    // pass; blanks and control characters do not. Unlike SERVER, a key that is present but empty
    // is an error.
    bool ok = !v.empty() && v.size() <= 64;
    for (unsigned char c : v) ok = ok && c > 0x20 && c != 0x7f;
    if (!ok) return r.fail("RESOURCE", "'" + v + "' must be 1 to 64 characters without blanks");
    config->resource = v;
  }

  if (!r.jidList("SUBSCRIBE", &config->subscribe)) return 0;
  if (!r.jidList("ACCEPT", &config->accept)) return 0;

  if (r.read("DESKTOP", &v) && !v.empty()) config->desktop = absoluteFrom(base, v);

  config->control = defaultControlPath();
  if (r.read("CONTROL", &v) && !v.empty()) config->control = absoluteFrom(base, v);
  // Applies to the default path as well as a configured one: 99 bytes pass, 100 are refused.
  if (config->control.size() >= 100)
    return r.fail("CONTROL", "the socket path '" + config->control + "' is too long");

  if (!r.number("PINGSECONDS", 1, 3600, &config->pingSeconds)) return 0;
  if (!r.number("RESUMESECONDS", 0, 86400, &config->resumeSeconds)) return 0;
  if (!r.number("WINDOW", 1, 64, &config->window)) return 0;
  if (!r.number("SOCKS5BUFFER", 0, 16 * 1024 * 1024, &config->socketBuffer)) return 0;
  // The range check above cannot express the gap: 0 is allowed, 1 to 4095 are not, and 4096 and up
  // are.
  if (config->socketBuffer != 0 && config->socketBuffer < 4096)
    return r.fail("SOCKS5BUFFER", "'" + std::to_string(config->socketBuffer) +
                                      "' is below 4096 (0 leaves the buffers to the kernel)");
  if (!readTransports(r, config)) return 0;
  // Set to 0 before each read, because number() leaves it alone when the key is absent; without
  // the second reset, LOCALSTREAMHOSTS would inherit the value of ALLOWPLAIN.
  int flag = 0;
  if (!r.number("ALLOWPLAIN", 0, 1, &flag)) return 0;
  config->allowPlain = flag == 1;
  flag = 0;
  if (!r.number("LOCALSTREAMHOSTS", 0, 1, &flag)) return 0;
  config->localStreamhosts = flag == 1;
  return 1;
}

int readPasswordFile(const std::string& path, std::string* password, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "PASSWORDFILE: " + path + ": " + why;
    return 0;
  };
  // Without blocking: opening a FIFO would otherwise wait for a writer forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  // The checks use the open descriptor rather than the path, so they describe the very file that
  // is read below, even if the name is pointed elsewhere meanwhile.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (st.st_uid != ::getuid()) {
    ::close(fd);
    return fail("belongs to another user");
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    ::close(fd);
    return fail(std::string("group or others can read it (mode ") + mode +
                "); make it readable by you alone (chmod 600)");
  }
  // Whoever may write it may put in a password of their own choosing.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    ::close(fd);
    return fail(std::string("group or others can write it (mode ") + mode +
                "); make it writable by you alone (chmod 600)");
  }
  // One byte more than the limit, so that a file that is too long shows itself: 4097 bytes read
  // means refusal instead of a password cut short. The line ending counts towards the limit.
  std::string text(kMaxPasswordBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (got > kMaxPasswordBytes) return fail("longer than 4096 bytes");
  // Removes one line ending, "\n" or "\r\n", and no other blanks, which may belong to the
  // password. "secret\r\n" gives "secret"; "secret\n\n" keeps a newline and is refused below.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return fail("empty");
  if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos)
    return fail("holds more than one line");
  *password = std::move(text);
  return 1;
}

int prepareControlFolder(const std::string& socketPath, std::string* error) {
  // Checked as the desktop is: a folder above it that someone else could change (a link at
  // ~/.cache, say) would let them take the socket's name.
  std::string why;
  // Only the folder is prepared: for /run/user/1000/pontra/xmppmessenger.ctl that is
  // /run/user/1000/pontra. The socket itself is not created here.
  if (platform::makePrivateFolder(folderOf(socketPath), "control folder", &why)) return 1;
  if (error) *error = "CONTROL: " + why;
  return 0;
}

}  // namespace xmpp
