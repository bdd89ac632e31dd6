#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/trace.h"
#include "support/cpropaty.h"
#include "support/qb_tunnelentry.h"
#include "support/tempcwd.h"

namespace {

// What one entry answers after load.
struct EntryCase {
  const char* name;
  const char* file;
  int entry;
  int enabled;  // isEntryEnabled
  int clientPort;
  int serverPort;
  const char* host;
  const char* displayName;
  const char* problem;  // "" or the start of getEntryProblem
  int traced;           // trace lines naming a key or an entry that stays off
};

const EntryCase kEntryCases[] = {
    {"NoFileEntry0IsTheCvsService", "", 0, 1, 2401, 2401, "localhost", "CVS", "", 0},
    {"NoFileEntry1IsOff", "", 1, 0, 0, 0, "localhost", "設定１", "", 0},
    {"NoFileEntry4IsOff", "", 4, 0, 0, 0, "localhost", "設定４", "", 0},
    {"SecondServiceWithEveryKey",
     "[ENTRY1]\nENABLED=1\nNAME=git\nCLIENTPORT=19418\nHOST=git.example\nSERVERPORT=9418\n", 1, 1,
     19418, 9418, "git.example", "git", "", 0},
    {"ClientPortAloneIsTheServerPortToo", "[ENTRY2]\nENABLED=1\nCLIENTPORT=8080\n", 2, 1, 8080,
     8080, "localhost", "設定２", "", 0},
    {"ServerPortAloneIsTheClientPortToo", "[ENTRY3]\nENABLED=1\nSERVERPORT=22\n", 3, 1, 22, 22,
     "localhost", "設定３", "", 0},
    {"Entry0KeepsItsServiceWithANewName", "[ENTRY0]\nNAME=cvs on build\n", 0, 1, 2401, 2401,
     "localhost", "cvs on build", "", 0},
    {"Entry0SwitchedOff", "[ENTRY0]\nENABLED=0\n", 0, 0, 2401, 2401, "localhost", "CVS", "", 0},
    {"PortsWithBlanksAndLeadingZeros", "[ENTRY1]\nENABLED=1\nCLIENTPORT= 09418 \n", 1, 1, 9418,
     9418, "localhost", "設定１", "", 0},
    {"PortZeroKeepsTheEntryOff", "[ENTRY1]\nENABLED=1\nCLIENTPORT=0\n", 1, 0, 0, 0, "localhost",
     "設定１", "CLIENTPORT=0 is not a port from 1 to 65535", 1},
    {"PortAbove65535KeepsTheEntryOff", "[ENTRY1]\nENABLED=1\nSERVERPORT=65536\n", 1, 0, 0, 0,
     "localhost", "設定１", "SERVERPORT=65536 is not a port from 1 to 65535", 1},
    {"PortNotANumberKeepsTheEntryOff", "[ENTRY1]\nENABLED=1\nCLIENTPORT=git\nSERVERPORT=9418\n", 1,
     0, 0, 9418, "localhost", "設定１", "CLIENTPORT=git is not a port", 1},
    {"NegativePortKeepsTheEntryOff", "[ENTRY1]\nENABLED=1\nCLIENTPORT=-22\n", 1, 0, 0, 0,
     "localhost", "設定１", "CLIENTPORT=-22 is not a port", 1},
    {"HugePortKeepsTheEntryOff", "[ENTRY1]\nENABLED=1\nCLIENTPORT=99999999999999\n", 1, 0, 0, 0,
     "localhost", "設定１", "CLIENTPORT=99999999999999 is not a port", 1},
    {"NoPortKeepsTheEntryOff", "[ENTRY1]\nENABLED=1\nNAME=web\n", 1, 0, 0, 0, "localhost", "web",
     "no CLIENTPORT or SERVERPORT is given", 1},
    {"BadPortOfAnEntrySwitchedOffSaysNothing", "[ENTRY1]\nENABLED=0\nCLIENTPORT=0\n", 1, 0, 0, 0,
     "localhost", "設定１", "", 0},
    {"ClientPortOfEntry0TakenAgain",
     "[SYSTEM]\nAPPMODE=1\n[ENTRY1]\nENABLED=1\nNAME=other\nCLIENTPORT=2401\n", 1, 0, 2401, 2401,
     "localhost", "other", "CLIENTPORT 2401 is [ENTRY0] CVS's already", 1},
    {"TheFirstOfTwoOnOnePortRuns",
     "[SYSTEM]\nAPPMODE=1\n[ENTRY1]\nENABLED=1\nCLIENTPORT=80\n[ENTRY2]\nENABLED=1\nCLIENTPORT="
     "80\n",
     1, 1, 80, 80, "localhost", "設定１", "", 1},
    {"TheSecondOfTwoOnOnePortStaysOff",
     "[SYSTEM]\nAPPMODE=1\n[ENTRY1]\nENABLED=1\nCLIENTPORT=80\n[ENTRY2]\nENABLED=1\nCLIENTPORT="
     "80\n",
     2, 0, 80, 80, "localhost", "設定２", "CLIENTPORT 80 is [ENTRY1] 設定１'s already", 1},
    // A server never listens: two of its entries may go to port 80 of two hosts.
    {"ServerEntriesOnOnePortOfTwoHostsBothRun",
     "[ENTRY1]\nENABLED=1\nHOST=a.example\nSERVERPORT=80\n[ENTRY2]\nENABLED=1\nHOST=b.example\n"
     "SERVERPORT=80\n",
     2, 1, 80, 80, "b.example", "設定２", "", 0},
    {"APortOfAnEntrySwitchedOffIsFree",
     "[SYSTEM]\nAPPMODE=1\n[ENTRY0]\nENABLED=0\n[ENTRY1]\nENABLED=1\nCLIENTPORT=2401\n", 1, 1, 2401,
     2401, "localhost", "設定１", "", 0},
    {"SameServerPortOnTwoEntriesIsFine", "[ENTRY1]\nENABLED=1\nCLIENTPORT=2402\nSERVERPORT=2401\n",
     1, 1, 2402, 2401, "localhost", "設定１", "", 0},
    // Integers by the profile's rule, as every other key: leading digits, "yes" is 0.
    {"EnabledNotANumberIsZero", "[ENTRY0]\nENABLED=yes\n", 0, 0, 2401, 2401, "localhost", "CVS", "",
     0},
    {"EnabledOutOfRangeIsTheDefault", "[ENTRY1]\nENABLED=2\nCLIENTPORT=22\n", 1, 0, 22, 22,
     "localhost", "設定１", "", 1},
    {"EnabledOutOfRangeKeepsEntry0On", "[ENTRY0]\nENABLED=7\n", 0, 1, 2401, 2401, "localhost",
     "CVS", "", 1},
    {"NameWithAControlCharacterIsTheDefault", "[ENTRY1]\nENABLED=1\nNAME=a\x1b]0;x\nCLIENTPORT=9\n",
     1, 1, 9, 9, "localhost", "設定１", "", 1},
    {"EmptyNameAndHostAreTheDefaults", "[ENTRY0]\nNAME=\nHOST= \n", 0, 1, 2401, 2401, "localhost",
     "CVS", "", 0},
    {"LowerCaseSectionAndKeys", "[entry1]\nenabled=1\nclientport=3000\n", 1, 1, 3000, 3000,
     "localhost", "設定１", "", 0},
};

class EntryTable : public ::testing::TestWithParam<EntryCase> {
 protected:
  TempCwd cwd_;
};

TEST_P(EntryTable, LoadAnswersTheEntryQuestions) {
  const EntryCase& c = GetParam();
  writeFile(cwd_.path("PontraForCVS.ini"), c.file);
  platform::TraceCapture trace;
  CPropaty p;
  p.load();
  EXPECT_EQ(p.isEntryEnabled(c.entry), c.enabled);
  EXPECT_EQ(p.getClientPort(c.entry), c.clientPort);
  EXPECT_EQ(p.getServerPort(c.entry), c.serverPort);
  EXPECT_EQ(p.getHost(c.entry), c.host);
  EXPECT_EQ(p.getEntryDisplayName(c.entry), c.displayName);
  EXPECT_STREQ(getEntryName(c.entry), c.displayName);
  std::string problem = p.getEntryProblem(c.entry);
  if (c.problem[0] == '\0') {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    // The line at start names the section, the entry and the reason.
    EXPECT_EQ(trace.countContaining(std::string("stays off: ") + problem), 1) << trace.all();
  }
  EXPECT_EQ(trace.countContaining("CPropaty: ["), c.traced) << trace.all();
}

INSTANTIATE_TEST_SUITE_P(Keys, EntryTable, ::testing::ValuesIn(kEntryCases),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           return std::string(info.param.name);
                         });

