#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <string>

#include "platform/trace.h"
#include "support/tempcwd.h"

namespace {

using platform::getPrivateProfileInt;
using platform::getPrivateProfileString;
using platform::writePrivateProfileInt;
using platform::writePrivateProfileString;

class ProfileTest : public ::testing::Test {
 protected:
  // The default "DEF" is a value no test stores, so getting it back means the key was not found,
  // while "" means it was found empty. The 256-byte buffer limits this helper to short values.
  std::string readString(const char* section, const char* key, const char* def = "DEF") {
    char out[256];
    getPrivateProfileString(section, key, def, out, sizeof out, file_.c_str());
    return out;
  }

  // Must stay declared before file_, whose initializer calls cwd_.path(); members are initialized
  // in declaration order.
  TempCwd cwd_;
  std::string file_ = cwd_.path("test.ini");
};

TEST_F(ProfileTest, MissingFileGivesDefaultsAndIsNotCreatedByReading) {
  EXPECT_EQ(getPrivateProfileInt("SYSTEM", "APPMODE", 7, file_.c_str()), 7);
  EXPECT_EQ(readString("SYSTEM", "NAME"), "DEF");
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(ProfileTest, MissingKeyOrSectionGivesDefault) {
  writeFile(file_, "[SYSTEM]\nAPPMODE=1\n");
  EXPECT_EQ(getPrivateProfileInt("SYSTEM", "SOUNDMODE", 5, file_.c_str()), 5);
  // APPMODE exists under SYSTEM, so a lookup that ignored the section would return 1 here instead
  // of 5.
  EXPECT_EQ(getPrivateProfileInt("CLIENT", "APPMODE", 5, file_.c_str()), 5);
  EXPECT_EQ(readString("CLIENT", "APPMODE"), "DEF");
}

TEST_F(ProfileTest, FirstWriteCreatesFileWithDecimalInteger) {
  EXPECT_EQ(writePrivateProfileInt("SYSTEM", "APPMODE", -12, file_.c_str()), 1);
  ASSERT_TRUE(std::filesystem::exists(file_));
  EXPECT_NE(readFile(file_).find("APPMODE=-12"), std::string::npos) << readFile(file_);
  EXPECT_EQ(getPrivateProfileInt("SYSTEM", "APPMODE", 0, file_.c_str()), -12);
}

TEST_F(ProfileTest, SectionsAndKeysAreCaseInsensitive) {
  writeFile(file_, "[System]\nAppMode=3\n");
  EXPECT_EQ(getPrivateProfileInt("SYSTEM", "APPMODE", 0, file_.c_str()), 3);
  EXPECT_EQ(getPrivateProfileInt("system", "appmode", 0, file_.c_str()), 3);
  // A write in another case replaces the key instead of adding a second one.
  ASSERT_EQ(writePrivateProfileInt("SYSTEM", "APPMODE", 4, file_.c_str()), 1);
  EXPECT_EQ(getPrivateProfileInt("System", "AppMode", 0, file_.c_str()), 4);
  std::string text = readFile(file_);
  // Together the next checks prove that a single key line is left: "=4" is present, "=3" is gone,
  // and no further '=' follows the first match.
  std::size_t first = text.find("=4");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("=3"), std::string::npos) << text;
  EXPECT_EQ(text.find('=', first + 1), std::string::npos) << text;
}

TEST_F(ProfileTest, WriteKeepsOtherKeysSectionsAndComments) {
  writeFile(file_,
            "; settings\n[SYSTEM]\nAPPMODE=1\nEVENTLOG=1\n\n[CLIENT]\nAUTOCONNECTUSER=alice\n"
            "\n[OTHER]\nX=y z\n");
  ASSERT_EQ(writePrivateProfileInt("SYSTEM", "APPMODE", 0, file_.c_str()), 1);
  ASSERT_EQ(writePrivateProfileString("NEW", "K", "v", file_.c_str()), 1);
  // The fallback 9 differs from both stored numbers, so a lost key cannot pass for a kept one.
  EXPECT_EQ(getPrivateProfileInt("SYSTEM", "APPMODE", 9, file_.c_str()), 0);
  EXPECT_EQ(getPrivateProfileInt("SYSTEM", "EVENTLOG", 9, file_.c_str()), 1);
  EXPECT_EQ(readString("CLIENT", "AUTOCONNECTUSER"), "alice");
  EXPECT_EQ(readString("OTHER", "X"), "y z");
  EXPECT_EQ(readString("NEW", "K"), "v");
  EXPECT_NE(readFile(file_).find("; settings"), std::string::npos);
}

TEST_F(ProfileTest, IntegerReadsTakeLeadingDecimalDigits) {
  // The key is present in each case, so the fallback 42 is never expected: text without leading
  // digits gives 0. Parsing stops at the first character that is not a digit, so "0x10" gives 0,
  // and "007" is read as decimal. Numbers outside the int range are clamped to its limits.
  struct Case {
    const char* value;
    int expected;
  } cases[] = {
      {"12x", 12},
      {"x", 0},
      {"", 0},
      {"0", 0},
      {"-7", -7},
      {"+5", 5},
      {"3 4", 3},
      {"0x10", 0},
      {"007", 7},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    writeFile(file_, std::string("[S]\nK=") + c.value + "\n");
    EXPECT_EQ(getPrivateProfileInt("S", "K", 42, file_.c_str()), c.expected) << c.value;
  }
}

TEST_F(ProfileTest, StringReadIsCutOnCharacterBoundary) {
  ASSERT_EQ(writePrivateProfileString("S", "K", "設定１", file_.c_str()), 1);
  char out[256];
  // The result counts bytes without the NUL: three characters of three UTF-8 bytes each make 9.
  EXPECT_EQ(getPrivateProfileString("S", "K", "", out, sizeof out, file_.c_str()), 9u);
  EXPECT_STREQ(out, "設定１");
  // Room for 7 bytes and the NUL: the third character (bytes 7 to 9) does not fit.
  char small[8];
  EXPECT_EQ(getPrivateProfileString("S", "K", "", small, sizeof small, file_.c_str()), 6u);
  EXPECT_STREQ(small, "設定");
  // The default is cut the same way.
  EXPECT_EQ(getPrivateProfileString("S", "MISSING", "ああ", small, 5, file_.c_str()), 3u);
  // A size of 5 leaves 4 bytes for text, so the first 3-byte character fits and the second, which
  // would end at byte 6, is dropped whole.
  EXPECT_STREQ(small, "あ");
}

TEST_F(ProfileTest, EmptyValueIsNotTheDefault) {
  writeFile(file_, "[S]\nK=\n");
  EXPECT_EQ(readString("S", "K"), "");
}

TEST_F(ProfileTest, LineEndInValueOrNameIsRefusedAndFileUnchanged) {
  writeFile(file_, "[S]\nK=old\n");
  std::string before = readFile(file_);
  // Has to exist before the writes so that it captures their messages.
  platform::TraceCapture trace;
  // Written as it stands, this value would end K's line early and add a SYSTEM section with its
  // own APPMODE.
  EXPECT_EQ(writePrivateProfileString("S", "K", "bob\n[SYSTEM]\nAPPMODE=1", file_.c_str()), 0);
  // No line end here, but the line "A=B=v" would read back as key A with value "B=v".
  EXPECT_EQ(writePrivateProfileString("S", "A=B", "v", file_.c_str()), 0);
  EXPECT_EQ(writePrivateProfileString("S]\n[T", "K", "v", file_.c_str()), 0);
  EXPECT_EQ(trace.countContaining("PROFILE WRITE REFUSED"), 3);
  EXPECT_EQ(readFile(file_), before);
}

TEST_F(ProfileTest, UnreadableFileIsNotOverwritten) {
  // A folder in the file's place cannot be read as a file.
  std::filesystem::create_directory(file_);
  // The file inside shows that the failed write neither replaced nor emptied the folder.
  std::filesystem::path inside = std::filesystem::path(file_) / "keep";
  writeFile(inside.string(), "x");
  EXPECT_EQ(writePrivateProfileString("S", "K", "v", file_.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(file_));
  EXPECT_EQ(readFile(inside.string()), "x");
  EXPECT_EQ(getPrivateProfileInt("S", "K", 3, file_.c_str()), 3);
}

TEST_F(ProfileTest, WriteReplacesFileWholeAndLeavesNoTemporaryFile) {
  writeFile(file_, "[S]\nA=1\n");
  ::chmod(file_.c_str(), 0640);
  // Repeated so that a temporary file left behind by any write would show up as an extra directory
  // entry below.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(writePrivateProfileInt("S", "B", i, file_.c_str()), 1);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(cwd_.dir())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "test.ini");
  }
  EXPECT_EQ(entries, 1);
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(getPrivateProfileInt("S", "A", 0, file_.c_str()), 1);
  // The loop ends at 19, so the last write is the one that counts.
  EXPECT_EQ(getPrivateProfileInt("S", "B", 0, file_.c_str()), 19);
}

TEST_F(ProfileTest, NullValueDeletesKeyAndNullKeyDeletesSection) {
  writeFile(file_, "[S]\nA=1\nB=2\n[T]\nC=3\n");
  ASSERT_EQ(writePrivateProfileString("S", "A", nullptr, file_.c_str()), 1);
  // Falling back to -1, which is stored nowhere, proves the key is gone; B in the same section
  // must survive.
  EXPECT_EQ(getPrivateProfileInt("S", "A", -1, file_.c_str()), -1);
  EXPECT_EQ(getPrivateProfileInt("S", "B", -1, file_.c_str()), 2);
  ASSERT_EQ(writePrivateProfileString("T", nullptr, nullptr, file_.c_str()), 1);
  EXPECT_EQ(getPrivateProfileInt("T", "C", -1, file_.c_str()), -1);
  EXPECT_EQ(getPrivateProfileInt("S", "B", -1, file_.c_str()), 2);
}

TEST_F(ProfileTest, SeveralKeysAreWrittenTogetherOrNotAtAll) {
  writeFile(file_, "[LOG]\nINDEX=0\nCOUNT=5\n[OTHER]\nK=v\n");
  ASSERT_EQ(
      platform::writePrivateProfileStrings("LOG", {{"INDEX", "1"}, {"COUNT", "0"}}, file_.c_str()),
      1);
  EXPECT_EQ(getPrivateProfileInt("LOG", "INDEX", -1, file_.c_str()), 1);
  EXPECT_EQ(getPrivateProfileInt("LOG", "COUNT", -1, file_.c_str()), 0);
  EXPECT_EQ(readString("OTHER", "K"), "v");

  // Taken after the successful write, so it holds INDEX=1 and COUNT=0.
  std::string before = readFile(file_);
  platform::TraceCapture trace;
  // The first pair is valid on its own, but the line end in the second refuses the whole call, so
  // INDEX must stay 1 rather than become 2. One message is expected for the call, not one per
  // pair.
  EXPECT_EQ(platform::writePrivateProfileStrings("LOG", {{"INDEX", "2"}, {"COUNT", "1\nX=y"}},
                                                 file_.c_str()),
            0);
  EXPECT_EQ(trace.countContaining("PROFILE WRITE REFUSED"), 1);
  EXPECT_EQ(readFile(file_), before);
}

// Returns 0 when stat fails, which matches none of the modes the tests expect. The mask also keeps
// the setuid, setgid and sticky bits, so an unexpected one would fail the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(ProfileTest, NewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  mode_t old = ::umask(022);
  EXPECT_EQ(writePrivateProfileInt("S", "K", 1, file_.c_str()), 1);
  EXPECT_EQ(modeOf(file_), 0600u);
  std::string other = cwd_.path("several.ini");
  EXPECT_EQ(platform::writePrivateProfileStrings("S", {{"A", "1"}}, other.c_str()), 1);
  EXPECT_EQ(modeOf(other), 0600u);
  // A mode the user chose stays, wider or narrower.
  for (mode_t chosen : {0644u, 0640u, 0600u}) {
    ::chmod(file_.c_str(), chosen);
    EXPECT_EQ(writePrivateProfileInt("S", "K", 2, file_.c_str()), 1);
    EXPECT_EQ(modeOf(file_), chosen);
  }
  ::umask(old);
}

