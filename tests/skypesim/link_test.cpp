// The gateway's messenger link against a running skypesim.

#include <gtest/gtest.h>

#include "common/bus_fixture.h"
#include "sim_process.h"
#include "skype/qb_skypecom.h"
#include "support/qb_eventlog.h"

namespace simtest {
namespace {

class Recorder : public QB_SKYPECOMUSER {
 public:
  // Both callbacks append in arrival order, so a test can compare the whole sequence of changes
  // and not just the last state.
  void notifyConnectStatsuChange(int status) override { statuses.push_back(status); }
  void notifyUsers(const char* text) override { users.push_back(text); }
  std::vector<int> statuses;
  std::vector<std::string> users;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.dir().empty());
    desktop_ = tmp_.dir() + "/alice";
  }

  // The link and the bus are process-wide instances, so they are given back here before the next
  // test opens a new desktop. The link goes before the bus it talks over, and skypesim ends last,
  // when its log can be checked.
  void TearDown() override {
    QB_SKYPECOM::releaseInstance();
    platform::DesktopBus::instance().close();
    QB_EVENTLOG::releaseInstance();
    sim_.expectCleanEnd();
  }

  // Alice is the single user with a desktop; bob exists just as a name in her contact list. attach
  // picks how skypesim answers discovery, and pendingms sets how long "pending" lasts before
  // success. A second call in a test rewrites the config and starts a new process in the same
  // directory.
  void startSim(const std::string& attach) {
    ASSERT_TRUE(sim_.start(tmp_.dir(),
                           "[skypesim]\npendingms = 300\n[user alice]\ndesktop = "
                           "alice\ncontacts = bob\nattach = " +
                               attach + "\n"))
        << sim_.log();
  }

  // The bus must be open before the link starts, and the recorder is added before start so that it
  // hears the first status. The open is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  QB_SKYPECOM* startLink() {
    std::string error;
    EXPECT_EQ(1, platform::DesktopBus::instance().open(desktop_, &error)) << error;
    QB_SKYPECOM* link = QB_SKYPECOM::getInstance();
    link->addUser(&recorder_);
    link->start(0);
    return link;
  }

  // Pumps the loop while it waits, since the link's status changes as bus messages are handled.
  // The result is false if the status was not reached.
  bool waitStatus(QB_SKYPECOM* link, int status) {
    return testsupport::pumpUntil(scope_.loop, [&] { return link->getAttachStatus() == status; });
  }

  // Members are destroyed in reverse order, so sim_ kills a skypesim that is still running before
  // tmp_ goes away.
  testsupport::TempDesktop tmp_;
  testsupport::ManualLoopScope scope_;
  std::string desktop_;
  SimProcess sim_;
  Recorder recorder_;
};

TEST_F(LinkTest, AttachSuccessThenCommandsAndNotifications) {
  startSim("success");
  QB_SKYPECOM* link = startLink();
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kAttached));
  EXPECT_EQ(std::vector<int>{1}, recorder_.statuses);
  EXPECT_NE(0u, link->skypeWindow());
  EXPECT_NE(0, link->sendCommand("SEARCH FRIENDS"));
  // The answer to a command is no return value: a nonzero send means it was taken, and the user
  // list comes later through notifyUsers.
  EXPECT_TRUE(testsupport::pumpUntil(scope_.loop, [&] { return !recorder_.users.empty(); }));
  EXPECT_EQ(std::vector<std::string>{"bob"}, recorder_.users);
}

// Every text a user hears, and whether a send was under way when it came.
class Journal : public QB_SKYPECOMUSER {
 public:
  void notifyCurrentUser(const char* text) override { note("handle ", text); }
  void notifyUsers(const char* text) override { note("users ", text); }
  void notifyA2Adata(const char* text) override { note("", text); }
  std::vector<std::string> heard;
  bool sending = false;
  int heardWhileSending = 0;

 private:
  void note(const char* what, const char* text) {
    heard.push_back(what + std::string(text));
    // The flag adds 1 for a text heard during a send and 0 otherwise, so a final count of 0 proves
    // that none was delivered from inside sendCommand.
    heardWhileSending += sending;
  }
};

