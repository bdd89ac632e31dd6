/*
 * Writes settings files by hand, loads them into a CPropaty and checks the values read, the trace
 * lines given and the text that a save leaves behind. No folder is chosen in most tests, so the
 * file lies in the temporary current directory. A TraceCapture has to exist before the step whose
 * lines it should catch. The settings object and the event log are each reachable through a
 * getInstance, so tests that create a log release it again. Files are read back as raw text or
 * through the profile functions, independently of the object that wrote them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/trace.h"
#include "support/cpropaty.h"
#include "support/qb_eventlog.h"
#include "support/tempcwd.h"

namespace {

// There is no TearDown here that clears the chosen folders, so a test that calls setFolders must
// call clearFolders itself.
class PropatyTest : public ::testing::Test {
 protected:
  std::string settings() const { return cwd_.path("PontraForCVS.ini"); }

  TempCwd cwd_;
};

TEST_F(PropatyTest, PathsComeFromTheCurrentDirectory) {
  CPropaty p;
  EXPECT_EQ(p.workFolder(), cwd_.dir().string());
  EXPECT_EQ(p.logStateFile(), cwd_.path("PontraForTcp.ini"));
  EXPECT_EQ(p.settingsFile(), settings());
}

TEST_F(PropatyTest, ConstructionRegistersTheInstance) {
  {
    CPropaty p;
    EXPECT_EQ(CPontraPropaty::getInstance(), &p);
  }
  // The destructor withdraws the registered pointer, so a caller gets nullptr instead of an object
  // that is gone.
  EXPECT_EQ(CPontraPropaty::getInstance(), nullptr);
}

// A missing file is no error for load: the defaults apply and the disk is left alone. The file
// first appears with save, and without the pace key, which was not in any file that was read.
TEST_F(PropatyTest, NoFileGivesDefaultsAndLoadCreatesNothing) {
  CPropaty p;
  p.load();
  EXPECT_EQ(p.getAppMode(), 0);
  EXPECT_EQ(p.getSoundMode(), 1);
  EXPECT_EQ(p.getEnableUser(), 0);
  EXPECT_EQ(p.getAutoConnect(), 0);
  EXPECT_EQ(p.getAutoConnectUser(), "");
  EXPECT_EQ(p.getEventLogSwitch(), 0);
  EXPECT_EQ(p.getFtpApplicationName(), "");
  EXPECT_EQ(p.getPacketsPerTick(), 16);
  EXPECT_FALSE(std::filesystem::exists(settings()));
  p.save();
  EXPECT_TRUE(std::filesystem::exists(settings()));
  EXPECT_EQ(readFile(settings()).find("PACKETSPERTICK"), std::string::npos);
}

TEST_F(PropatyTest, SettingsFileIsCreatedPrivate) {
  // Under umask 022 a file created with the usual 0666 would end up as 0644, so 0600 shows that
  // save asks for a private file itself.
  mode_t old = ::umask(022);
  CPropaty p;
  p.save();
  struct stat st;
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old);
}

// The default of SOUNDMODE is 1, so reading 0 proves that the file was used, while the keys it
// lacks still get their defaults.
TEST_F(PropatyTest, OnlySoundModeInFile) {
  writeFile(settings(), "[SYSTEM]\nSOUNDMODE=0\n");
  CPropaty p;
  p.load();
  EXPECT_EQ(p.getSoundMode(), 0);
  EXPECT_EQ(p.getAppMode(), 0);
  EXPECT_EQ(p.getEnableUser(), 0);
  EXPECT_EQ(p.getAutoConnect(), 0);
  EXPECT_EQ(p.getAutoConnectUser(), "");
}

// All five values differ from their defaults, so a key that was not stored would show. The first
// object is gone before the second loads, which leaves the file as the only way for the values to
// get across.
TEST_F(PropatyTest, SaveThenLoadGivesTheSameFiveValues) {
  {
    CPropaty p;
    p.setAppMode(1);
    p.setEnableUser(1);
    p.setSoundMode(0);
    p.setAutoConnect(1);
    p.setAutoConnectUser("相手.user");
    p.save();
  }
  CPropaty q;
  q.load();
  EXPECT_EQ(q.getAppMode(), 1);
  EXPECT_EQ(q.getEnableUser(), 1);
  EXPECT_EQ(q.getSoundMode(), 0);
  EXPECT_EQ(q.getAutoConnect(), 1);
  EXPECT_EQ(q.getAutoConnectUser(), "相手.user");
}

TEST_F(PropatyTest, SaveWritesTheFiveKeysInOrder) {
  CPropaty p;
  p.setAppMode(1);
  p.setAutoConnectUser("bob");
  p.save();
  std::string text = readFile(settings());
  const char* lines[] = {
      "[SYSTEM]\n", "\nAPPMODE=1\n",     "\nENABLEUSER=0\n",       "\nSOUNDMODE=1\n",
      "[CLIENT]\n", "\nAUTOCONNECT=0\n", "\nAUTOCONNECTUSER=bob\n"};
  std::size_t at = 0;
  for (const char* line : lines) {
    std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in order in\n" << text;
    // The next search starts one byte after the start of this match, not after its end, because
    // neighbouring patterns share a newline: the one that ends "[SYSTEM]\n" is also the first byte
    // of "\nAPPMODE=1\n".
    at = found + 1;
  }
  // The saved values hold no equals sign, so counting them counts the keys and catches a sixth
  // one.
  std::size_t keys = 0;
  for (char c : text) keys += (c == '=');
  EXPECT_EQ(keys, 5u) << text;
}

TEST_F(PropatyTest, AutoConnectUserIsCutAt260BytesOnCharacterBoundary) {
  struct Case {
    std::string stored;
    std::string loaded;
  };
  // Lengths are in bytes of UTF-8. With あ, which takes three, 259 letters make 262 bytes; a cut at
  // 260 would leave one byte of the character, so all of it goes and 259 remain. With 257 letters
  // the total is exactly 260 and nothing is cut.
  const std::string a259(259, 'a');
  const Case cases[] = {
      {std::string(260, 'u'), std::string(260, 'u')},
      {std::string(261, 'u'), std::string(260, 'u')},
      {a259 + "あ", a259},                             // bytes 259 to 261 straddle the limit
      {a259.substr(2) + "あ", a259.substr(2) + "あ"},  // ends exactly at byte 260
      {a259 + "é", a259},                              // 2-byte character at bytes 259 and 260
  };
  for (const Case& c : cases) {
    writeFile(settings(), "[CLIENT]\nAUTOCONNECTUSER=" + c.stored + "\n");
    CPropaty p;
    p.load();
    EXPECT_EQ(p.getAutoConnectUser(), c.loaded) << c.stored.size();
    // The setter keeps the same limit.
    p.setAutoConnectUser(c.stored.c_str());
    EXPECT_EQ(p.getAutoConnectUser(), c.loaded) << c.stored.size();
  }
}

// The file mixes keys that save writes, keys that load only reads and keys unknown to the object,
// along with a comment line and a foreign section. All but the changed APPMODE must survive, so
// save has to work from the existing text.
TEST_F(PropatyTest, SaveKeepsKeysItDoesNotOwn) {
  writeFile(settings(),
            "; kept\n[SYSTEM]\nAPPMODE=1\nEVENTLOG=1\nFTPAPPLICATION=ftpapp\n\n[CLIENT]\n"
            "AUTOCONNECT=1\nTIMEOUT=30\n\n[OTHER]\nX=y\n");
  CPropaty p;
  p.load();
  EXPECT_EQ(p.getEventLogSwitch(), 1);
  EXPECT_EQ(p.getFtpApplicationName(), "ftpapp");
  p.setAppMode(0);
  p.save();
  const char* file = p.settingsFile().c_str();
  // The fallback 9 is none of the expected values, so a lost key cannot pass for one that was
  // read.
  EXPECT_EQ(platform::getPrivateProfileInt("SYSTEM", "APPMODE", 9, file), 0);
  EXPECT_EQ(platform::getPrivateProfileInt("SYSTEM", "EVENTLOG", 9, file), 1);
  EXPECT_EQ(platform::getPrivateProfileInt("CLIENT", "TIMEOUT", 9, file), 30);
  char text[64];
  platform::getPrivateProfileString("SYSTEM", "FTPAPPLICATION", "", text, sizeof text, file);
  EXPECT_STREQ(text, "ftpapp");
  platform::getPrivateProfileString("OTHER", "X", "", text, sizeof text, file);
  EXPECT_STREQ(text, "y");
  EXPECT_NE(readFile(settings()).find("; kept"), std::string::npos);
}

TEST_F(PropatyTest, EventLogSwitchAndFtpApplicationAreNeverWritten) {
  writeFile(settings(), "[SYSTEM]\nEVENTLOG=1\nFTPAPPLICATION=ftp\n");
  CPropaty p;
  p.load();
  // With the file gone, save can take values only from the object. Both were loaded into it, so
  // their absence below shows that save leaves them out.
  std::filesystem::remove(settings());
  p.save();
  std::string text = readFile(settings());
  EXPECT_EQ(text.find("EVENTLOG"), std::string::npos) << text;
  EXPECT_EQ(text.find("FTPAPPLICATION"), std::string::npos) << text;
}

// The log starts switched off, and load passes EVENTLOG on to it in both directions. Load does not
// create a log, which is why none exists after the release even with EVENTLOG=1.
TEST_F(PropatyTest, LoadAppliesTheSwitchToAnExistingEventLog) {
  CPropaty p;
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance(p.workFolder().c_str(), p.logStateFile().c_str());
  EXPECT_EQ(log->getEnabled(), 0);
  writeFile(settings(), "[SYSTEM]\nEVENTLOG=1\n");
  p.load();
  EXPECT_EQ(log->getEnabled(), 1);
  writeFile(settings(), "[SYSTEM]\nEVENTLOG=0\n");
  p.load();
  EXPECT_EQ(log->getEnabled(), 0);
  QB_EVENTLOG::releaseInstance();
  // Without a log, load only keeps the value.
  writeFile(settings(), "[SYSTEM]\nEVENTLOG=1\n");
  p.load();
  EXPECT_FALSE(QB_EVENTLOG::exists());
  EXPECT_EQ(p.getEventLogSwitch(), 1);
}

// Without a file: entry 0 is the CVS service of the seed, the others are off; the setters take
// effect (the tunnel-entries dialog uses them).
TEST_F(PropatyTest, EntryQuestionsWithoutAFile) {
  CPropaty p;
  p.load();
  CPontraPropaty& base = p;
  EXPECT_EQ(base.isEntryEnabled(0), 1);
  EXPECT_EQ(base.getClientPort(0), 2401);
  EXPECT_EQ(base.getHost(0), "localhost");
  EXPECT_EQ(base.getServerPort(0), 2401);
  EXPECT_EQ(base.isEntryFtp(0), 0);
  for (int entry = 1; entry <= 4; ++entry) EXPECT_EQ(base.isEntryEnabled(entry), 0) << entry;
  EXPECT_EQ(base.getAllowManyPeers(), 1);
  EXPECT_EQ(base.getMaxConnections(), 8);
  // Entries run from 0 to 4; an index on either side of that range answers 0, as an entry that is
  // off does.
  EXPECT_EQ(base.isEntryEnabled(5), 0);
  EXPECT_EQ(base.isEntryEnabled(-1), 0);
  base.setClientPort(1, 9418);
  base.setEntryEnabled(1, 1);
  base.setHost(1, "example");
  EXPECT_EQ(base.isEntryEnabled(1), 1);
  EXPECT_EQ(base.getClientPort(1), 9418);
  // Only the client port was set, and the server port reads the same 9418.
  EXPECT_EQ(base.getServerPort(1), 9418);
  EXPECT_EQ(base.getHost(1), "example");
  EXPECT_EQ(base.getUnused1(), 0);
}

// The names that log lines and the window show: entry 0 is named for the service it carries.
TEST(EntryName, NamesOfTheFiveEntries) {
  EXPECT_STREQ(getEntryName(0), "CVS");
  EXPECT_STREQ(getEntryName(1), "設定１");
  EXPECT_STREQ(getEntryName(2), "設定２");
  EXPECT_STREQ(getEntryName(3), "設定３");
  EXPECT_STREQ(getEntryName(4), "設定４");
  // An index out of range gives an empty string and not a null pointer, so the result can be
  // printed without a check.
  EXPECT_STREQ(getEntryName(5), "");
  EXPECT_STREQ(getEntryName(-1), "");
}

}  // namespace

// SYSTEM/PACKETSPERTICK: 1 to 64; absent is 16 without a word, anything else a trace line and 16.
TEST_F(PropatyTest, PacketsPerTickReadsOneToSixtyFourAndTheDefaultOtherwise) {
  struct Case {
    const char* line;  // nullptr: no such key
    int expected;
    bool traced;
  };
  // The whole value has to be a number: 16x is refused although it starts with one, while blanks
  // around 8 and the leading zeros of 0016 do no harm. A key with nothing after the equals sign
  // counts as present, so it is traced, unlike a key that is absent.
  const Case cases[] = {
      {nullptr, 16, false},
      {"OTHERKEY=1", 16, false},
      {"PACKETSPERTICK=1", 1, false},
      {"PACKETSPERTICK=16", 16, false},
      {"PACKETSPERTICK=64", 64, false},
      {"PACKETSPERTICK= 8 ", 8, false},
      {"PACKETSPERTICK=0", 16, true},
      {"PACKETSPERTICK=65", 16, true},
      {"PACKETSPERTICK=-4", 16, true},
      {"PACKETSPERTICK=abc", 16, true},
      {"PACKETSPERTICK=16x", 16, true},
      {"PACKETSPERTICK=", 16, true},
      {"PACKETSPERTICK=0016", 16, false},
      {"PACKETSPERTICK=99999999999", 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "(absent)");
    writeFile(settings(), std::string("[SYSTEM]\nAPPMODE=1\n") + (c.line ? c.line : "") + "\n");
    platform::TraceCapture trace;
    CPropaty p;
    EXPECT_EQ(p.getPacketsPerTick(), 16);  // before load
    p.load();
    EXPECT_EQ(p.getPacketsPerTick(), c.expected);
    EXPECT_EQ(p.getAppMode(), 1);
    EXPECT_EQ(trace.countContaining("PACKETSPERTICK="), c.traced ? 1 : 0);
    if (c.traced) {
      EXPECT_EQ(trace.countContaining("; 16 is used"), 1);
    }
  }
}

// The property and mode dialogs save the settings: the key stays as it was read, even when it
// was not a pace this side could use, and a save never adds it.
TEST_F(PropatyTest, SaveKeepsPacketsPerTickAsRead) {
  // One value is in range and the other is not; both must survive a save that was made for other
  // settings.
  for (const char* value : {"8", "garbage"}) {
    SCOPED_TRACE(value);
    writeFile(settings(), std::string("[SYSTEM]\nAPPMODE=0\nPACKETSPERTICK=") + value + "\n");
    CPropaty p;
    p.load();
    p.setAppMode(1);
    p.setSoundMode(0);
    p.save();
    // Read as text, since a number could not show that garbage is still there letter for letter.
    char text[64];
    platform::getPrivateProfileString("SYSTEM", "PACKETSPERTICK", "", text, sizeof text,
                                      p.settingsFile().c_str());
    EXPECT_STREQ(text, value);
    CPropaty again;
    again.load();
    EXPECT_EQ(again.getAppMode(), 1);
    EXPECT_EQ(again.getPacketsPerTick(), std::string(value) == "8" ? 8 : 16);
  }
  std::filesystem::remove(settings());
  CPropaty fresh;
  fresh.save();
  EXPECT_EQ(readFile(settings()).find("PACKETSPERTICK"), std::string::npos);
}

// Every switch is 0 or 1; anything else is its default, with a line that names it, so that the
// window, the managers and the status all see one mode.
TEST_F(PropatyTest, AValueOutOfRangeIsReadAsItsDefaultWithATraceLine) {
  struct Case {
    const char* name;
    const char* line;
    int appMode, enableUser, soundMode, autoConnect, eventLog;
    const char* traced;  // nullptr: no line
  };
  // 4294967297 is 2 to the power of 32 plus 1: cut to 32 bits it would become 1 and pass as valid,
  // so the check must see the full number. "1 ; client" is read as 1 without a trace line, because
  // text after the number is allowed here, unlike for the pace key.
  const Case cases[] = {
      {"client", "[SYSTEM]\nAPPMODE=1\n", 1, 0, 1, 0, 0, nullptr},
      {"appmode_7", "[SYSTEM]\nAPPMODE=7\n", 0, 0, 1, 0, 0,
       "CPropaty: [SYSTEM] APPMODE=7 is not 0 to 1; 0 is used\n"},
      {"appmode_minus_1", "[SYSTEM]\nAPPMODE=-1\n", 0, 0, 1, 0, 0, "APPMODE=-1 is not 0 to 1"},
      {"appmode_huge", "[SYSTEM]\nAPPMODE=4294967297\n", 0, 0, 1, 0, 0,
       "APPMODE=4294967297 is not"},
      {"appmode_leading_digit", "[SYSTEM]\nAPPMODE=1 ; client\n", 1, 0, 1, 0, 0, nullptr},
      {"enableuser_2", "[SYSTEM]\nENABLEUSER=2\n", 0, 0, 1, 0, 0, "ENABLEUSER=2 is not 0 to 1"},
      {"soundmode_5", "[SYSTEM]\nSOUNDMODE=5\n", 0, 0, 1, 0, 0,
       "CPropaty: [SYSTEM] SOUNDMODE=5 is not 0 to 1; 1 is used\n"},
      {"autoconnect_9", "[CLIENT]\nAUTOCONNECT=9\n", 0, 0, 1, 0, 0,
       "[CLIENT] AUTOCONNECT=9 is not 0 to 1"},
      {"eventlog_2", "[SYSTEM]\nEVENTLOG=2\n", 0, 0, 1, 0, 0, "EVENTLOG=2 is not 0 to 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(settings(), c.line);
    platform::TraceCapture trace;
    CPropaty p;
    p.load();
    EXPECT_EQ(p.getAppMode(), c.appMode);
    EXPECT_EQ(p.getEnableUser(), c.enableUser);
    EXPECT_EQ(p.getSoundMode(), c.soundMode);
    EXPECT_EQ(p.getAutoConnect(), c.autoConnect);
    EXPECT_EQ(p.getEventLogSwitch(), c.eventLog);
    if (c.traced == nullptr) {
      EXPECT_EQ(trace.countContaining("CPropaty"), 0) << trace.all();
    } else {
      EXPECT_EQ(trace.countContaining(c.traced), 1) << trace.all();
    }
  }
}

// A setter checks the same range as load but falls back to the value it holds, not to the default:
// APPMODE is 0 by default, was set to 1, and stays 1 when -1 is refused.
TEST_F(PropatyTest, ASetterKeepsTheValueItRefuses) {
  CPropaty p;
  p.setAppMode(1);
  platform::TraceCapture trace;
  // A mode dialog with no button checked gives -1.
  p.setAppMode(-1);
  p.setSoundMode(2);
  EXPECT_EQ(p.getAppMode(), 1);
  EXPECT_EQ(p.getSoundMode(), 1);
  EXPECT_EQ(trace.count("CPropaty: [SYSTEM] APPMODE=-1 refused: not 0 to 1; it stays 1\n"), 1)
      << trace.all();
  EXPECT_EQ(trace.countContaining("SOUNDMODE=2 refused"), 1);
}

// Out of range is read as the default, but the file keeps what the user wrote until the user
// changes that setting.
TEST_F(PropatyTest, ABadValueIsNotWrittenBackUnlessItIsChanged) {
  // Two values are out of range and stay untouched. SOUNDMODE is valid and gets a new value below,
  // so save has to tell a changed setting from one that was merely read as its default.
  writeFile(settings(), "[SYSTEM]\nAPPMODE=7\nSOUNDMODE=1 ; on\n[CLIENT]\nAUTOCONNECT=3\n");
  CPropaty p;
  p.load();
  EXPECT_EQ(p.getAppMode(), 0);
  EXPECT_EQ(p.getAutoConnect(), 0);
  p.setSoundMode(0);
  ASSERT_EQ(p.save(), 1) << p.saveError();
  const char* file = p.settingsFile().c_str();
  char text[64];
  platform::getPrivateProfileString("SYSTEM", "APPMODE", "", text, sizeof text, file);
  EXPECT_STREQ(text, "7");
  platform::getPrivateProfileString("CLIENT", "AUTOCONNECT", "", text, sizeof text, file);
  EXPECT_STREQ(text, "3");
  EXPECT_EQ(platform::getPrivateProfileInt("SYSTEM", "SOUNDMODE", 9, file), 0);
  // Keys the file lacks are added.
  EXPECT_EQ(platform::getPrivateProfileInt("SYSTEM", "ENABLEUSER", 9, file), 0);
  // The fallback x would come back if the key were missing, so the empty text proves that it was
  // added without a value.
  platform::getPrivateProfileString("CLIENT", "AUTOCONNECTUSER", "x", text, sizeof text, file);
  EXPECT_STREQ(text, "");
  // A second save without a change keeps them too; a chosen mode replaces the bad one.
  ASSERT_EQ(p.save(), 1);
  EXPECT_EQ(platform::getPrivateProfileInt("SYSTEM", "APPMODE", 9, file), 7);
  p.setAppMode(1);
  ASSERT_EQ(p.save(), 1);
  EXPECT_EQ(platform::getPrivateProfileInt("SYSTEM", "APPMODE", 9, file), 1);
  // Never changed by a setter, this one keeps its bad value through all three saves.
  EXPECT_EQ(platform::getPrivateProfileInt("CLIENT", "AUTOCONNECT", 9, file), 3);
}

TEST_F(PropatyTest, AFileOfRandomBytesIsKeptAsideWhenASaveReplacesIt) {
  // The fixed seed gives the same 600 bytes on each run, so a failure can be repeated.
  std::mt19937 random(23);
  std::string junk(600, '\0');
  for (char& c : junk) c = static_cast<char>(random());
  writeFile(settings(), junk);
  platform::TraceCapture trace;
  CPropaty p;
  p.load();
  EXPECT_EQ(p.getAppMode(), 0);
  EXPECT_EQ(p.getSoundMode(), 1);
  EXPECT_EQ(trace.countContaining("CPropaty: " + settings() + ": line "), 1) << trace.all();
  EXPECT_EQ(readFile(settings()), junk);  // reading changes nothing
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance(p.workFolder().c_str(), p.logStateFile().c_str());
  // The log has to exist and be switched on before the save, because the renaming is reported
  // there as well as in the trace.
  log->setEnabled(1);
  p.setAppMode(1);
  ASSERT_EQ(p.save(), 1) << p.saveError();
  QB_EVENTLOG::releaseInstance();
  // The part of the name after .bad- is not known in advance, so the folder is searched. rfind
  // with position 0 can match only at the start of a name.
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(cwd_.dir()))
    if (e.path().filename().string().rfind("PontraForCVS.ini.bad-", 0) == 0)
      aside = e.path().string();
  ASSERT_NE(aside, "");
  EXPECT_EQ(readFile(aside), junk);
  EXPECT_EQ(
      trace.count("CPropaty: " + settings() + " did not parse; it is kept as " + aside + "\n"), 1)
      << trace.all();
  const std::string logged = ":EV:" + settings() + " did not parse; it is kept as " + aside;
  EXPECT_NE(readFile(cwd_.path("LOG0.log")).find(logged), std::string::npos);
  CPropaty again;
  // The save left a file that parses, so a second load reads the new mode and has nothing to
  // report.
  platform::TraceCapture quiet;
  again.load();
  EXPECT_EQ(again.getAppMode(), 1);
  EXPECT_EQ(quiet.countContaining("CPropaty"), 0) << quiet.all();
}

// A save that cannot be done says why and leaves the file as it was.
TEST_F(PropatyTest, AFailedSaveSaysWhyAndLeavesTheFile) {
  const std::string before = "[SYSTEM]\nAPPMODE=0\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  std::string victim = cwd_.path("notes.txt");
  // Mode 0444 does not stop root, nor a replacement by rename, so save must look at the mode bits
  // itself to refuse. In the second case the text moves to notes.txt and the settings path becomes
  // a link to it.
  const Case cases[] = {
      {"read_only_file", [&] { ::chmod(settings().c_str(), 0444); },
       settings() + " is not replaced: it is read-only"},
      {"symbolic_link",
       [&] {
         std::filesystem::rename(settings(), victim);
         std::filesystem::create_symlink(victim, settings());
       },
       "cannot read " + settings() + ": it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a read-only file or a link. remove takes away the link itself,
    // not its target, and does not mind a missing file.
    std::filesystem::remove(settings());
    std::filesystem::remove(victim);
    writeFile(settings(), before);
    CPropaty p;
    p.load();
    // Comes after load, so the object has read a good file and only the save meets the obstacle.
    c.arrange();
    p.setAppMode(1);
    platform::TraceCapture trace;
    EXPECT_EQ(p.save(), 0);
    EXPECT_EQ(p.saveError(), c.error);
    EXPECT_EQ(trace.count("CPropaty: cannot save " + settings() + ": " + c.error + "\n"), 1)
        << trace.all();
    // In the link case this reads through the link, so it also shows that notes.txt was not
    // changed.
    EXPECT_EQ(readFile(settings()), before);
    EXPECT_EQ(p.getAppMode(), 1);  // kept for the rest of the run
    ::chmod(settings().c_str(), 0600);
  }
  // The link case runs last, so this shows that save did not put a plain file in place of the
  // link.
  EXPECT_TRUE(std::filesystem::is_symlink(settings()));
}

// The folder is not writable for this user: as root the save runs in a child that is not.
TEST_F(PropatyTest, ASaveIntoAFolderThatCannotBeWrittenFails) {
  std::string folder = cwd_.path("locked");
  // The folder above gets 0755 so that another user can reach this one, and 0555 here then denies
  // writing to anyone but root.
  std::filesystem::create_directory(folder);
  ::chmod(cwd_.dir().c_str(), 0755);
  ::chmod(folder.c_str(), 0555);
  platform::setFolders({folder, folder});
  // The child has its own copy of memory, so its result and error text come back to the parent
  // through a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit in each branch, so that it neither goes on with the remaining
  // tests nor runs the exit handlers and flushes the buffers it inherited from the parent.
  if (child == 0) {
    ::close(fds[0]);
    // Root is not held back by permission bits, so the child gives them up. The group goes first,
    // since after setuid it could no longer be changed. Exit code 3 marks a failure here and 4 one
    // in sending the result.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    CPropaty p;
    int ok = p.save();
    std::string text = std::to_string(ok) + ":" + p.saveError();
    ::_exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  char buffer[512];
  // The parent has closed its own writing end by now; otherwise this read would wait for ever if
  // the child ended without writing.
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Placed ahead of the ASSERT, which can leave the test early and would then hand the locked
  // folder on to the next test.
  platform::clearFolders();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A failed read gives -1, which as a string length would become a huge number, so it is taken as
  // 0.
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0),
            "0:cannot write in " + folder + ": Permission denied");
  EXPECT_FALSE(std::filesystem::exists(folder + "/PontraForCVS.ini"));
  ::chmod(folder.c_str(), 0700);
}