TEST_F(ProfileTest, RelativePathUsesCurrentDirectory) {
  ASSERT_EQ(writePrivateProfileInt("S", "K", 5, "rel.ini"), 1);
  // The bare name must lead to the same file that cwd_ names by path.
  EXPECT_TRUE(std::filesystem::exists(cwd_.path("rel.ini")));
  EXPECT_EQ(getPrivateProfileInt("S", "K", 0, "rel.ini"), 5);
}

}  // namespace

// A literal's bytes, NULs among them.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// The user made the file read-only: no writer replaces it, root's neither.
TEST_F(ProfileTest, AReadOnlyFileIsNotReplaced) {
  for (mode_t mode : {0400u, 0444u, 0500u}) {
    SCOPED_TRACE(mode);
    writeFile(file_, "[S]\nK=old\n");
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
    EXPECT_EQ(writePrivateProfileString("S", "K", "new", file_.c_str()), 0);
    EXPECT_EQ(platform::writePrivateProfileStrings("S", {{"K", "new"}}, file_.c_str()), 0);
    platform::ProfileWriteResult result;
    EXPECT_EQ(platform::writePrivateProfileEntries({{"S", "K", "new"}}, file_.c_str(), &result), 0);
    EXPECT_EQ(result.error, file_ + " is not replaced: it is read-only");
    EXPECT_EQ(readFile(file_), "[S]\nK=old\n");
    EXPECT_EQ(modeOf(file_), mode);
    ::chmod(file_.c_str(), 0600);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd_.dir()), {}), 1);
}

