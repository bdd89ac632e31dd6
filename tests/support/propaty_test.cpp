#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/profile.h"
#include "platform/trace.h"
#include "support/cpropaty.h"
#include "support/qb_eventlog.h"
#include "support/tempcwd.h"

namespace {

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
  EXPECT_EQ(CPontraPropaty::getInstance(), nullptr);
}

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
  mode_t old = ::umask(022);
  CPropaty p;
  p.save();
  struct stat st;
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old);
}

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
    at = found + 1;
  }
  std::size_t keys = 0;
  for (char c : text) keys += (c == '=');
  EXPECT_EQ(keys, 5u) << text;
}

TEST_F(PropatyTest, AutoConnectUserIsCutAt260BytesOnCharacterBoundary) {
  struct Case {
    std::string stored;
    std::string loaded;
  };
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
  std::filesystem::remove(settings());
  p.save();
  std::string text = readFile(settings());
  EXPECT_EQ(text.find("EVENTLOG"), std::string::npos) << text;
  EXPECT_EQ(text.find("FTPAPPLICATION"), std::string::npos) << text;
}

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

TEST_F(PropatyTest, EntryQuestionsHaveFixedAnswers) {
  CPropaty p;
  CPontraPropaty& base = p;
  for (int entry = 0; entry <= 4; ++entry) {
    base.setEntryEnabled(entry, 0);
    base.setClientPort(entry, 21);
    base.setHost(entry, "example");
    base.setServerPort(entry, 22);
    EXPECT_EQ(base.isEntryEnabled(entry), 1);
    EXPECT_EQ(base.getClientPort(entry), 2401);
    EXPECT_EQ(base.getHost(entry), "localhost");
    EXPECT_EQ(base.getServerPort(entry), 2401);
  }
  EXPECT_EQ(base.getAllowManyPeers(), 0);
  EXPECT_EQ(base.getUnused1(), 0);
}

TEST(EntryName, NamesOfTheFiveEntries) {
  EXPECT_STREQ(getEntryName(0), "ＦＴＰ");
  EXPECT_STREQ(getEntryName(1), "設定１");
  EXPECT_STREQ(getEntryName(2), "設定２");
  EXPECT_STREQ(getEntryName(3), "設定３");
  EXPECT_STREQ(getEntryName(4), "設定４");
  EXPECT_STREQ(getEntryName(5), "");
  EXPECT_STREQ(getEntryName(-1), "");
}

}  // namespace

// SYSTEM/PACKETSPERTICK: 1 to 64; absent is 16 without a word, anything else a trace line and 1.
TEST_F(PropatyTest, PacketsPerTickReadsOneToSixtyFourAbsentIsSixteenOtherwiseOne) {
  struct Case {
    const char* line;  // nullptr: no such key
    int expected;
    bool traced;
  };
  const Case cases[] = {
      {nullptr, 16, false},
      {"OTHERKEY=1", 16, false},
      {"PACKETSPERTICK=1", 1, false},
      {"PACKETSPERTICK=16", 16, false},
      {"PACKETSPERTICK=64", 64, false},
      {"PACKETSPERTICK= 8 ", 8, false},
      {"PACKETSPERTICK=0", 1, true},
      {"PACKETSPERTICK=65", 1, true},
      {"PACKETSPERTICK=-4", 1, true},
      {"PACKETSPERTICK=abc", 1, true},
      {"PACKETSPERTICK=16x", 1, true},
      {"PACKETSPERTICK=", 1, true},
      {"PACKETSPERTICK=0016", 16, false},
      {"PACKETSPERTICK=99999999999", 1, true},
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
  }
}

// The property and mode dialogs save the settings: the key stays as it was read, even when it
// was not a pace this side could use, and a save never adds it.
TEST_F(PropatyTest, SaveKeepsPacketsPerTickAsRead) {
  for (const char* value : {"16", "garbage"}) {
    SCOPED_TRACE(value);
    writeFile(settings(), std::string("[SYSTEM]\nAPPMODE=0\nPACKETSPERTICK=") + value + "\n");
    CPropaty p;
    p.load();
    p.setAppMode(1);
    p.setSoundMode(0);
    p.save();
    char text[64];
    platform::getPrivateProfileString("SYSTEM", "PACKETSPERTICK", "", text, sizeof text,
                                      p.settingsFile().c_str());
    EXPECT_STREQ(text, value);
    CPropaty again;
    again.load();
    EXPECT_EQ(again.getAppMode(), 1);
    EXPECT_EQ(again.getPacketsPerTick(), std::string(value) == "16" ? 16 : 1);
  }
  std::filesystem::remove(settings());
  CPropaty fresh;
  fresh.save();
  EXPECT_EQ(readFile(settings()).find("PACKETSPERTICK"), std::string::npos);
}
