// The settings file and the event log's state file, as the profile reader sees them: the same
// bytes are both files. Loading must keep every value in its field, a save must keep the keys
// it does not own and read back what it wrote, and the log must stay on LOG0/LOG1.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/profile.h"
#include "support/cpropaty.h"
#include "support/qb_eventlog.h"

namespace {

// Holds one load's values as plain copies, so the results of two CPropaty objects can be compared
// after the first has saved.
struct Loaded {
  int appMode, enableUser, soundMode, autoConnect, eventLog;
  std::string user, ftp;
};

// The braces fill Loaded in member order. The first five members are all int, so a swapped pair
// would compile and simply compare the wrong fields.
Loaded load(CPropaty& settings) {
  settings.load();
  return {settings.getAppMode(),           settings.getEnableUser(),
          settings.getSoundMode(),         settings.getAutoConnect(),
          settings.getEventLogSwitch(),    settings.getAutoConnectUser(),
          settings.getFtpApplicationName()};
}

// text is value as a field of limit bytes holds it: whole, or cut where a character begins.
void checkCut(const std::string& value, const std::string& text, std::size_t limit,
              const char* what) {
  // compare clamps its range to the length of value, so a text longer than value fails here too,
  // and the indexing further down stays inside value.
  FUZZ_CHECK(value.compare(0, text.size(), text) == 0, "%s is not a prefix of its value", what);
  if (value.size() <= limit) {
    FUZZ_CHECK(text == value, "%s of %zu bytes was cut", what, value.size());
    return;
  }
  std::size_t n = text.size();
  FUZZ_CHECK(n <= limit, "%s of %zu bytes exceeds %zu", what, n, limit);
  // Proves that no longer cut was possible. With limit 4 and the bytes a, b, E2, 82, AC, the text
  // must stop at n = 2: bytes 3 and 4 are both continuation bytes, so ending at either would split
  // the character.
  for (std::size_t i = n + 1; i <= limit; ++i)
    FUZZ_CHECK((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80,
               "%s cut at %zu, before the character at %zu ends the field", what, n, i);
  // An empty text is exempt: a value that starts with a run of stray continuation bytes offers no
  // boundary to cut at.
  if (n > 0)
    FUZZ_CHECK((static_cast<unsigned char>(value[n]) & 0xC0) != 0x80,
               "%s cut inside a character at %zu", what, n);
}

// Reads the key past CPropaty, to have the uncut value to compare with. The returned count leaves
// out the terminator, so the resize drops it and the unused rest of the buffer.
std::string rawValue(const char* section, const char* key, const std::string& file) {
  std::string out(8192, '\0');
  std::size_t n =
      platform::getPrivateProfileString(section, key, "", out.data(), out.size(), file.c_str());
  out.resize(n);
  return out;
}

// The raw reads must come before save(), which rewrites the file they are compared with. cut only
// varies the size of the short buffer.
void checkSettings(const std::string& folder, std::size_t cut) {
  CPropaty settings;
  Loaded first = load(settings);
  const std::string& file = settings.settingsFile();
  checkCut(rawValue("CLIENT", "AUTOCONNECTUSER", file), first.user, CPropaty::kAutoConnectUserBytes,
           "AUTOCONNECTUSER");
  checkCut(rawValue("SYSTEM", "FTPAPPLICATION", file), first.ftp, 255, "FTPAPPLICATION");

  // A small buffer gets a NUL-terminated prefix that ends on a character boundary.
  char small[17];
  // Gives 1 to 16, so small keeps at least one byte beyond the size passed on; an input of 35
  // bytes gives 1 + 3 = 4.
  std::size_t size = 1 + cut % 16;
  // With a fill other than NUL, a terminator that was not written shows up in the check below.
  std::memset(small, 'x', sizeof small);
  std::size_t copied = platform::getPrivateProfileString("CLIENT", "AUTOCONNECTUSER", "", small,
                                                         size, settings.settingsFile().c_str());
  // The order of the terms matters: the range is checked before small[copied] is read, and strlen
  // runs only once a terminator is known to be there.
  FUZZ_CHECK(copied < size && small[copied] == '\0' && std::strlen(small) == copied,
             "copied %zu into %zu bytes", copied, size);
  FUZZ_CHECK(first.user.compare(0, copied, small) == 0, "short read is not a prefix");

  FUZZ_CHECK(settings.save() == 1, "save failed: %s", settings.saveError().c_str());
  // A second object has to get its values from the file, so a value the save lost cannot hide in
  // the first object's memory.
  CPropaty again;
  Loaded second = load(again);
  FUZZ_CHECK(second.appMode == first.appMode && second.enableUser == first.enableUser &&
                 second.soundMode == first.soundMode && second.autoConnect == first.autoConnect,
             "saved numbers read back differently");
  FUZZ_CHECK(second.user == first.user, "AUTOCONNECTUSER [%s] read back as [%s]",
             first.user.c_str(), second.user.c_str());
  FUZZ_CHECK(second.eventLog == first.eventLog && second.ftp == first.ftp,
             "a save lost a key it does not own");
}

// The state file still holds the raw input when the log opens, so INDEX and COUNT may start as
// anything; after writing they must be back in range.
void checkEventLog(const std::string& folder, const std::string& stateFile) {
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance(folder.c_str(), stateFile.c_str());
  log->setEnabled(1);
  FUZZ_CHECK(log->writeLog(QB_EVENTLOG::kEvent, "fuzz") == 1, "enabled log refused a line");
  QB_EVENTLOG::releaseInstance();  // writes its closing line
  // The default -1 lies outside both accepted ranges, so a key missing from the state file fails
  // as well.
  int index = platform::getPrivateProfileInt("LOG", "INDEX", -1, stateFile.c_str());
  int count = platform::getPrivateProfileInt("LOG", "COUNT", -1, stateFile.c_str());
  FUZZ_CHECK(index == 0 || index == 1, "INDEX=%d after writing", index);
  FUZZ_CHECK(count >= 0 && count < 2000, "COUNT=%d after writing", count);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // A settings file that did not parse is kept aside by the save.
    bool keptAside = name.rfind(std::string(CPropaty::kSettingsFileName) + ".bad-", 0) == 0;
    FUZZ_CHECK(name == "LOG0.log" || name == "LOG1.log" || name == CPropaty::kSettingsFileName ||
                   name == CPropaty::kLogStateFileName || keptAside,
               "unexpected file %s", name.c_str());
  }
}

}  // namespace

extern "C" int PONTRA_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::silenceTraces();
  const std::string& folder = fuzzsupport::workFolder();
  // Must be alive before checkSettings creates its CPropaty objects, which look for their file in
  // the current folder.
  fuzzsupport::InWorkFolder inWorkFolder;
  std::string settingsFile = folder + "/" + CPropaty::kSettingsFileName;
  std::string stateFile = folder + "/" + CPropaty::kLogStateFileName;
  std::error_code error;
  // Paths are collected first and removed afterwards, because it is unspecified whether a running
  // directory iterator notices removed entries.
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    // Leftovers of the previous input go, so that a result depends on this input alone. The
    // settings and state files need no removal: both are overwritten below.
    if (name == "LOG0.log" || name == "LOG1.log" || name.find(".bad-") != std::string::npos)
      stale.push_back(entry.path());
  }
  for (const auto& path : stale) std::filesystem::remove(path, error);
  fuzzsupport::writeFile(settingsFile, data, size);
  fuzzsupport::writeFile(stateFile, data, size);
  checkSettings(folder, size);
  checkEventLog(folder, stateFile);
  return 0;
}
