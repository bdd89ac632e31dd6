/*
 * Checks how the settings and state folders are chosen, created and handed to the settings object.
 * The choice reads its environment through a lookup function, so the tests give it a map instead
 * of changing the real variables. createFolders makes a pair of folders on disk, while setFolders
 * stores a pair for the whole process, where CPropaty picks it up. TearDown clears that stored
 * pair, so no test sees the folders of an earlier one.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/cpropaty.h"
#include "support/tempcwd.h"

namespace {

namespace fs = std::filesystem;

// Returns -1 when the path cannot be examined, so a missing folder does not equal any expected
// mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class FoldersTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clearFolders(); }

  // Holds a pointer to the fixture, so later changes to env_ are seen. An absent name gives a null
  // pointer and a name set to nothing gives an empty string, which lets a test present both cases.
  platform::EnvLookup env() const {
    return [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
  }

  platform::FolderChoice choose(const std::string& configDir, const std::string& program) {
    platform::FolderChoice choice;
    std::string error;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_EQ(platform::chooseFolders(configDir, program, CPropaty::kSettingsFileName, &choice,
                                      &error, env()),
              1)
        << error;
    return choice;
  }

  TempCwd cwd_;
  std::map<std::string, std::string> env_{{"HOME", cwd_.path("home")}};
};

TEST_F(FoldersTest, TheChoiceFollowsTheOrderConfigOptionThenProgramFolderThenXdg) {
  // The steps add up: the XDG variables stay set when the settings file appears, and both are
  // still there when the config folder is given, so each source has to win over the earlier ones.
  const std::string program = cwd_.path("bin");
  fs::create_directories(program);
  env_["XDG_CONFIG_HOME"] = cwd_.path("cfg");
  env_["XDG_STATE_HOME"] = cwd_.path("st");

  // Installed, nothing beside the program: the XDG folders.
  platform::FolderChoice c = choose("", program);
  EXPECT_EQ(c.source, platform::FolderSource::kXdg);
  EXPECT_EQ(c.folders.settings, cwd_.path("cfg/pontra"));
  EXPECT_EQ(c.folders.state, cwd_.path("st/pontra"));

  // A folder that merely carries the settings file's name does not count.
  fs::create_directory(program + "/PontraForCVS.ini");
  EXPECT_EQ(choose("", program).source, platform::FolderSource::kXdg);
  fs::remove(program + "/PontraForCVS.ini");

  // A settings file beside the program keeps everything there.
  writeFile(program + "/PontraForCVS.ini", "[SYSTEM]\n");
  c = choose("", program);
  EXPECT_EQ(c.source, platform::FolderSource::kProgramFolder);
  EXPECT_EQ(c.folders.settings, program);
  EXPECT_EQ(c.folders.state, program);

  // --config wins over both and names one folder for both.
  c = choose(cwd_.path("mine") + "//", program);
  EXPECT_EQ(c.source, platform::FolderSource::kConfigOption);
  EXPECT_EQ(c.folders.settings, cwd_.path("mine"));
  EXPECT_EQ(c.folders.state, cwd_.path("mine"));
}

TEST_F(FoldersTest, ARelativeConfigFolderIsTakenFromTheCurrentDirectory) {
  platform::FolderChoice c = choose("sub/dir", "");
  EXPECT_EQ(c.folders.settings, cwd_.path("sub/dir"));
}

TEST_F(FoldersTest, XdgVariablesThatAreUnsetEmptyOrRelativeFallBackToTheHomeFolder) {
  struct Case {
    const char* value;  // nullptr: unset
  };
  // A relative value is ignored here, not joined to the current directory as a relative config
  // folder is.
  for (const Case& k : {Case{nullptr}, Case{""}, Case{"relative/cfg"}}) {
    env_.erase("XDG_CONFIG_HOME");
    env_.erase("XDG_STATE_HOME");
    if (k.value != nullptr) {
      env_["XDG_CONFIG_HOME"] = k.value;
      env_["XDG_STATE_HOME"] = k.value;
    }
    platform::FolderChoice c = choose("", "");
    EXPECT_EQ(c.folders.settings, cwd_.path("home/.config/pontra"))
        << (k.value ? k.value : "unset");
    EXPECT_EQ(c.folders.state, cwd_.path("home/.local/state/pontra"))
        << (k.value ? k.value : "unset");
  }
}

TEST_F(FoldersTest, MissingFoldersAreMadePrivateWhateverTheUmask) {
  // A mask of 0 would leave a plain mkdir with 0777 open to everybody, and a mask of 0777 would
  // take every right away. Finding 0700 under both shows that the mode does not depend on the
  // mask, also for the parents made on the way.
  const mode_t old = ::umask(0);
  platform::Folders f{cwd_.path("a/b/cfg"), cwd_.path("a/c/state")};
  std::string error;
  EXPECT_EQ(platform::createFolders(f, &error), 1) << error;
  ::umask(0777);
  // Settings and state may be the same folder, as with the config option; naming it twice is no
  // error.
  platform::Folders g{cwd_.path("d/cfg"), cwd_.path("d/cfg")};
  EXPECT_EQ(platform::createFolders(g, &error), 1) << error;
  ::umask(old);
  for (const char* made : {"a", "a/b", "a/b/cfg", "a/c/state", "d", "d/cfg"})
    EXPECT_EQ(modeOf(cwd_.path(made)), 0700) << made;
}

TEST_F(FoldersTest, AnExistingFolderKeepsItsMode) {
  fs::create_directory(cwd_.path("shared"));
  ::chmod(cwd_.path("shared").c_str(), 0755);
  std::string error;
  EXPECT_EQ(platform::createFolders({cwd_.path("shared"), cwd_.path("shared")}, &error), 1);
  EXPECT_EQ(modeOf(cwd_.path("shared")), 0755);
}

TEST_F(FoldersTest, AFolderThatCannotBeMadeGivesAClearError) {
  writeFile(cwd_.path("file"), "x");
  struct Case {
    std::string settings;
    std::string state;
    std::string message;
  };
  for (const Case& k : {
           // The message names the file that is in the way, not the folder below it that was asked
           // for. In the second case the settings folder is fine and the state folder is the one
           // that fails.
           Case{cwd_.path("file/sub"), cwd_.path("ok"),
                cwd_.path("file") + " exists and is not a folder"},
           Case{cwd_.path("ok"), cwd_.path("file"),
                cwd_.path("file") + " exists and is not a folder"},
       }) {
    std::string error;
    EXPECT_EQ(platform::createFolders({k.settings, k.state}, &error), 0);
    EXPECT_EQ(error, k.message);
  }
  EXPECT_EQ(readFile(cwd_.path("file")), "x");
}

TEST_F(FoldersTest, TheSettingsObjectPointsIntoTheChosenFolders) {
  platform::setFolders({cwd_.path("cfg"), cwd_.path("state")});
  CPropaty p;
  EXPECT_EQ(p.settingsFile(), cwd_.path("cfg/PontraForCVS.ini"));
  EXPECT_EQ(p.workFolder(), cwd_.path("state"));
  EXPECT_EQ(p.logStateFile(), cwd_.path("state/PontraForTcp.ini"));
  fs::create_directory(cwd_.path("cfg"));
  p.setAppMode(1);
  p.save();
  EXPECT_NE(readFile(cwd_.path("cfg/PontraForCVS.ini")).find("APPMODE=1"), std::string::npos);
  EXPECT_FALSE(fs::exists(cwd_.path("PontraForCVS.ini")));
}

TEST_F(FoldersTest, WithoutAChoiceBothAreTheCurrentDirectory) {
  EXPECT_EQ(platform::settingsFolder(), cwd_.dir().string());
  EXPECT_EQ(platform::stateFolder(), cwd_.dir().string());
}

}  // namespace
