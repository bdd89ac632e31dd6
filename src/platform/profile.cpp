/*
 * Reads and writes INI files through SimpleIni, with checks of its own before the parser and
 * before the file is replaced. A read takes the whole file, keeps the lines that parse and hands
 * only those to SimpleIni. A write loads the file the same way, changes the keys in memory, writes
 * the result to a temporary file in the same folder and renames it into place. The functions that
 * read or write a file hold one mutex throughout, which orders the threads of this process but not
 * other processes. The file is parsed anew on each call, so nothing is cached between calls.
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
#include <ctime>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "platform/trace.h"

namespace platform {
namespace {

// One read-modify-write at a time, so that two writers in this process never drop each other's
// keys.
std::mutex& profileMutex() {
  static std::mutex m;
  return m;
}

// Writers treat the last two differently: a missing file is created, a failed one is left alone.
enum class Load { kOk, kMissing, kFailed };

// A symbolic link in the file's place is refused, not followed: in the user's own folder it
// can only point somewhere else, and a FIFO would hold the reader.
Load readWhole(const char* file, std::string* out, std::string* why) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the check below can turn it away;
  // O_NOFOLLOW makes a link fail with ELOOP.
  int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Load::kMissing;
    *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return Load::kFailed;
  }
  struct stat st;
  // Asked of the open descriptor, not of the path, so the file checked is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "it is not a regular file";
    return Load::kFailed;
  }
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      ::close(fd);
      return Load::kFailed;
    }
    if (n == 0) break;
    out->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Load::kOk;
}

// Decodes each sequence to its code point to check its range. The bytes E3 81 82 start with code
// 3, then give 3 * 64 + 1 = 193 and 193 * 64 + 2 = 12354, which is U+3042. The lead bytes C0 and
// C1 are left out because they could begin only overlong forms.
bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    unsigned long code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text fails here.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and what lies beyond U+10FFFF.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

std::string trimmed(const std::string& line) {
  std::size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  std::size_t e = line.find_last_not_of(" \t\r");
  return line.substr(b, e - b + 1);
}

// Why a line is not one of a profile's, "" when it is.
std::string lineProblem(const std::string& line) {
  if (line.find('\0') != std::string::npos) return "holds a NUL byte";
  if (!validUtf8(line)) return "is not UTF-8 text";
  std::string t = trimmed(line);
  if (t.empty() || t[0] == ';' || t[0] == '#') return "";
  if (t[0] == '[') return t.find(']') != std::string::npos ? "" : "is an unterminated [section]";
  std::size_t equals = t.find('=');
  // A bare word has no "=", and "=5" has nothing before it; both are refused. "name=" passes, as a
  // value may be empty.
  if (equals == std::string::npos || trimmed(t.substr(0, equals)).empty())
    return "is neither a [section], a key=value nor a comment";
  return "";
}

// clean feeds the parser, while raw keeps the exact bytes, so that a copy set aside still has the
// lines that clean lacks.
struct ProfileText {
  Load load = Load::kMissing;
  std::string raw;
  std::string clean;    // the lines that parse, for SimpleIni
  std::string problem;  // kFailed: why; kOk: the first line that does not parse, "" when none
};

ProfileText readProfile(const char* file) {
  ProfileText text;
  text.load = readWhole(file, &text.raw, &text.problem);
  if (text.load != Load::kOk) return text;
  std::size_t begin = 0;
  int number = 0;
  int bad = 0;
  const std::string& raw = text.raw;
  // A byte-order mark is the text's, not the first line's.
  if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) begin = 3;
  while (begin < raw.size()) {
    std::size_t end = raw.find('\n', begin);
    std::size_t next = end == std::string::npos ? raw.size() : end + 1;
    std::string line = raw.substr(begin, (end == std::string::npos ? raw.size() : end) - begin);
    ++number;
    // The parser ends a line at a CR as well; the line numbers are an editor's.
    bool lineBad = false;
    // "a=1\rb" is one line with two pieces: "a=1" is kept and "b" makes the line bad. A CRLF
    // ending leaves an empty last piece, which lineProblem accepts.
    for (std::size_t from = 0;;) {
      std::size_t cr = line.find('\r', from);
      std::string piece =
          line.substr(from, cr == std::string::npos ? std::string::npos : cr - from);
      std::string why = lineProblem(piece);
      if (why.empty()) {
        text.clean += piece + "\n";
      } else if (!lineBad) {
        lineBad = true;
        // A line counts once, however many of its pieces are bad, and only the first bad line sets
        // the text.
        if (bad++ == 0) text.problem = "line " + std::to_string(number) + " " + why;
      }
      if (cr == std::string::npos) break;
      from = cr + 1;
    }
    begin = next;
  }
  if (bad > 1) text.problem += " (" + std::to_string(bad) + " lines do not parse)";
  return text;
}

// Must run before LoadData, since the settings govern parsing too: text is UTF-8, a repeated key
// keeps one value, and keys are written as key=value without spaces round the sign.
void prepare(CSimpleIniA* ini) {
  ini->SetUnicode(true);
  ini->SetMultiKey(false);
  ini->SetSpaces(false);
}

Load loadIni(const char* file, CSimpleIniA* ini) {
  prepare(ini);
  ProfileText text = readProfile(file);
  if (text.load != Load::kOk) return text.load;
  if (ini->LoadData(text.clean.data(), text.clean.size()) < 0) return Load::kFailed;
  return Load::kOk;
}

// The directory part of file, "." when it has none.
std::string folderOf(const std::string& file) {
  std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  // A file right below the root, such as "/x.ini", has its slash at index 0; an empty result would
  // no longer name the root.
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // write may take only a part of the data, so the loop goes on from where it stopped. On
    // failure errno is left for the caller's message.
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

// Whether the file in place may be replaced; "" when it may (also when there is none). A file
// its owner made read-only is the owner's choice, even for root, who could write it anyway.
std::string replaceProblem(const std::string& file) {
  struct stat st;
  // lstat looks at a link itself, not at its target. When it fails for a reason other than a
  // missing file, the later write or rename reports the trouble.
  if (::lstat(file.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if ((st.st_mode & S_IWUSR) == 0 || ::access(file.c_str(), W_OK) != 0) return "it is read-only";
  return "";
}

// "/a/x.ini" gives "/a/.x.ini.tmp", then the process id, a dot and a serial number, so processes
// and threads do not share a name. It has to lie in the same folder, because rename does not work
// across file systems. Without a slash rfind gives npos, and npos + 1 is 0, which takes the whole
// name.
std::string temporaryBeside(const std::string& file) {
  static std::atomic<unsigned> serial{0};
  return folderOf(file) + "/." + file.substr(file.rfind('/') + 1) + ".tmp" +
         std::to_string(::getpid()) + "." + std::to_string(serial++);
}

// Writes data into a new temporary file beside file, with file's mode; "" on failure (*why).
std::string writeTemporary(const std::string& file, const std::string& data, std::string* why) {
  std::string temp = temporaryBeside(file);
  // Settings and log state name contacts: private unless the user gave the file another mode.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = "cannot write in " + folderOf(file) + ": " + std::strerror(errno);
    return "";
  }
  struct stat old;
  // fchmod sets the bits as given, whereas the mode passed to open is cut by the umask. The mask
  // drops the file type from st_mode.
  if (::lstat(file.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  bool ok = writeAll(fd, data);
  // Taken before close, which may change errno.
  int err = errno;
  // close stands first in the condition so that it runs after a failed write too; its own result
  // counts because some file systems report a write error only there.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    *why = std::string("cannot write ") + temp + ": " + std::strerror(err != 0 ? err : errno);
    ::unlink(temp.c_str());
    return "";
  }
  return temp;
}

// Writes data beside file and renames it over file, so a reader or a crash sees the old or the
// new file, never half of one. No fsync: the log state is written once per line.
bool replaceFile(const std::string& file, const std::string& data, std::string* why) {
  std::string problem = replaceProblem(file);
  if (!problem.empty()) {
    *why = file + " is not replaced: " + problem;
    return false;
  }
  std::string temp = writeTemporary(file, data, why);
  if (temp.empty()) return false;
  // rename swaps the name in one step; readers that have the old file open go on reading the old
  // contents.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    *why = "cannot replace " + file + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

int saveIni(CSimpleIniA& ini, const char* file) {
  std::string data;
  if (ini.Save(data) < 0) return 0;
  std::string why;
  // The reason is dropped here; callers learn only that the save failed. Those that need it use
  // writePrivateProfileEntries.
  return replaceFile(file, data, &why) ? 1 : 0;
}

std::string timeSuffix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Keeps the file under a new name beside it (a second link, so the file stays in place until
// it is replaced; a copy where the file system has no links). The name, or "" (*why).
std::string keepAside(const std::string& file, const std::string& raw, std::string* why) {
  std::string base = file + ".bad-" + timeSuffix();
  // Tries the plain name first, then "-2" up to "-99", as the time stamp has a resolution of one
  // second and two files kept in the same second would collide.
  for (int n = 1; n < 100; ++n) {
    std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    // Both names then share one file. Once the rename has put the new file in place, this name
    // alone still leads to the old contents.
    if (::link(file.c_str(), name.c_str()) == 0) return name;
    if (errno == EEXIST) continue;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The name may have been taken between the failed link and this open.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    bool ok = writeAll(fd, raw);
    ok = (::close(fd) == 0) && ok;
    if (ok) return name;
    ::unlink(name.c_str());
    break;
  }
  *why = "cannot keep " + file + " aside: " + std::strerror(errno);
  return "";
}

bool hasAny(const char* text, const char* characters) {
  // Null holds no characters, so the null key and null value that ask for a deletion pass
  // acceptable.
  return text != nullptr && std::strpbrk(text, characters) != nullptr;
}

// A line end in a name or value would let it forge other lines of the file.
bool acceptable(const char* section, const char* key, const char* value) {
  // A "]" would close the section header early. In a key "=" would move the start of the value,
  // but in a value it is allowed, because the first "=" of a line separates.
  if (hasAny(section, "\r\n]")) return false;
  if (hasAny(key, "\r\n=")) return false;
  if (hasAny(value, "\r\n")) return false;
  // With one of these in front, the written line would be read back as a comment or a section
  // header.
  if (key != nullptr && (key[0] == ';' || key[0] == '#' || key[0] == '[')) return false;
  return true;
}

// Reads an optional sign and the digits after it, and stops at the first other character: "12px"
// gives 12, "-5" gives -5, and "abc" or " 7" gives 0. Values out of range are clamped to the
// limits of int.
int parseLeadingInt(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // One more than INT_MAX is let through so that "-2147483648" comes out exactly. Stopping here
    // also keeps value far from overflowing on a long row of digits: "3000000000" leaves the loop
    // and becomes INT_MAX.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int profileInt(const char* text) {
  return text != nullptr ? parseLeadingInt(text) : 0;
}

int getPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* file) {
  if (section == nullptr || key == nullptr || file == nullptr) return defaultValue;
  std::lock_guard<std::mutex> lock(profileMutex());
  CSimpleIniA ini;
  if (loadIni(file, &ini) != Load::kOk) return defaultValue;
  const char* value = ini.GetValue(section, key, nullptr);
  if (value == nullptr) return defaultValue;
  // The default stands in for a missing key or file only; a key whose value has no leading digits
  // gives 0.
  return parseLeadingInt(value);
}

// Each way to fail, from a null argument to an unreadable file, ends in the same fallback, so the
// caller cannot tell a missing key from a missing file. Use readPrivateProfile where that matters.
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
  const char* value = ini.GetValue(section, key, nullptr);
  return copyText(out, size, value != nullptr ? value : fallback);
}

// A null key deletes the whole section and a null value deletes the key; otherwise the key is set.
// A missing file loads as an empty one and is created by the save.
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
  if (key == nullptr) {
    ini.Delete(section, nullptr);
  } else if (value == nullptr) {
    ini.Delete(section, key);
  } else if (ini.SetValue(section, key, value) < 0) {
    return 0;
  }
  return saveIni(ini, file);
}

// Sets several keys of one section with a single load and a single rename, so readers see all of
// them or none. The values are checked first: one that is refused stops the call before the file
// is touched.
int writePrivateProfileStrings(const char* section, const ProfileValues& values, const char* file) {
  if (section == nullptr || file == nullptr) return 0;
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
  // The longest text, "-2147483648", takes 12 bytes with its end.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return writePrivateProfileString(section, key, text, file);
}

namespace {

// Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Lower case makes lookups ignore ASCII case, as CSimpleIniA does. The line feed cannot occur in a
// parsed name, so it keeps "ab" + "c" apart from "a" + "bc".
std::string snapshotKey(const std::string& section, const std::string& key) {
  return lowerAscii(section) + "\n" + lowerAscii(key);
}

}  // namespace

// The pointer leads into the snapshot and must not be used after the snapshot is gone; null means
// that the key is absent.
const char* ProfileSnapshot::find(const std::string& section, const std::string& key) const {
  auto it = values.find(snapshotKey(section, key));
  return it == values.end() ? nullptr : it->second.c_str();
}

// Reads the file once and copies its values out, so many lookups cost one parse and agree with
// each other. A missing file returns the snapshot as it was constructed.
ProfileSnapshot readPrivateProfile(const char* file) {
  ProfileSnapshot snapshot;
  if (file == nullptr) return snapshot;
  std::lock_guard<std::mutex> lock(profileMutex());
  ProfileText text = readProfile(file);
  if (text.load == Load::kMissing) return snapshot;
  if (text.load == Load::kFailed) {
    snapshot.state = ProfileState::kUnreadable;
    snapshot.problem = text.problem;
    return snapshot;
  }
  CSimpleIniA ini;
  prepare(&ini);
  if (ini.LoadData(text.clean.data(), text.clean.size()) < 0) {
    snapshot.state = ProfileState::kUnreadable;
    snapshot.problem = "it cannot be parsed";
    return snapshot;
  }
  // Lines that do not parse do not stop the read: the state is kUnparseable, and the values of the
  // other lines are still filled in below.
  snapshot.state = text.problem.empty() ? ProfileState::kRead : ProfileState::kUnparseable;
  snapshot.problem = text.problem;
  // The names listed here point into ini's own storage, so they are used only while ini is alive.
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& section : sections) {
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(section.pItem, keys);
    for (const auto& key : keys) {
      const char* value = ini.GetValue(section.pItem, key.pItem, nullptr);
      if (value != nullptr) snapshot.values[snapshotKey(section.pItem, key.pItem)] = value;
    }
  }
  return snapshot;
}

// Checks everything before it writes: the entries, then whether the file can be read and replaced,
// then the new text. Returns before the rename leave the file's contents unchanged, with the
// reason in the result's error.
int writePrivateProfileEntries(const std::vector<ProfileEntry>& entries, const char* file,
                               ProfileWriteResult* result) {
  ProfileWriteResult ignored;
  // Lets the code below report into out even when the caller passed no result.
  ProfileWriteResult& out = result != nullptr ? *result : ignored;
  out = ProfileWriteResult{};
  if (file == nullptr) return 0;
  for (const ProfileEntry& e : entries) {
    if (e.section.empty() || e.key.empty() ||
        !acceptable(e.section.c_str(), e.key.c_str(), e.value.c_str())) {
      out.error = "[" + e.section + "] " + e.key + " holds a line end or a separator";
      return 0;
    }
  }
  std::lock_guard<std::mutex> lock(profileMutex());
  ProfileText text = readProfile(file);
  if (text.load == Load::kFailed) {
    // Rewriting what cannot be read would drop its keys.
    out.error = std::string("cannot read ") + file + ": " + text.problem;
    return 0;
  }
  std::string problem = replaceProblem(file);
  if (!problem.empty()) {
    out.error = std::string(file) + " is not replaced: " + problem;
    return 0;
  }
  CSimpleIniA ini;
  prepare(&ini);
  if (ini.LoadData(text.clean.data(), text.clean.size()) < 0) {
    out.error = std::string("cannot parse ") + file;
    return 0;
  }
  for (const ProfileEntry& e : entries) {
    // Looks at the keys as changed so far, so an earlier entry for the same key counts as present,
    // and so does a key with an empty value.
    if (e.onlyWhenMissing && ini.GetValue(e.section.c_str(), e.key.c_str(), nullptr) != nullptr)
      continue;
    if (ini.SetValue(e.section.c_str(), e.key.c_str(), e.value.c_str()) < 0) {
      out.error = "cannot set [" + e.section + "] " + e.key;
      return 0;
    }
  }
  std::string data;
  if (ini.Save(data) < 0) {
    out.error = std::string("cannot format ") + file;
    return 0;
  }
  std::string temp = writeTemporary(file, data, &out.error);
  if (temp.empty()) return 0;
  // The old file is set aside only once the new text is fully written, so a full disk leaves no
  // extra copy behind. It must also come before the rename, which would take away the only name of
  // the lines that did not parse.
  if (text.load == Load::kOk && !text.problem.empty()) {
    out.keptAside = keepAside(file, text.raw, &out.error);
    if (out.keptAside.empty()) {
      ::unlink(temp.c_str());
      return 0;
    }
  }
  if (::rename(temp.c_str(), file) != 0) {
    out.error = std::string("cannot replace ") + file + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return 0;
  }
  return 1;
}

}  // namespace platform