// skypesim answers a command after handling it, so its notifications reach the link while the
// send waits; they are heard after the send returns, in the order they were sent.
TEST_F(LinkTest, NotificationsThatCameDuringTheSendsAreHeardAfterThemInOrder) {
  startSim("success");
  QB_SKYPECOM* link = startLink();
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kAttached));
  Journal journal;
  link->addUser(&journal);
  journal.sending = true;
  EXPECT_NE(0, link->sendCommand("SEARCH FRIENDS"));
  EXPECT_NE(0, link->sendCommand("CREATE APPLICATION Pontra"));
  EXPECT_NE(0, link->sendCommand("GET CURRENTUSERHANDLE"));
  // The loop has not been pumped since the sends, so the notifications must still be queued here.
  EXPECT_TRUE(platform::DesktopBus::instance().hasWaiting());
  journal.sending = false;
  EXPECT_TRUE(testsupport::pumpUntil(scope_.loop, [&] { return journal.heard.size() >= 3; }));
  EXPECT_EQ(0, journal.heardWhileSending);
  EXPECT_EQ((std::vector<std::string>{"users bob", "CREATE APPLICATION Pontra", "handle alice"}),
            journal.heard);
}

TEST_F(LinkTest, PendingThenSuccess) {
  startSim("pending");
  QB_SKYPECOM* link = startLink();
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kAttached));
  // 2 is pending and 1 is attached; the second follows without a new discovery being forced by the
  // test.
  EXPECT_EQ((std::vector<int>{2, 1}), recorder_.statuses);
}

TEST_F(LinkTest, RefusedAndNotAvailable) {
  startSim("refused");
  QB_SKYPECOM* link = startLink();
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kRefused));
  EXPECT_EQ(0u, link->skypeWindow());
  // The periodic discovery asks again and meets the new answer.
  EXPECT_EQ("OK\n", sim_.ctl("attach alice notavailable"));
  // Steps the loop by a full period, so that the next discovery falls due without a real wait.
  scope_.loop.advance(QB_SKYPECOM::kDiscoveryPeriodMs);
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kNotAvailable));
  // The link reports 3 for refused and 4 for not available, one more than the bus values 2 and 3
  // that simbus_test.cpp sees.
  EXPECT_EQ((std::vector<int>{3, 4}), recorder_.statuses);
}

TEST_F(LinkTest, ApiAvailableAgainThenTheDiscoveryAttaches) {
  startSim("notavailable");
  QB_SKYPECOM* link = startLink();
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kNotAvailable));
  // The new answer is set before the availability is announced, so whichever discovery follows
  // will meet success.
  EXPECT_EQ("OK\n", sim_.ctl("attach alice success"));
  EXPECT_EQ("OK\n", sim_.ctl("available alice"));
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kApiAvailable));
  // The announcement alone changes the status but gives no messenger window; that takes another
  // discovery.
  EXPECT_EQ(0u, link->skypeWindow());
  scope_.loop.advance(QB_SKYPECOM::kDiscoveryPeriodMs);
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kAttached));
  EXPECT_EQ((std::vector<int>{4, 0x8001, 1}), recorder_.statuses);
}

TEST_F(LinkTest, StoppedMessengerFailsTheSendAndARestartAttachesAgain) {
  startSim("success");
  QB_SKYPECOM* link = startLink();
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kAttached));
  ASSERT_EQ(0, sim_.stop());
  // The loop is not pumped after the stop, so it is the failed send that makes the link drop to
  // kNotAttached and report 0.
  EXPECT_EQ(0, link->sendCommand("SEARCH FRIENDS"));
  EXPECT_EQ(QB_SKYPECOM::kNotAttached, link->getAttachStatus());
  EXPECT_EQ((std::vector<int>{1, 0}), recorder_.statuses);

  startSim("success");
  scope_.loop.advance(QB_SKYPECOM::kDiscoveryPeriodMs);  // one discovery period
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kAttached));
  EXPECT_EQ((std::vector<int>{1, 0, 1}), recorder_.statuses);
  EXPECT_NE(0, link->sendCommand("PING"));
}

TEST_F(LinkTest, CutLinkFailsTheSend) {
  startSim("success");
  QB_SKYPECOM* link = startLink();
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kAttached));
  // Unlike a stop, a cut leaves skypesim running and its control socket answering, which is why
  // restore can undo it.
  EXPECT_EQ("OK\n", sim_.ctl("cut alice"));
  EXPECT_EQ(0, link->sendCommand("PING"));
  EXPECT_EQ(QB_SKYPECOM::kNotAttached, link->getAttachStatus());
  EXPECT_EQ("OK\n", sim_.ctl("restore alice"));
  scope_.loop.advance(QB_SKYPECOM::kDiscoveryPeriodMs);
  ASSERT_TRUE(waitStatus(link, QB_SKYPECOM::kAttached));
}

}  // namespace
}  // namespace simtest