struct SystemCase {
  const char* name;
  const char* file;
  int allowManyPeers;
  int maxConnections;
  int traced;
};

const SystemCase kSystemCases[] = {
    {"Absent", "", 1, 8, 0},
    {"OnePeerAndOneConnection", "[SYSTEM]\nALLOWMANYPEERS=0\n[CLIENT]\nMAXCONNECTIONS=1\n", 0, 1,
     0},
    {"ManyPeersAndTheMostConnections", "[SYSTEM]\nALLOWMANYPEERS=1\n[CLIENT]\nMAXCONNECTIONS=64\n",
     1, 64, 0},
    {"PeersOutOfRange", "[SYSTEM]\nALLOWMANYPEERS=2\n", 1, 8, 1},
    // The profile's rule for integers: leading digits, "yes" is 0.
    {"PeersNotANumberIsZero", "[SYSTEM]\nALLOWMANYPEERS=yes\n", 0, 8, 0},
    {"NoConnections", "[CLIENT]\nMAXCONNECTIONS=0\n", 1, 8, 1},
    {"TooManyConnections", "[CLIENT]\nMAXCONNECTIONS=65\n", 1, 8, 1},
    {"ConnectionsWithLeadingDigits", "[CLIENT]\nMAXCONNECTIONS=4x\n", 1, 4, 0},
    {"ConnectionsEmpty", "[CLIENT]\nMAXCONNECTIONS=\n", 1, 8, 1},
};

