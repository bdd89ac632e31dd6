/*
 * Decides which folders the program keeps its settings, state and runtime files in, creates them,
 * and refuses those that another user could alter. chooseFolders picks a pair of paths without
 * creating anything, createFolders makes each one and has checkPrivateFolder judge the result, and
 * prepareFolders runs both before storing the pair. settingsFolder and stateFolder read that
 * stored pair under a mutex, so until it is set they answer with the working directory. Functions
 * with an int result give 1 for success and 0 for refusal, with the reason in the error string.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

namespace platform {
namespace {

std::mutex gFoldersMutex;
// Guarded by gFoldersMutex. Empty means no choice has been stored, which the readers tell apart
// from a stored one.
std::optional<Folders> gFolders;

// The XDG rules: an unset, empty or relative value does not count.
std::string absoluteValue(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  // An empty string begins with the terminating NUL, so the one character test rejects empty and
  // relative values alike.
  if (value == nullptr || value[0] != '/') return "";
  return value;
}

std::string homeFolder(const EnvLookup& env) {
  std::string home = absoluteValue(env, "HOME");
  if (!home.empty()) return home;
  // HOME may be unset, so the password database is the second source. getpwuid returns storage
  // that a later call may overwrite, hence the copy into a string.
  if (const passwd* entry = ::getpwuid(::getuid()))
    if (entry->pw_dir != nullptr && entry->pw_dir[0] == '/') return entry->pw_dir;
  return "";
}

// Callers must make sure home is not empty when the variable may be unusable: with an empty home
// and the fallback ".config" the base would become "/.config", directly under the root.
std::string xdgFolder(const EnvLookup& env, const char* variable, const char* fallback,
                      const std::string& home) {
  std::string base = absoluteValue(env, variable);
  if (base.empty()) base = home + "/" + fallback;
  return base + "/" + kFolderName;
}

// The size test keeps the root itself: "/a//" becomes "/a", but "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string modeText(mode_t mode) {
  // The mask leaves at most four octal digits, such as 1777, so text and its terminator fit in the
  // eight bytes.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Inside a user namespace the host's root (and every other unmapped owner) shows as the overflow
// uid; such a namespace sees the host's folders only as its maker allowed.
bool isUnmappedOwner(uid_t owner) {
  // Worked out once, at the first call, and kept for the life of the process. The value -1 stands
  // for "no unmapped owners", in which case isRootOwner accepts uid 0 alone.
  static const uid_t unmapped = [] {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    if (!(map >> inside >> outside >> count)) return static_cast<uid_t>(-1);
    // The full identity mapping means no user namespace narrows the uids. The overflow uid is then
    // an ordinary account and must not pass for root.
    if (inside == 0 && outside == 0 && count == 4294967295UL) return static_cast<uid_t>(-1);
    std::ifstream overflow("/proc/sys/kernel/overflowuid");
    unsigned long uid = 65534;
    overflow >> uid;
    return static_cast<uid_t>(uid);
  }();
  return unmapped != static_cast<uid_t>(-1) && owner == unmapped;
}

bool isRootOwner(uid_t owner) {
  return owner == 0 || isUnmappedOwner(owner);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "/" gives itself and "a" gives ".".
// Loops that climb with it must therefore stop at "/" or "." themselves.
std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One folder above a private one: of this user or root, and nobody else may write to it but in a
// sticky folder of root (as /tmp), where only the owner of an entry may rename or remove it.
int checkAbove(const std::string& above, const struct stat& st, const std::string& label,
               std::string* error) {
  if (st.st_uid != ::geteuid() && !isRootOwner(st.st_uid)) {
    *error = label + " cannot be used: " + above + " above it belongs to uid " +
             std::to_string(st.st_uid) + ", neither this user nor root";
    return 0;
  }
  // A root-owned directory with mode 1777 passes, while 0777 without the sticky bit is refused,
  // and so is a 1777 directory owned by an ordinary user. The mode counts for directories only,
  // because Linux reports symbolic links as 0777; for a link the owner decides.
  bool sharedSticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && isRootOwner(st.st_uid);
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) && !sharedSticky) {
    *error = label + " cannot be used: " + above +
             " above it is writable by group or others (mode " + modeText(st.st_mode) + ")";
    return 0;
  }
  return 1;
}

// The folders above path, up to the root: as the path names them (a link on the way must be as
// safe as a folder, or its owner could point it elsewhere later) and where the links lead.
int checkFoldersAbove(const std::string& path, const std::string& label, std::string* error) {
  // For "/a/b/c" this visits "/a/b", "/a" and "/". lstat looks at a link itself rather than its
  // target, so the link's owner gets checked.
  for (std::string above = parentOf(path);; above = parentOf(above)) {
    struct stat st;
    if (::lstat(above.c_str(), &st) != 0) {
      *error = "cannot inspect " + above + " above " + label + ": " + std::strerror(errno);
      return 0;
    }
    if (!checkAbove(above, st, label, error)) return 0;
    if (above == "/" || above == ".") break;
  }
  // The parent is resolved, not path itself, because makePrivateFolder calls this before the last
  // folder exists and realpath fails on a missing name.
  char* real = ::realpath(parentOf(path).c_str(), nullptr);
  if (real == nullptr) {
    *error = "cannot inspect the folders above " + label + ": " + std::strerror(errno);
    return 0;
  }
  std::string resolved = real;
  std::free(real);
  // The resolved parent is included in the walk, since the first walk saw only the link where one
  // stood in its place. realpath gives an absolute path, so the climb ends at "/".
  for (std::string above = resolved;; above = parentOf(above)) {
    struct stat st;
    if (::lstat(above.c_str(), &st) != 0) {
      *error = "cannot inspect " + above + " above " + label + ": " + std::strerror(errno);
      return 0;
    }
    if (!checkAbove(above, st, label, error)) return 0;
    if (above == "/") return 1;
  }
}

// Normalising is done on the text, so the path need not exist yet. If the working directory cannot
// be determined, the path is kept as given, apart from trailing slashes.
std::string absolutePath(const std::string& path) {
  std::error_code code;
  std::filesystem::path absolute = std::filesystem::absolute(path, code);
  return withoutTrailingSlashes(code ? path : absolute.lexically_normal().string());
}

}  // namespace

// Creates and changes nothing. Reading by others is allowed: mode 0755 passes and 0775 is refused.
// error may be null.
int checkPrivateFolder(const std::string& pathIn, const char* what, std::string* error) {
  std::string why;
  std::string path = absolutePath(pathIn);
  std::string label = std::string(what) + " " + path;
  auto refuse = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return 0;
  };
  struct stat st;
  // lstat, not stat, or the link test below could never succeed: stat would report the target.
  if (::lstat(path.c_str(), &st) != 0)
    return refuse("cannot inspect " + label + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return refuse(label + " is a symbolic link, not a directory");
  if (!S_ISDIR(st.st_mode)) return refuse(label + " exists and is not a directory");
  if (st.st_uid != ::geteuid())
    return refuse(label + " belongs to uid " + std::to_string(st.st_uid) +
                  ", not to this user (uid " + std::to_string(::geteuid()) + ")");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return refuse(label + " is writable by group or others (mode " + modeText(st.st_mode) +
                  "); it must be private to the user (0700)");
  if (!checkFoldersAbove(path, label, &why)) return refuse(why);
  return 1;
}

// Finds the first missing folder, checks everything above it before creating anything, then makes
// the rest one by one. A folder that already exists keeps its mode, so one with 0775 is refused by
// the final check rather than repaired.
int makePrivateFolder(const std::string& pathIn, const char* what, std::string* error) {
  std::string path = absolutePath(pathIn);
  std::string label = std::string(what) + " " + path;
  auto refuse = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return 0;
  };
  // The first folder of the path that is missing; intermediate links are followed here and
  // resolved by the check of the folders above.
  bool anyMissing = false;
  std::size_t missing = 0;  // where the first missing folder's name ends (npos: the path's end)
  // Starting at 1 skips the leading slash: "/a/b/c" is tried as "/a", "/a/b" and finally the whole
  // path, when find gives npos. Each pass must leave the loop at npos, because npos + 1 wraps to
  // 0.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = end == std::string::npos ? path : path.substr(0, end);
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) {
      if (errno != ENOENT) return refuse("cannot inspect " + prefix + ": " + std::strerror(errno));
      anyMissing = true;
      missing = end;
      break;
    }
    // A last component that is no directory is let through here, since checkPrivateFolder refuses
    // it with its own message.
    if (!S_ISDIR(st.st_mode) && end != std::string::npos)
      return refuse(label + " cannot be made: " + prefix + " exists and is not a directory");
    if (end == std::string::npos) break;
  }
  if (anyMissing) {
    std::string why;
    // If "/home/u/.local" is the first one missing, this checks "/home/u", "/home" and "/". substr
    // with npos yields the whole path, which covers the case where only the last folder is
    // missing.
    if (!checkFoldersAbove(path.substr(0, missing), label, &why)) return refuse(why);
    for (std::size_t end = missing;; end = path.find('/', end + 1)) {
      std::string prefix = end == std::string::npos ? path : path.substr(0, end);
      // EEXIST is not a failure: another process may have made the folder since the search above.
      // Whatever stands at the full path is still judged by the final check.
      if (::mkdir(prefix.c_str(), 0700) == 0) {
        // The umask must not widen or narrow it.
        ::chmod(prefix.c_str(), 0700);
      } else if (errno != EEXIST) {
        return refuse("cannot create the " + label + ": " + std::strerror(errno));
      }
      if (end == std::string::npos) break;
    }
  }
  return checkPrivateFolder(path, what, error);
}

std::string xdgSettingsFolder(const EnvLookup& envLookup) {
  EnvLookup env = envLookup ? envLookup : [](const char* name) { return std::getenv(name); };
  std::string home = homeFolder(env);
  // Without a home folder the result is still usable if XDG_CONFIG_HOME holds an absolute path;
  // otherwise an empty string reports that there is none.
  if (home.empty() && absoluteValue(env, "XDG_CONFIG_HOME").empty()) return "";
  return xdgFolder(env, "XDG_CONFIG_HOME", ".config", home);
}

int checkSettingsFolderOf(const std::string& file, std::string* error, const EnvLookup& env) {
  std::string settings = xdgSettingsFolder(env);
  // Only a file directly inside the XDG settings folder leads to a check. For a file elsewhere,
  // even in a subfolder of it, 1 means that the rule does not apply.
  if (settings.empty() || parentOf(absolutePath(file)) != absolutePath(settings)) return 1;
  return checkPrivateFolder(settings, "settings folder", error);
}

// The first match wins: an explicit configDir, then the program's folder if the settings file
// already lies there, then the XDG folders. The first two use one folder for both purposes. On
// failure *out is left untouched.
int chooseFolders(const std::string& configDir, const std::string& programFolder,
                  const char* settingsFileName, FolderChoice* out, std::string* error,
                  const EnvLookup& envLookup) {
  EnvLookup env = envLookup ? envLookup : [](const char* name) { return std::getenv(name); };
  if (!configDir.empty()) {
    std::error_code code;
    std::filesystem::path dir = std::filesystem::absolute(configDir, code);
    std::string folder = withoutTrailingSlashes(code ? configDir : dir.lexically_normal().string());
    out->folders = Folders{folder, folder};
    out->source = FolderSource::kConfigOption;
    return 1;
  }
  std::error_code code;
  if (!programFolder.empty() &&
      std::filesystem::is_regular_file(programFolder + "/" + settingsFileName, code)) {
    out->folders = Folders{programFolder, programFolder};
    out->source = FolderSource::kProgramFolder;
    return 1;
  }
  std::string home = homeFolder(env);
  std::string config = absoluteValue(env, "XDG_CONFIG_HOME");
  std::string state = absoluteValue(env, "XDG_STATE_HOME");
  // Home is needed only to fill in for a missing variable, so two absolute XDG values suffice
  // without it.
  if (home.empty() && (config.empty() || state.empty())) {
    if (error != nullptr)
      *error = "no home folder (HOME is not set): give the folder with --config DIR";
    return 0;
  }
  out->folders.settings = xdgFolder(env, "XDG_CONFIG_HOME", ".config", home);
  out->folders.state = xdgFolder(env, "XDG_STATE_HOME", ".local/state", home);
  out->source = FolderSource::kXdg;
  return 1;
}

int createFolders(const Folders& folders, std::string* error) {
  if (!makePrivateFolder(folders.settings, "settings folder", error)) return 0;
  // One folder serves both purposes here and has just passed, so a second round would repeat the
  // same checks.
  if (folders.state == folders.settings) return 1;
  return makePrivateFolder(folders.state, "event-log folder", error);
}

int prepareFolders(const std::string& configDir, const std::string& programFolder,
                   const char* settingsFileName, FolderChoice* out, std::string* error) {
  if (!chooseFolders(configDir, programFolder, settingsFileName, out, error)) return 0;
  if (!createFolders(out->folders, error)) return 0;
  // Stored only after both folders passed, so a refusal leaves any earlier choice in force.
  setFolders(out->folders);
  return 1;
}

void setFolders(const Folders& folders) {
  std::lock_guard<std::mutex> lock(gFoldersMutex);
  gFolders = folders;
}

void clearFolders() {
  std::lock_guard<std::mutex> lock(gFoldersMutex);
  gFolders.reset();
}

namespace {

std::string currentFolder() {
  std::error_code code;
  return std::filesystem::current_path(code).string();
}

}  // namespace

std::string settingsFolder() {
  std::lock_guard<std::mutex> lock(gFoldersMutex);
  // The string is returned by value, built while the lock is held, so a later setFolders cannot
  // change it under the caller.
  return gFolders ? gFolders->settings : currentFolder();
}

std::string stateFolder() {
  std::lock_guard<std::mutex> lock(gFoldersMutex);
  return gFolders ? gFolders->state : currentFolder();
}

std::string programFolder() {
  std::error_code code;
  // The kernel's link names the running executable whatever the working directory or argv[0] says.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) return "";
  return exe.parent_path().string();
}

std::string programName() {
  std::error_code code;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) return "";
  return exe.filename().string();
}

// Builds a name only; creating and checking the folder is left to the caller. runUserDir must be a
// real directory of this user, not a link, and closed to writing by others, or the choice moves on
// to home. An empty result means no candidate was usable.
std::string chooseRuntimeFolder(const char* runtimeDir, const std::string& runUserDir,
                                const char* home, const char* name) {
  if (runtimeDir != nullptr && *runtimeDir != '\0') return std::string(runtimeDir) + "/" + name;
  struct stat st;
  if (!runUserDir.empty() && ::lstat(runUserDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return runUserDir + "/" + name;
  if (home != nullptr && *home != '\0') return std::string(home) + "/.cache/" + name;
  return "";
}

std::string runtimeFolder(const char* name) {
  EnvLookup env = [](const char* variable) { return std::getenv(variable); };
  std::string home = homeFolder(env);
  // homeFolder may return an empty string, which chooseRuntimeFolder treats like a null home.
  return chooseRuntimeFolder(std::getenv("XDG_RUNTIME_DIR"),
                             "/run/user/" + std::to_string(::getuid()), home.c_str(), name);
}

const char* folderSourceText(FolderSource source) {
  switch (source) {
    case FolderSource::kConfigOption:
      return "named by --config";
    case FolderSource::kProgramFolder:
      return "beside the program file";
    case FolderSource::kXdg:
      return "XDG base directories";
  }
  return "";
}

std::string describeFolders(const std::string& configDir, const std::string& programFolder,
                            const char* settingsFileName) {
  FolderChoice choice;
  std::string error;
  // A failed choice becomes part of the text, so the caller gets something printable either way.
  // No folder is created for the description.
  if (!chooseFolders(configDir, programFolder, settingsFileName, &choice, &error))
    return "Settings file: none (" + error + ")\n";
  return "Settings file: " + choice.folders.settings + "/" + settingsFileName + " (" +
         folderSourceText(choice.source) + ")\n" + "Event log:     " + choice.folders.state +
         "/ (LOG0.log, LOG1.log and their state file, when the log is on)\n";
}

}  // namespace platform