// A link in the file's place points wherever its maker chose: it is neither read nor replaced.
TEST_F(ProfileTest, ASymbolicLinkIsNeitherReadNorReplaced) {
  std::string victim = cwd_.path("notes.txt");
  writeFile(victim, "[S]\nK=theirs\n");
  ASSERT_EQ(::symlink(victim.c_str(), file_.c_str()), 0);
  EXPECT_EQ(readString("S", "K"), "DEF");
  platform::ProfileSnapshot snapshot = platform::readPrivateProfile(file_.c_str());
  EXPECT_EQ(snapshot.state, platform::ProfileState::kUnreadable);
  EXPECT_EQ(snapshot.problem, "it is a symbolic link");
  EXPECT_EQ(writePrivateProfileString("S", "K", "mine", file_.c_str()), 0);
  platform::ProfileWriteResult result;
  EXPECT_EQ(platform::writePrivateProfileEntries({{"S", "K", "mine"}}, file_.c_str(), &result), 0);
  EXPECT_EQ(result.error, "cannot read " + file_ + ": it is a symbolic link");
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(readFile(victim), "[S]\nK=theirs\n");
}

TEST_F(ProfileTest, LinesThatDoNotParseAreLeftOutAndNamed) {
  struct Case {
    const char* name;
    std::string text;
    platform::ProfileState state;
    std::string problem;
  };
  const Case cases[] = {
      {"clean", "\xEF\xBB\xBF; c\n# c\n[S]\r\nA=1\r\n  \nB = two words\n[T] x\nC=\n",
       platform::ProfileState::kRead, ""},
      {"stray_line", "[S]\nA=1\nremember this\nB=2\n", platform::ProfileState::kUnparseable,
       "line 3 is neither a [section], a key=value nor a comment"},
      {"empty_key", "[S]\nA=1\n=x\nB=2\n", platform::ProfileState::kUnparseable,
       "line 3 is neither a [section], a key=value nor a comment"},
      {"open_section", "[S]\nA=1\n[T\nB=2\n", platform::ProfileState::kUnparseable,
       "line 3 is an unterminated [section]"},
      {"nul_byte", bytes("[S]\nA=1\nX=\0\x01\nB=2\n"), platform::ProfileState::kUnparseable,
       "line 3 holds a NUL byte"},
      {"not_utf8", "[S]\nA=1\nX=\x93\xfa\x96\x7b\nB=2\n", platform::ProfileState::kUnparseable,
       "line 3 is not UTF-8 text"},
      {"overlong", "[S]\nA=1\nX=\xC0\xAF\nB=2\nY\n", platform::ProfileState::kUnparseable,
       "line 3 is not UTF-8 text (2 lines do not parse)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file_, c.text);
    platform::ProfileSnapshot snapshot = platform::readPrivateProfile(file_.c_str());
    EXPECT_EQ(snapshot.state, c.state);
    EXPECT_EQ(snapshot.problem, c.problem);
    // The lines around the bad one are read, by every reader alike.
    ASSERT_NE(snapshot.find("s", "a"), nullptr);
    EXPECT_STREQ(snapshot.find("S", "A"), "1");
    EXPECT_EQ(getPrivateProfileInt("S", "A", 9, file_.c_str()), 1);
    EXPECT_EQ(snapshot.find("S", "X"), nullptr);
  }
  EXPECT_STREQ(platform::readPrivateProfile(file_.c_str()).find("S", "B"), "2");
  EXPECT_EQ(platform::readPrivateProfile(cwd_.path("none.ini").c_str()).state,
            platform::ProfileState::kMissing);
}

TEST_F(ProfileTest, AFileThatDoesNotParseIsKeptAsideBeforeItIsReplaced) {
  const std::string junk = bytes("[S]\nA=1\n\x89PNG\r\n\x1a\n\0\0\0\rIHDR\n");
  writeFile(file_, junk);
  platform::ProfileWriteResult result;
  ASSERT_EQ(platform::writePrivateProfileEntries({{"S", "K", "v"}}, file_.c_str(), &result), 1)
      << result.error;
  ASSERT_FALSE(result.keptAside.empty());
  EXPECT_EQ(result.keptAside.rfind(file_ + ".bad-", 0), 0u) << result.keptAside;
  EXPECT_EQ(readFile(result.keptAside), junk);
  // The new file holds what parsed and the new key, and parses.
  platform::ProfileSnapshot now = platform::readPrivateProfile(file_.c_str());
  EXPECT_EQ(now.state, platform::ProfileState::kRead) << now.problem;
  EXPECT_STREQ(now.find("S", "A"), "1");
  EXPECT_STREQ(now.find("S", "K"), "v");
  // A file that parses is replaced without a copy; a second bad one gets a name of its own.
  ASSERT_EQ(platform::writePrivateProfileEntries({{"S", "K", "w"}}, file_.c_str(), &result), 1);
  EXPECT_EQ(result.keptAside, "");
  writeFile(file_, junk);
  ASSERT_EQ(platform::writePrivateProfileEntries({{"S", "K", "x"}}, file_.c_str(), &result), 1);
  EXPECT_NE(result.keptAside, "");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(cwd_.dir())) {
    ++files;
    EXPECT_EQ(e.path().filename().string().rfind("test.ini", 0), 0u) << e.path();
  }
  EXPECT_EQ(files, 3);
}

