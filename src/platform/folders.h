#pragma once
// Where a program keeps its settings and its event log. A copy with its settings file beside the
// program file keeps everything there; --config DIR names one folder for both; otherwise the XDG
// base directories: $XDG_CONFIG_HOME/pontra for the settings, $XDG_STATE_HOME/pontra for the log.
// Chosen once at start-up, on the main thread, before the settings object is made.

#include <functional>
#include <string>

namespace platform {

struct Folders {
  std::string settings;  // the settings file's folder
  std::string state;     // the event log's files and its state file
};

enum class FolderSource { kConfigOption, kProgramFolder, kXdg };

struct FolderChoice {
  Folders folders;
  FolderSource source = FolderSource::kXdg;
};

// Looks up an environment variable; nullptr when unset. Tests pass their own.
using EnvLookup = std::function<const char*(const char*)>;

constexpr const char* kFolderName = "pontra";

// Decides the folders without touching the file system beyond looking for settingsFileName in
// programFolder. configDir is --config's value ("" when not given). 0 with a message in *error
// when no home folder can be found for the XDG case.
int chooseFolders(const std::string& configDir, const std::string& programFolder,
                  const char* settingsFileName, FolderChoice* out, std::string* error,
                  const EnvLookup& env = nullptr);

// Makes each folder (and its missing parents) with mode 0700 where it does not exist, and checks
// it as checkPrivateFolder does. 0 with a message in *error when one cannot be made or used.
int createFolders(const Folders& folders, std::string* error);

// Whether a folder is one that only this user (and root) can change, as ssh wants ~/.ssh: a
// directory (not a symbolic link) of this user that group and others cannot write to, below
// folders (links resolved) of this user or root that group and others cannot write to either,
// except a folder of root with the sticky bit (as /tmp) right above a folder of this user. 1, or
// 0 with the reason in *error, which begins with what ("settings folder") and the path.
int checkPrivateFolder(const std::string& path, const char* what, std::string* error);
// Makes the folder and its missing parents with mode 0700 (after the folders above them passed
// the check), then checks it. 1, or 0 with the reason in *error.
int makePrivateFolder(const std::string& path, const char* what, std::string* error);

// $XDG_CONFIG_HOME/pontra (~/.config/pontra): where the messengers look for their configuration;
// "" when there is no home folder.
std::string xdgSettingsFolder(const EnvLookup& env = nullptr);
// For a program that reads file: when it lies in xdgSettingsFolder(), that folder must pass
// checkPrivateFolder, as it must for the gateway. 1, or 0 with the reason in *error.
int checkSettingsFolderOf(const std::string& file, std::string* error,
                          const EnvLookup& env = nullptr);

// chooseFolders, createFolders, then setFolders: what start-up does. 0 with a message in *error.
int prepareFolders(const std::string& configDir, const std::string& programFolder,
                   const char* settingsFileName, FolderChoice* out, std::string* error);

// The process's folders; until set, both are the current directory.
void setFolders(const Folders& folders);
void clearFolders();
std::string settingsFolder();
std::string stateFolder();

// The folder of the running program file (directory of /proc/self/exe); "" when unknown.
std::string programFolder();
// The file name of the running program ("pontra", "pontra-headless", ...); "" when unknown.
std::string programName();

const char* folderSourceText(FolderSource source);

// A private folder of this user for run-time files (sockets, locks): $XDG_RUNTIME_DIR/name,
// else /run/user/<uid>/name when that folder is the user's own and nobody else may write to it,
// else $HOME/.cache/name; "" when there is none. Never a name in a shared folder such as /tmp,
// which another user could take first. Nothing is made.
std::string runtimeFolder(const char* name);
// The choice behind it (null or empty: unset or missing); runUserDir counts only as above.
std::string chooseRuntimeFolder(const char* runtimeDir, const std::string& runUserDir,
                                const char* home, const char* name);

// Lines for a help text: the settings file and the event log's folder this run would use, and
// why; nothing is made.
std::string describeFolders(const std::string& configDir, const std::string& programFolder,
                            const char* settingsFileName);

}  // namespace platform
