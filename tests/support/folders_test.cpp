/*
 * Picks, creates and vets the folders for settings and state, and compares each outcome with exact
 * paths, modes and error texts. Tests run in a temporary current directory, and chooseFolders gets
 * a lookup backed by a map in place of the process environment. The first fixture covers choice,
 * creation and the settings object that uses the result. The derived one adds helpers that build
 * folders and links of a given mode and owner, then runs chooseFolders and createFolders in that
 * order, as the second takes the folders found by the first.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/cpropaty.h"
#include "support/tempcwd.h"

namespace {

namespace fs = std::filesystem;

// The mask 07777 keeps the setuid, setgid and sticky bits, so a comparison with 0700 fails if one
// of them is set. stat follows links, and a path it cannot examine gives -1, which equals no mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class FoldersTest : public ::testing::Test {
 protected:
  // The chosen folders are process-wide, so a choice left by setFolders would send the next test
  // to paths of a temporary folder that is not its own.
  void TearDown() override { platform::clearFolders(); }

  // The pointer returned leads into a string of the map, so it holds only while the fixture lives
  // and that entry is unchanged. A missing name gives nullptr and an empty value gives "", which
  // keeps the two cases apart as getenv does.
  platform::EnvLookup env() const {
    return [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
  }

  platform::FolderChoice choose(const std::string& configDir, const std::string& program) {
    platform::FolderChoice choice;
    std::string error;
    EXPECT_EQ(platform::chooseFolders(configDir, program, CPropaty::kSettingsFileName, &choice,
                                      &error, env()),
              1)
        << error;
    return choice;
  }

  TempCwd cwd_;
  // Must stay declared after cwd_, whose path it uses: members are initialised in the order of
  // declaration.
  std::map<std::string, std::string> env_{{"HOME", cwd_.path("home")}};
};

// The environment stays the same while the stronger sources are added one at a time, so each step
// shows the new source overruling the ones below it.
TEST_F(FoldersTest, TheChoiceFollowsTheOrderConfigOptionThenProgramFolderThenXdg) {
  const std::string program = cwd_.path("bin");
  fs::create_directories(program);
  env_["XDG_CONFIG_HOME"] = cwd_.path("cfg");
  env_["XDG_STATE_HOME"] = cwd_.path("st");

  // Installed, nothing beside the program: the XDG folders.
  platform::FolderChoice c = choose("", program);
  EXPECT_EQ(c.source, platform::FolderSource::kXdg);
  // The XDG source appends pontra to each variable's value; the other two sources use their folder
  // as it is.
  EXPECT_EQ(c.folders.settings, cwd_.path("cfg/pontra"));
  EXPECT_EQ(c.folders.state, cwd_.path("st/pontra"));

  // A folder that merely carries the settings file's name does not count.
  fs::create_directory(program + "/PontraForCVS.ini");
  EXPECT_EQ(choose("", program).source, platform::FolderSource::kXdg);
  // The folder has to go before the next step, which writes a file of the same name.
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
  // The two trailing slashes are gone from the result. The folder was not created beforehand, so
  // choosing does not need it to exist.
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
  for (const Case& k : {Case{nullptr}, Case{""}, Case{"relative/cfg"}}) {
    // The map lasts across the iterations, so clearing both variables keeps a case independent of
    // its place in the table.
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

// The two extremes of the umask are tried. With 0 nothing is masked, so the mode asked for must
// itself be 0700; with 0777 a plain mkdir would leave 0000, and d could not be entered by an
// ordinary user to make d/cfg.
TEST_F(FoldersTest, MissingFoldersAreMadePrivateWhateverTheUmask) {
  const mode_t old = ::umask(0);
  platform::Folders f{cwd_.path("a/b/cfg"), cwd_.path("a/c/state")};
  std::string error;
  EXPECT_EQ(platform::createFolders(f, &error), 1) << error;
  ::umask(0777);
  // Both names lead to the same folder, so making it for one purpose must not count as a failure
  // for the other.
  platform::Folders g{cwd_.path("d/cfg"), cwd_.path("d/cfg")};
  EXPECT_EQ(platform::createFolders(g, &error), 1) << error;
  ::umask(old);
  // a, a/b and d were made only as parents on the way and must be just as private as the last
  // folders.
  for (const char* made : {"a", "a/b", "a/b/cfg", "a/c/state", "d", "d/cfg"})
    EXPECT_EQ(modeOf(cwd_.path(made)), 0700) << made;
}

// 0755 gives others no write access, so the folder is accepted, and it is not tightened to 0700:
// that mode is for folders createFolders makes itself.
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
  // The first case has a plain file in the middle of the path, so the message names both the
  // folder wanted and the file in its way. The second has the file at the end of the state path,
  // and the text then starts with the event-log folder.
  for (const Case& k : {
           Case{cwd_.path("file/sub"), cwd_.path("ok"),
                "settings folder " + cwd_.path("file/sub") +
                    " cannot be made: " + cwd_.path("file") + " exists and is not a directory"},
           Case{cwd_.path("ok"), cwd_.path("file"),
                "event-log folder " + cwd_.path("file") + " exists and is not a directory"},
       }) {
    std::string error;
    EXPECT_EQ(platform::createFolders({k.settings, k.state}, &error), 0);
    EXPECT_EQ(error, k.message);
  }
  EXPECT_EQ(readFile(cwd_.path("file")), "x");
}

// After setFolders the settings file lies in the settings folder, while the work folder and the
// log state file follow the state folder.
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
  // The current directory is the default place, so a file here would mean that the choice was
  // ignored.
  EXPECT_FALSE(fs::exists(cwd_.path("PontraForCVS.ini")));
}

TEST_F(FoldersTest, WithoutAChoiceBothAreTheCurrentDirectory) {
  EXPECT_EQ(platform::settingsFolder(), cwd_.dir().string());
  EXPECT_EQ(platform::stateFolder(), cwd_.dir().string());
}

// Settings and logs go only into folders that nobody but this user (and root) can change: a
// folder someone else could point, write or swap would hand them the settings or the log lines.
class PrivateFolderTest : public FoldersTest {
 protected:
  // The mode is set after creation because create_directories is subject to the umask. Only the
  // last folder gets it; parents made on the way do not. An existing folder is accepted and just
  // changes its mode, and the owner number serves as the group too.
  std::string folder(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) {
    std::string path = cwd_.path(name);
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
    if (owner != ::geteuid() && ::chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << path;
    return path;
  }
  std::string link(const std::string& name, const std::string& target) {
    std::string path = cwd_.path(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(target, path);
    return path;
  }
  // The XDG settings folder below config, prepared as start-up does.
  int prepare(const std::string& config, std::string* error) {
    env_["XDG_CONFIG_HOME"] = config;
    // This lies outside config, so its presence tells whether createFolders went on to the state
    // folder.
    env_["XDG_STATE_HOME"] = cwd_.path("state");
    platform::FolderChoice choice;
    EXPECT_EQ(platform::chooseFolders("", "", CPropaty::kSettingsFileName, &choice, error, env()),
              1);
    return platform::createFolders(choice.folders, error);
  }
};

TEST_F(PrivateFolderTest, AnUnsafeSettingsFolderIsRefusedWithTheReason) {
  // chown takes any number, so no account with this uid has to exist.
  const uid_t other = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;                        // only root can give a folder away
    std::function<std::string()> arrange;  // gives XDG_CONFIG_HOME
    std::string error;                     // "" when the folder is fine
  };
  const std::string cfg = cwd_.path("cfg");
  const std::string own = "settings folder " + cfg + "/pontra";
  const Case cases[] = {
      {"fresh", false, [&] { return cfg; }, ""},
      {"own_private", false,
       [&] {
         folder("cfg/pontra", 0700);
         return cfg;
       },
       ""},
      {"own_group_readable", false,
       [&] {
         // Reading by the group is accepted, writing is not: 0750 has none of the write bits 0022,
         // while 0770 further down has 0020.
         folder("cfg/pontra", 0750);
         return cfg;
       },
       ""},
      {"mode_0777", false,
       [&] {
         folder("cfg/pontra", 0777);
         return cfg;
       },
       own + " is writable by group or others (mode 0777); it must be private to the user (0700)"},
      {"mode_0770", false,
       [&] {
         folder("cfg/pontra", 0770);
         return cfg;
       },
       own + " is writable by group or others (mode 0770); it must be private to the user (0700)"},
      {"link_to_own_folder", false,
       [&] {
         // The target is private and belongs to this user, so the link is refused for being one,
         // not for where it leads.
         link("cfg/pontra", folder("elsewhere", 0700));
         return cfg;
       },
       own + " is a symbolic link, not a directory"},
      {"link_to_their_folder", true,
       [&] {
         link("cfg/pontra", folder("theirs", 0700, other));
         return cfg;
       },
       own + " is a symbolic link, not a directory"},
      {"other_owner", true,
       [&] {
         folder("cfg/pontra", 0700, other);
         return cfg;
       },
       own + " belongs to uid 65534, not to this user (uid 0)"},
      {"parent_group_writable", false,
       [&] {
         folder("cfg", 0775);
         return cfg;
       },
       own + " cannot be used: " + cfg + " above it is writable by group or others (mode 0775)"},
      {"parent_of_another_user", true,
       [&] {
         folder("cfg", 0755, other);
         return cfg;
       },
       own + " cannot be used: " + cfg +
           " above it belongs to uid 65534, neither this user nor root"},
      {"parent_sticky_of_another_user", true,
       [&] {
         // In a sticky folder an entry can be renamed or removed by its owner, the folder's owner
         // or root. Here the folder's owner is the other user, so the bit does not help; with root
         // as the owner, in the next case, it does.
         folder("cfg", 01777, other);
         return cfg;
       },
       own + " cannot be used: " + cfg +
           " above it belongs to uid 65534, neither this user nor root"},
      {"parent_sticky_of_root_open_to_all", true,
       [&] {
         folder("cfg", 01777, 0);
         return cfg;
       },
       ""},
      {"config_home_a_link_to_an_own_folder", false,
       [&] {
         folder("real-cfg", 0700);
         return link("cfg", cwd_.path("real-cfg"));
       },
       ""},
      {"config_home_a_link_to_their_folder", true,
       [&] {
         // The message names the folder behind the link, so the chain is also checked with links
         // resolved. The text gives the owner although 0777 would be a reason too, so the owner is
         // reported ahead of the mode.
         folder("their-cfg", 0777, other);
         return link("cfg", cwd_.path("their-cfg"));
       },
       own + " cannot be used: " + cwd_.path("their-cfg") +
           " above it belongs to uid 65534, neither this user nor root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    // Cases reuse the name cfg as a folder and as a link, so the whole tree is rebuilt. The top
    // folder gets 0700 because it is itself a parent of the folder checked, and a loose umask
    // could otherwise make every case fail.
    std::filesystem::remove_all(cwd_.dir());
    std::filesystem::create_directory(cwd_.dir());
    ::chmod(cwd_.dir().c_str(), 0700);
    std::string error;
    std::string config = c.arrange();
    EXPECT_EQ(prepare(config, &error), c.error.empty() ? 1 : 0);
    EXPECT_EQ(error, c.error);
    // Nothing is made inside a folder that is refused.
    if (!c.error.empty()) {
      EXPECT_FALSE(std::filesystem::exists(cwd_.path("state"))) << "state made";
    }
  }
}

// The parent chain is checked as the path names it too: a link on the way belongs to whoever
// made it and could be pointed elsewhere after the check.
TEST_F(PrivateFolderTest, ALinkOnTheWayMadeByAnotherUserIsRefused) {
  folder("home", 0755);
  std::string target = folder("mine", 0700);
  std::string cache = link("home/.cache", target);
  std::string error;
  // Only root can give a link away; without root only the link of this user is tried.
  if (::geteuid() == 0) {
    // lchown changes the link itself; chown would follow it and give the target away instead.
    ASSERT_EQ(::lchown(cache.c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::makePrivateFolder(cache + "/pontra", "settings folder", &error), 0);
    EXPECT_EQ(error, "settings folder " + cache + "/pontra cannot be used: " + cache +
                         " above it belongs to uid 65534, neither this user nor root");
    EXPECT_FALSE(std::filesystem::exists(target + "/pontra"));
    // Here root is this user, so the check below starts from the same state with and without root.
    ASSERT_EQ(::lchown(cache.c_str(), 0, 0), 0);
  }
  // The same link of this user is fine: it leads to a private folder.
  EXPECT_EQ(platform::makePrivateFolder(cache + "/pontra", "settings folder", &error), 1) << error;
  EXPECT_TRUE(std::filesystem::is_directory(target + "/pontra"));
}

TEST_F(PrivateFolderTest, TheEventLogFolderIsCheckedAsTheSettingsFolderIs) {
  // The settings folder is still to be made and has nothing against it, so the refusal can only
  // come from this one.
  folder("state/pontra", 0777);
  std::string error;
  EXPECT_EQ(prepare(cwd_.path("cfg"), &error), 0);
  EXPECT_EQ(error, "event-log folder " + cwd_.path("state/pontra") +
                       " is writable by group or others (mode 0777); it must be private to the "
                       "user (0700)");
}

}  // namespace
