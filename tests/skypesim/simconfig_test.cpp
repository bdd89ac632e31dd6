#include "simconfig.h"

#include <gtest/gtest.h>

namespace skypesim {
namespace {

TEST(SimConfig, ReadsUsersContactsAndPacing) {
  // The text mixes upper and lower case, blanks around '=' and ',' and a comment line on purpose,
  // because the parser must accept them.
  const char* text =
      "; two users\n"
      "[SkypeSim]\n"
      "Latency = 25\n"
      "bandwidth=4000\n"
      "holdmessages = 3\n"
      "holdbytes = 9000\n"
      "pendingms = 50\n"
      "\n"
      "[user alice]\n"
      "desktop = desk/alice\n"
      "contacts = bob, carol:offline , dave:AWAY\n"
      "attach = Pending\n"
      "[user bob]\n"
      "desktop = /abs/bob\n"
      "presence = dnd\n"
      "contacts = alice\n";
  SimConfig c;
  std::string error;
  ASSERT_EQ(1, parseConfig(text, "/base", &c, &error)) << error;
  EXPECT_EQ(25, c.pacing.latencyMs);
  EXPECT_EQ(4000, c.pacing.bandwidth);
  EXPECT_EQ(3, c.pacing.holdMessages);
  EXPECT_EQ(9000u, c.pacing.holdBytes);
  EXPECT_EQ(50, c.pendingMs);
  ASSERT_EQ(2u, c.users.size());
  const UserConfig& a = c.users[0];
  EXPECT_EQ("alice", a.handle);
  // A relative desktop is put under the base directory passed to parseConfig, while the absolute
  // /abs/bob stays as it is.
  EXPECT_EQ("/base/desk/alice", a.desktop);
  EXPECT_EQ("ONLINE", a.presence);
  EXPECT_EQ(AttachMode::kPending, a.attach);
  ASSERT_EQ(3u, a.contacts.size());
  EXPECT_EQ("bob", a.contacts[0].handle);
  // An empty presence means that the contact entry named none; the other two are stored in upper
  // case.
  EXPECT_EQ("", a.contacts[0].presence);
  EXPECT_EQ("carol", a.contacts[1].handle);
  EXPECT_EQ("OFFLINE", a.contacts[1].presence);
  EXPECT_EQ("AWAY", a.contacts[2].presence);
  EXPECT_EQ("/abs/bob", c.users[1].desktop);
  EXPECT_EQ("DND", c.users[1].presence);
  // Bob's section has no attach key, so he gets the default, success; in the same way alice is
  // ONLINE without a presence key.
  EXPECT_EQ(AttachMode::kSuccess, c.users[1].attach);
}

// Line numbers start at 1 and count every line of the text: in the duplicate user case the second
// [user a] is the third line. Faults of the config as a whole, such as a missing desktop, are
// expected here without a line.
TEST(SimConfig, BadInputNamesTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "no [user HANDLE] section"},
      {"[user a]\n", "user 'a' has no desktop"},
      {"[user a]\ndesktop=/x\n[user b]\ndesktop=/x\n", "share the desktop /x"},
      {"[user a]\ndesktop=/x\n[user a]\ndesktop=/y\n", "line 3: user 'a' defined twice"},
      {"desktop=/x\n", "line 1: key 'desktop' outside a section"},
      {"[users a]\n", "line 1: unknown section"},
      {"[user a:b]\n", "line 1: bad user handle"},
      {"[user a\n", "line 1: unterminated section header"},
      {"[user a]\ndesktop=/x\ncolour=red\n", "line 3: unknown key 'colour'"},
      {"[user a]\ndesktop=/x\npresence=sleepy\n", "line 3: bad presence 'sleepy'"},
      {"[user a]\ndesktop=/x\nattach=maybe\n", "line 3: bad attach 'maybe'"},
      {"[user a]\ndesktop=/x\ncontacts=b:busy\n", "line 3: bad presence in contact 'b:busy'"},
      {"[user a]\ndesktop=/x\nnovalue\n", "line 3: expected KEY = VALUE"},
      {"[skypesim]\nlatency=-5\n[user a]\ndesktop=/x\n", "line 2: 'latency' needs a whole number"},
      {"[skypesim]\nholdmessages=0\n[user a]\ndesktop=/x\n", "line 2: 'holdmessages' needs"},
  };
  for (const Case& c : cases) {
    SimConfig config;
    std::string error;
    EXPECT_EQ(0, parseConfig(c.text, "/b", &config, &error)) << c.text;
    // The expected text is a part of the message, so the wording around it may change freely.
    EXPECT_NE(std::string::npos, error.find(c.error)) << c.text << " gave: " << error;
  }
}

TEST(SimConfig, MissingFileIsAClearError) {
  SimConfig c;
  std::string error;
  EXPECT_EQ(0, loadConfig("/nonexistent/dir/sim.ini", &c, &error));
  EXPECT_EQ("cannot read config file /nonexistent/dir/sim.ini: No such file or directory", error);
}

}  // namespace
}  // namespace skypesim
