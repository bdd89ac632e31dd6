/*
 * Checks reading and writing of INI-style settings files through the platform's private-profile
 * functions. Most tests put a known text in the fixture's file, call the functions under test,
 * then look at the result both through the read functions and in the raw file. The raw view
 * matters because a read alone would not reveal a duplicate key, a lost comment or a leftover
 * file. Refused writes are checked by a return of 0, and in some tests also by unchanged bytes and
 * a count of trace messages.
 */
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
  // The umask belongs to the whole process, so the old one is put back at the end; the checks in
  // between are EXPECT, since a failing ASSERT would return before that. Under 022 a file created
  // with the usual 0666 would become 0644, so 0600 cannot come from the umask alone.
  mode_t old = ::umask(022);
  EXPECT_EQ(writePrivateProfileInt("S", "K", 1, file_.c_str()), 1);
  EXPECT_EQ(modeOf(file_), 0600u);
  std::string other = cwd_.path("several.ini");
  EXPECT_EQ(platform::writePrivateProfileStrings("S", {{"A", "1"}}, other.c_str()), 1);
  EXPECT_EQ(modeOf(other), 0600u);
  // A mode the user chose stays, wider or narrower.
  for (mode_t chosen : {0644u, 0640u, 0400u}) {
    ::chmod(file_.c_str(), chosen);
    // With 0400 even the owner lacks write permission, yet the write must succeed and leave the
    // mode at 0400.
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
