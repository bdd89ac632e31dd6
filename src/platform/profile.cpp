/*
 * Reads and writes INI files by loading the whole file anew on each call, with no cache in
 * between. One process-wide mutex covers load, change and save, so a write starts from what the
 * last one left. Names and values are checked before the lock, the change is made in memory, and a
 * finished copy is renamed over the file. A failure before the rename leaves the old file as it
 * was.
 */
#include "platform/profile.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "platform/trace.h"

namespace platform {
namespace {

// One read-modify-write at a time, so that two writers in this process never drop each other's
// keys.
std::mutex& profileMutex() {
  // Not recursive: a function that holds it must not call another that locks it.
  static std::mutex m;
  return m;
}

// kMissing lets a write start from an empty file, while kFailed stops it; reads give the default
// for both.
enum class Load { kOk, kMissing, kFailed };

Load readWhole(const char* file, std::string* out) {
  FILE* f = std::fopen(file, "rb");
  if (f == nullptr) return errno == ENOENT ? Load::kMissing : Load::kFailed;
  char chunk[8192];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return failed ? Load::kFailed : Load::kOk;
}

void prepare(CSimpleIniA* ini) {
  // Set before the load: data is taken as UTF-8, a repeated key keeps one value, and output has no
  // spaces round the equals sign.
  ini->SetUnicode(true);
  ini->SetMultiKey(false);
  ini->SetSpaces(false);
}

Load loadIni(const char* file, CSimpleIniA* ini) {
  prepare(ini);
  std::string data;
  Load state = readWhole(file, &data);
  if (state != Load::kOk) return state;
  // SimpleIni's errors are negative; success codes can be positive, so the tests are for below
  // zero.
  if (ini->LoadData(data.data(), data.size()) < 0) return Load::kFailed;
  return Load::kOk;
}

// The directory part of file, "." when it has none.
std::string folderOf(const std::string& file) {
  std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from where it stopped.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes data beside file and renames it over file, so a reader or a crash sees the old or the
// new file, never half of one. No fsync: the log state is written once per line.
bool replaceFile(const std::string& file, const std::string& data) {
  static std::atomic<unsigned> serial{0};
  // In the same folder, since rename cannot cross file systems. "conf/a.ini" gives
  // "conf/.a.ini.tmp42.0" for process 42 and serial 0; without a slash, npos + 1 wraps to 0 and
  // the whole name is used.
  std::string temp = folderOf(file) + "/." + file.substr(file.rfind('/') + 1) + ".tmp" +
                     std::to_string(::getpid()) + "." + std::to_string(serial++);
  // Settings and log state name contacts: private unless the user gave the file another mode.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat old;
  if (::stat(file.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  bool ok = writeAll(fd, data);
  // close stands first so that it runs even after a failed write; it can report a write error too.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

int saveIni(CSimpleIniA& ini, const char* file) {
  std::string data;
  if (ini.Save(data) < 0) return 0;
  return replaceFile(file, data) ? 1 : 0;
}

// A null text passes, as a null key or value asks for a deletion.
bool hasAny(const char* text, const char* characters) {
  return text != nullptr && std::strpbrk(text, characters) != nullptr;
}

// A line end in a name or value would let it forge other lines of the file.
bool acceptable(const char* section, const char* key, const char* value) {
  if (hasAny(section, "\r\n]")) return false;
  if (hasAny(key, "\r\n=")) return false;
  if (hasAny(value, "\r\n")) return false;
  // A key that starts like this would be read back as a comment or a section header.
  if (key != nullptr && (key[0] == ';' || key[0] == '#' || key[0] == '[')) return false;
  return true;
}

int parseLeadingInt(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Stopping here keeps the sum from overflowing, yet lets 2147483648 through, the magnitude of
    // INT_MIN. "-12x" gives -12, "3000000000" gives INT_MAX.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int getPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* file) {
  if (section == nullptr || key == nullptr || file == nullptr) return defaultValue;
  std::lock_guard<std::mutex> lock(profileMutex());
  CSimpleIniA ini;
  if (loadIni(file, &ini) != Load::kOk) return defaultValue;
  const char* value = ini.GetValue(section, key, nullptr);
  if (value == nullptr) return defaultValue;
  return parseLeadingInt(value);
}

std::size_t getPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                    char* out, std::size_t size, const char* file) {
  if (out == nullptr || size == 0) return 0;
  const char* fallback = defaultValue != nullptr ? defaultValue : "";
  if (section == nullptr || key == nullptr || file == nullptr) {
    return copyText(out, size, fallback);
  }
  std::lock_guard<std::mutex> lock(profileMutex());
  CSimpleIniA ini;
  if (loadIni(file, &ini) != Load::kOk) return copyText(out, size, fallback);
  // The pointer leads into ini, so the text must be copied out before ini is destroyed.
  const char* value = ini.GetValue(section, key, nullptr);
  return copyText(out, size, value != nullptr ? value : fallback);
}

int writePrivateProfileString(const char* section, const char* key, const char* value,
                              const char* file) {
  if (section == nullptr || file == nullptr) return 0;
  if (!acceptable(section, key, value)) {
    trace("PROFILE WRITE REFUSED: line end or separator in [%s] %s file=%s\n", section,
          key != nullptr ? key : "", file);
    return 0;
  }
  std::lock_guard<std::mutex> lock(profileMutex());
  CSimpleIniA ini;
  // A file that exists but cannot be read is left alone: rewriting it would drop its keys.
  if (loadIni(file, &ini) == Load::kFailed) return 0;
  // A null key drops the whole section, a null value one key. Deleting what is not there still
  // goes on to rewrite the file.
  if (key == nullptr) {
    ini.Delete(section, nullptr);
  } else if (value == nullptr) {
    ini.Delete(section, key);
  } else if (ini.SetValue(section, key, value) < 0) {
    return 0;
  }
  return saveIni(ini, file);
}

int writePrivateProfileStrings(const char* section, const ProfileValues& values, const char* file) {
  if (section == nullptr || file == nullptr) return 0;
  // Every pair is checked before the file is loaded, so one bad pair refuses the whole batch.
  for (const auto& [key, value] : values) {
    if (!acceptable(section, key.c_str(), value.c_str()) || key.empty()) {
      trace("PROFILE WRITE REFUSED: line end or separator in [%s] %s file=%s\n", section,
            key.c_str(), file);
      return 0;
    }
  }
  std::lock_guard<std::mutex> lock(profileMutex());
  CSimpleIniA ini;
  if (loadIni(file, &ini) == Load::kFailed) return 0;
  for (const auto& [key, value] : values)
    if (ini.SetValue(section, key.c_str(), value.c_str()) < 0) return 0;
  return saveIni(ini, file);
}

int writePrivateProfileInt(const char* section, const char* key, int value, const char* file) {
  // The longest text, "-2147483648", takes 12 bytes with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return writePrivateProfileString(section, key, text, file);
}

}  // namespace platform
