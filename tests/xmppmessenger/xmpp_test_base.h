/*
 * Gives each test its own temporary folder and running server, and checks at the end that the
 * messengers left cleanly. SetUp() starts only the server; a test calls startPair() or starts the
 * messengers itself, and TearDown() quits those still running. The small helpers at the end build
 * command text for one fixed application name.
 */
#pragma once
// The common ground of the tests against Prosody: a server with alice@a.example and
// bob@b.example (and whoever a test adds), and the two messengers subscribed to each other.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/bus_fixture.h"
#include "messenger/bus_client.h"
#include "xmpp_fixture.h"

namespace xmpptest {

class XmppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, and TearDown() then finds no process to quit.
    if (!haveServerTools()) GTEST_SKIP() << "prosody, prosodyctl or openssl is not installed";
    ASSERT_FALSE(tmp_.dir().empty());
    serverDir_ = tmp_.dir() + "/server";
    ASSERT_EQ(0, ::mkdir(serverDir_.c_str(), 0700));
    Prosody::Options o = options();
    ASSERT_TRUE(server_.start(serverDir_, o)) << server_.error();
  }
  void TearDown() override {
    // A messenger the test has already quit or killed has pid -1 and is passed over; any other
    // must exit with 0.
    for (MessengerProcess* m : {&alice_, &bob_}) {
      if (m->pid() > 0) {
        EXPECT_EQ(0, m->quit()) << m->log();
      }
    }
    // Read only after both have ended, because some sanitizer reports are written at exit.
    for (MessengerProcess* m : {&alice_, &bob_})
      EXPECT_EQ(std::string::npos, m->log().find("Sanitizer")) << m->log();
  }
  // SetUp() calls this before the server starts, so a test class overrides it to add accounts or
  // change settings. Keep alice and bob if startPair() is used.
  virtual Prosody::Options options() {
    Prosody::Options o;
    o.accounts = {{"alice", "a.example", "alice-pw"}, {"bob", "b.example", "bob-pw"}};
    return o;
  }
  std::string dir(const std::string& name) { return tmp_.dir() + "/" + name; }

  // Both messengers signed in and subscribed to each other.
  void startPair(const std::string& aliceExtra = "", const std::string& bobExtra = "",
                 int alicePort = 0) {
    ASSERT_TRUE(alice_.start(dir("alice"), "alice@a.example", "alice-pw",
                             alicePort ? alicePort : server_.port(), server_.caFile(),
                             "SUBSCRIBE = bob@b.example\n" + aliceExtra));
    ASSERT_TRUE(bob_.start(dir("bob"), "bob@b.example", "bob-pw", server_.port(), server_.caFile(),
                           "SUBSCRIBE = alice@a.example\n" + bobExtra));
    ASSERT_TRUE(alice_.waitLog("signed in as alice@a.example/pontra")) << alice_.log();
    ASSERT_TRUE(bob_.waitLog("signed in as bob@b.example/pontra")) << bob_.log();
    ASSERT_TRUE(waitUntil([&] {
      return alice_.ctl("contacts").find("bob@b.example both ONLINE") != std::string::npos &&
             bob_.ctl("contacts").find("alice@a.example both ONLINE") != std::string::npos;
    })) << alice_.ctl("contacts")
        << bob_.ctl("contacts");
  }

  // Members are destroyed in reverse order: the messengers go first, then the server, and the
  // folder they write to last.
  testsupport::TempDesktop tmp_;
  testsupport::ManualLoopScope scope_;
  std::string serverDir_;
  Prosody server_;
  MessengerProcess alice_, bob_;
};

constexpr const char* kApp = "PontraForZev2000";

// The rest is joined on directly, so it must bring its own leading space.
inline std::string app(const std::string& rest) {
  return std::string("APPLICATION ") + kApp + rest;
}
inline std::string alter(const std::string& rest) {
  return std::string("ALTER APPLICATION ") + kApp + rest;
}

}  // namespace xmpptest