class SystemTable : public ::testing::TestWithParam<SystemCase> {
 protected:
  TempCwd cwd_;
};

TEST_P(SystemTable, LoadReadsPeersAndConnections) {
  const SystemCase& c = GetParam();
  writeFile(cwd_.path("PontraForCVS.ini"), c.file);
  platform::TraceCapture trace;
  CPropaty p;
  p.load();
  EXPECT_EQ(p.getAllowManyPeers(), c.allowManyPeers);
  EXPECT_EQ(p.getMaxConnections(), c.maxConnections);
  EXPECT_EQ(trace.countContaining(" is not "), c.traced) << trace.all();
}

INSTANTIATE_TEST_SUITE_P(Keys, SystemTable, ::testing::ValuesIn(kSystemCases),
                         [](const ::testing::TestParamInfo<SystemCase>& info) {
                           return std::string(info.param.name);
                         });

class TunnelEntryTest : public ::testing::Test {
 protected:
  std::string settings() const { return cwd_.path("PontraForCVS.ini"); }
  std::string raw(const char* section, const char* key) const {
    char text[256];
    platform::getPrivateProfileString(section, key, "(absent)", text, sizeof text,
                                      settings().c_str());
    return text;
  }
  TempCwd cwd_;
};

// The property and mode dialogs save the five keys of the seed: every entry key stays as it was
// written, the ones that keep an entry off included, and none is added.
TEST_F(TunnelEntryTest, SaveKeepsTheEntryKeysAsWritten) {
  writeFile(settings(),
            "[SYSTEM]\nAPPMODE=0\nALLOWMANYPEERS=7\n[CLIENT]\nMAXCONNECTIONS=x\n"
            "[ENTRY1]\nENABLED=1\nNAME=git\nCLIENTPORT=99999\nHOST=h\nALLOW=a,b\nFTP=maybe\n");
  CPropaty p;
  p.load();
  EXPECT_EQ(p.isEntryEnabled(1), 0);
  p.setAppMode(1);
  p.save();
  EXPECT_EQ(raw("SYSTEM", "APPMODE"), "1");
  EXPECT_EQ(raw("SYSTEM", "ALLOWMANYPEERS"), "7");
  EXPECT_EQ(raw("CLIENT", "MAXCONNECTIONS"), "x");
  EXPECT_EQ(raw("ENTRY1", "CLIENTPORT"), "99999");
  EXPECT_EQ(raw("ENTRY1", "FTP"), "maybe");
  EXPECT_EQ(raw("ENTRY1", "ALLOW"), "a,b");
  EXPECT_EQ(raw("ENTRY1", "SERVERPORT"), "(absent)");
  EXPECT_EQ(raw("ENTRY0", "ENABLED"), "(absent)");
  CPropaty fresh;
  std::filesystem::remove(settings());
  fresh.save();
  EXPECT_EQ(readFile(settings()).find("ENTRY"), std::string::npos);
  EXPECT_EQ(readFile(settings()).find("ALLOWMANYPEERS"), std::string::npos);
}