TEST_F(ProfileTest, EntriesAreWrittenInOneGoOrNotAtAll) {
  writeFile(file_, "[S]\nA=7x\n[OTHER]\nK=v\n");
  platform::ProfileWriteResult result;
  ASSERT_EQ(
      platform::writePrivateProfileEntries(
          {{"S", "A", "0", true}, {"S", "B", "2", true}, {"T", "C", "3"}}, file_.c_str(), &result),
      1)
      << result.error;
  // A value the file holds stays when the entry asks so; a missing one is added.
  EXPECT_EQ(readString("S", "A"), "7x");
  EXPECT_EQ(readString("S", "B"), "2");
  EXPECT_EQ(readString("T", "C"), "3");
  EXPECT_EQ(readString("OTHER", "K"), "v");
  std::string before = readFile(file_);
  EXPECT_EQ(platform::writePrivateProfileEntries({{"S", "A", "1"}, {"S", "B", "x\ny=1"}},
                                                 file_.c_str(), &result),
            0);
  EXPECT_EQ(result.error, "[S] B holds a line end or a separator");
  EXPECT_EQ(readFile(file_), before);
  // A folder that is not there cannot be written in.
  std::string lost = cwd_.path("gone/test.ini");
  EXPECT_EQ(platform::writePrivateProfileEntries({{"S", "A", "1"}}, lost.c_str(), &result), 0);
  EXPECT_EQ(result.error, "cannot write in " + cwd_.path("gone") + ": No such file or directory");
}
