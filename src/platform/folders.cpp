/*
 * Picks the folders for settings and event log, creates them, and keeps the result in one
 * process-wide value guarded by a mutex. prepareFolders runs choose, create and publish in that
 * order, and stops at the first failure, so the shared value changes only after both folders
 * exist. The folder getters read that value and fall back to the current directory while it is
 * unset. The choice functions take their inputs as parameters, which lets them run against a
 * made-up environment. Runtime folders and the program's own path are worked out afresh on each
 * call and don't touch the shared value.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace platform {
namespace {

// Guards gFolders. It is not recursive, so code holding it must not call setFolders, clearFolders
// or the two folder getters.
std::mutex gFoldersMutex;
std::optional<Folders> gFolders;

// The XDG rules: an unset, empty or relative value does not count.
std::string absoluteValue(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  if (value == nullptr || value[0] != '/') return "";
  return value;
}

// HOME wins when it is absolute; otherwise the password database entry of the real user id is
// used. Empty means neither gave an absolute path.
std::string homeFolder(const EnvLookup& env) {
  std::string home = absoluteValue(env, "HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = ::getpwuid(::getuid()))
    if (entry->pw_dir != nullptr && entry->pw_dir[0] == '/') return entry->pw_dir;
  return "";
}

// With home "/home/a" and the variable unset, fallback ".config" gives "/home/a/.config/pontra".
// An empty home is acceptable only when the variable holds an absolute path, which chooseFolders
// checks beforehand.
std::string xdgFolder(const EnvLookup& env, const char* variable, const char* fallback,
                      const std::string& home) {
  std::string base = absoluteValue(env, variable);
  if (base.empty()) base = home + "/" + fallback;
  return base + "/" + kFolderName;
}

// Stops at one character so that the root "/" survives.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// mkdir -p with 0700 for every folder it makes; the umask does not widen or narrow it.
int makeFolder(const std::string& path, std::string* error) {
  std::error_code code;
  // A folder that is already there returns here, before the chmod below, and keeps its mode.
  if (std::filesystem::is_directory(path, code)) return 1;
  if (std::filesystem::exists(path, code)) {
    *error = path + " exists and is not a folder";
    return 0;
  }
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Recursion makes the parents first. It ends at an existing folder, at an empty parent (a bare
  // relative name) or at the root, which is its own parent.
  if (!parent.empty() && parent != path && !makeFolder(parent.string(), error)) return 0;
  // EEXIST is tolerated because another process may create the same path after the checks above;
  // the next test then makes sure it is a folder.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create the folder " + path + ": " + std::strerror(errno);
    return 0;
  }
  if (!std::filesystem::is_directory(path, code)) {
    *error = path + " exists and is not a folder";
    return 0;
  }
  ::chmod(path.c_str(), 0700);
  return 1;
}

}  // namespace

int chooseFolders(const std::string& configDir, const std::string& programFolder,
                  const char* settingsFileName, FolderChoice* out, std::string* error,
                  const EnvLookup& envLookup) {
  // An empty function object, the default argument, selects the real environment.
  EnvLookup env = envLookup ? envLookup : [](const char* name) { return std::getenv(name); };
  if (!configDir.empty()) {
    std::error_code code;
    std::filesystem::path dir = std::filesystem::absolute(configDir, code);
    // Normalising works on the text alone and does not resolve symbolic links: "/a/./b/../c/"
    // becomes "/a/c/", then "/a/c". If the absolute path can't be formed, the option's value is
    // used as given.
    std::string folder = withoutTrailingSlashes(code ? configDir : dir.lexically_normal().string());
    out->folders = Folders{folder, folder};
    out->source = FolderSource::kConfigOption;
    return 1;
  }
  std::error_code code;
  // A lookup error counts as no settings file, so the choice moves on to the XDG folders.
  if (!programFolder.empty() &&
      std::filesystem::is_regular_file(programFolder + "/" + settingsFileName, code)) {
    out->folders = Folders{programFolder, programFolder};
    out->source = FolderSource::kProgramFolder;
    return 1;
  }
  std::string home = homeFolder(env);
  std::string config = absoluteValue(env, "XDG_CONFIG_HOME");
  std::string state = absoluteValue(env, "XDG_STATE_HOME");
  // A home is needed only if at least one variable is unusable: "/c" and "/s" alone give
  // "/c/pontra" and "/s/pontra".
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
  // makeFolder writes its message without a null check, so it gets a local string and the caller
  // may pass a null error.
  std::string why;
  for (const std::string* folder : {&folders.settings, &folders.state}) {
    if (!makeFolder(*folder, &why)) {
      if (error != nullptr) *error = why;
      return 0;
    }
  }
  return 1;
}

int prepareFolders(const std::string& configDir, const std::string& programFolder,
                   const char* settingsFileName, FolderChoice* out, std::string* error) {
  if (!chooseFolders(configDir, programFolder, settingsFileName, out, error)) return 0;
  if (!createFolders(out->folders, error)) return 0;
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
  // The string is copied while the lock is held, so the caller's result stays valid after a later
  // setFolders or clearFolders.
  return gFolders ? gFolders->settings : currentFolder();
}

std::string stateFolder() {
  std::lock_guard<std::mutex> lock(gFoldersMutex);
  return gFolders ? gFolders->state : currentFolder();
}

std::string programFolder() {
  std::error_code code;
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

std::string chooseRuntimeFolder(const char* runtimeDir, const std::string& runUserDir,
                                const char* home, const char* name) {
  if (runtimeDir != nullptr && *runtimeDir != '\0') return std::string(runtimeDir) + "/" + name;
  struct stat st;
  // lstat does not follow links, so a symbolic link at this path fails the directory test even if
  // its target is the user's own folder.
  if (!runUserDir.empty() && ::lstat(runUserDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return runUserDir + "/" + name;
  if (home != nullptr && *home != '\0') return std::string(home) + "/.cache/" + name;
  return "";
}

std::string runtimeFolder(const char* name) {
  EnvLookup env = [](const char* variable) { return std::getenv(variable); };
  // Goes through homeFolder, so the .cache fallback still works with HOME unset when the password
  // entry has a home.
  std::string home = homeFolder(env);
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
  // Reached only for a value outside the enumerators.
  return "";
}

std::string describeFolders(const std::string& configDir, const std::string& programFolder,
                            const char* settingsFileName) {
  FolderChoice choice;
  std::string error;
  // Only the choice is made here, with the real environment; nothing is created or published, so a
  // help text leaves the process's folders as they were.
  if (!chooseFolders(configDir, programFolder, settingsFileName, &choice, &error))
    return "Settings file: none (" + error + ")\n";
  return "Settings file: " + choice.folders.settings + "/" + settingsFileName + " (" +
         folderSourceText(choice.source) + ")\n" + "Event log:     " + choice.folders.state +
         "/ (LOG0.log, LOG1.log and their state file, when the log is on)\n";
}

}  // namespace platform