// The tunnel-entries dialog writes one entry's section; a new load reads the same entry back.
TEST_F(TunnelEntryTest, SaveEntryThenLoadGivesTheSameEntry) {
  writeFile(settings(), "[ENTRY0]\nNAME=kept\n[OTHER]\nX=y\n");
  CPropaty p;
  p.load();
  QB_TUNNELENTRY entry = p.getEntry(3);
  entry.setEnabled(1);
  entry.setName("web（社内）");
  entry.setClientPortText("8080");
  entry.setServerPortText("80");
  entry.setHost("intranet.example");
  entry.setFtp(0);
  entry.setAllow("alice, bob");
  p.setEntry(entry);
  ASSERT_EQ(p.saveEntry(3), 1);
  EXPECT_EQ(p.isEntryEnabled(3), 1);
  CPropaty again;
  again.load();
  EXPECT_TRUE(again.getEntry(3) == entry);
  EXPECT_EQ(again.getEntryDisplayName(0), "kept");
  EXPECT_EQ(again.getServerPort(3), 80);
  EXPECT_EQ(again.getEntryAllow(3), "alice, bob");
  EXPECT_EQ(raw("OTHER", "X"), "y");
}

TEST_F(TunnelEntryTest, AnEntryFoundUnusableStaysOffUntilTheNextLoad) {
  writeFile(settings(), "[ENTRY1]\nENABLED=1\nCLIENTPORT=22\nHOST=nowhere.invalid\n");
  CPropaty p;
  p.load();
  EXPECT_EQ(p.isEntryEnabled(1), 1);
  p.setEntryUnusable(1, "HOST=nowhere.invalid does not resolve");
  EXPECT_EQ(p.isEntryEnabled(1), 0);
  EXPECT_EQ(p.getEntryProblem(1), "HOST=nowhere.invalid does not resolve");
  p.load();
  EXPECT_EQ(p.isEntryEnabled(1), 1);
  p.setEntryUnusable(1, "HOST=nowhere.invalid does not resolve");
  p.setHost(1, "localhost");  // a new host is tried again
  EXPECT_EQ(p.isEntryEnabled(1), 1);
}

// Another entry taking a port back makes the later one run again, and the other way round.
TEST_F(TunnelEntryTest, SettersFindDuplicatePortsAgain) {
  CPropaty p;
  p.load();
  p.setAppMode(1);
  p.setClientPort(1, 2401);
  p.setEntryEnabled(1, 1);
  EXPECT_EQ(p.isEntryEnabled(1), 0);
  p.setClientPort(0, 2402);
  EXPECT_EQ(p.isEntryEnabled(1), 1);
  EXPECT_EQ(p.isEntryEnabled(0), 1);
  p.setClientPort(1, 2402);
  EXPECT_EQ(p.isEntryEnabled(1), 0);
  // The mode changes: a server's entries share the port; back in client mode they do not.
  p.setAppMode(0);
  EXPECT_EQ(p.isEntryEnabled(1), 1);
  p.setAppMode(1);
  EXPECT_EQ(p.isEntryEnabled(1), 0);
}

// A client never connects to HOST: a server entry kept off for its HOST runs once the mode is
// client.
TEST_F(TunnelEntryTest, AHostThatDidNotResolveKeepsOnlyAServerEntryOff) {
  CPropaty p;
  p.load();
  p.setAppMode(0);
  p.setEntryUnusable(0, "HOST=nowhere.invalid does not resolve");
  EXPECT_EQ(p.isEntryEnabled(0), 0);
  p.setAppMode(1);
  EXPECT_EQ(p.isEntryEnabled(0), 1);
  EXPECT_EQ(p.getEntryProblem(0), "");
}

TEST(TunnelEntryAllow, ListsTheContactsSeparatedByCommasOrBlanks) {
  struct Case {
    const char* name;
    std::string allow;
    std::vector<std::string> contacts;
  };
  const std::string longName(60, 'x');
  const Case cases[] = {
      {"Empty", "", {}},
      {"One", "alice", {"alice"}},
      {"CommasAndBlanks", " alice, bob  carol,,dave ", {"alice", "bob", "carol", "dave"}},
      {"Jids", "alice@example.org,bob@example.net", {"alice@example.org", "bob@example.net"}},
      {"LongNameCutAsContactNamesAre", longName + ",y", {std::string(49, 'x'), "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QB_TUNNELENTRY entry(1);
    entry.setAllow(c.allow.c_str());
    EXPECT_EQ(entry.allowList(), c.contacts);
  }
}

TEST(TunnelEntryName, IsCutAndFreeOfControlCharacters) {
  QB_TUNNELENTRY entry(2);
  entry.setName("line\nbreak");
  EXPECT_EQ(entry.displayName(), "line?break");
  entry.setName(std::string(30, 'a').append("ああああ").c_str());  // 30 + 12 bytes
  EXPECT_EQ(entry.displayName(), std::string(30, 'a') + "あああ");
  entry.setName("  ");
  EXPECT_EQ(entry.displayName(), "設定２");
}

}  // namespace
