#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ap2ap/stream_fixture.h"
#include "common/bus_fixture.h"
#include "common/fake_messenger.h"
#include "engine/cpontracom.h"
#include "platform/desktopbus.h"
#include "support/qb_eventlog.h"

using namespace tunneltest;

namespace {

constexpr const char* kApp = "APPLICATION PontraForZev2000 ";

class LogLines final : public QB_EVENTLOGLISTENER {
 public:
  void notifyEventLog(const char* line) override { lines.emplace_back(line); }
  int count(const std::string& part) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::vector<std::string> lines;
};

// The real engine and models against a scripted messenger, on the manual clock; server mode, so
// that no stream listens on a real port.
class GateKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(platform::DesktopBus::instance().open(desktop.dir(), &error), 1) << error;
    messenger = std::make_unique<testsupport::FakeMessenger>();
    messenger->setScript([](const std::string& command) {
      if (command == "SEARCH FRIENDS") return std::vector<std::string>{"USERS bob,carol"};
      return std::vector<std::string>{};
    });
    QB_EVENTLOG* log =
        QB_EVENTLOG::getInstance(logFolder.path.c_str(), (logFolder.path + "/state.ini").c_str());
    log->addListener(&log_);
    log->setEnabled(1);
    engine = std::make_unique<CPontraCom>();
    engine->start(0);
    ASSERT_TRUE(
        testsupport::pumpUntil(scope.loop, [&] { return engine->getContacts().size() == 2; }));
  }
  void TearDown() override {
    engine.reset();
    messenger.reset();
    platform::DesktopBus::instance().close();
  }
  // The contact online and listed as connectable, as the messenger reports it.
  void reachable(const std::string& who) {
    messenger->notify("USER " + who + " ONLINESTATUS ONLINE");
    messenger->notify(kApp + std::string("CONNECTABLE ") + who);
  }
  int connects(const std::string& who) const {
    const std::string command = "ALTER APPLICATION PontraForZev2000 CONNECT " + who;
    const auto& all = messenger->commands();
    return static_cast<int>(std::count(all.begin(), all.end(), command));
  }
  void streams(const std::string& list) {
    messenger->notify(kApp + std::string("STREAMS ") + list);
  }
  // Open the gate to bob and let the messenger report the stream.
  void openToBob() {
    reachable("bob");
    ASSERT_EQ(engine->openGate(), 1);
    ASSERT_EQ(connects("bob"), 1);
    streams("bob:1");
    ASSERT_EQ(engine->hasAnyStream(), 1);
  }

  testsupport::ManualLoopScope scope;
  testsupport::TempDesktop desktop;
  TempFolder logFolder;
  FakeSettings settings;
  LogLines log_;
  std::unique_ptr<testsupport::FakeMessenger> messenger;
  std::unique_ptr<CPontraCom> engine;
};

TEST_F(GateKeeperTest, GateReopensAfterTheFarSideEndedItsStream) {
  openToBob();
  streams("");  // the far gateway went away
  EXPECT_EQ(engine->hasAnyStream(), 0);
  EXPECT_EQ(log_.count("bobへのGATEが閉じました"), 1);
  EXPECT_EQ(engine->gateKeeper().isReopening(), 1);
  scope.loop.advance(500);
  EXPECT_EQ(connects("bob"), 2);
  EXPECT_EQ(log_.count("bobへのGATEを開き直します(自動)"), 1);
  streams("bob:2");
  EXPECT_EQ(log_.count("bobへのGATEを開き直しました"), 1);
  EXPECT_EQ(engine->gateKeeper().isReopening(), 0);
  // Open again: nothing more is asked.
  scope.loop.advance(60000);
  EXPECT_EQ(connects("bob"), 2);
}

TEST_F(GateKeeperTest, GateWaitsWhileTheContactIsOfflineAndReopensWhenItIsBack) {
  openToBob();
  messenger->notify("USER bob ONLINESTATUS OFFLINE");
  streams("");
  scope.loop.advance(15000);
  EXPECT_EQ(connects("bob"), 1);
  // Online again, but not yet reachable: the next connectable list decides.
  messenger->notify("USER bob ONLINESTATUS ONLINE");
  scope.loop.advance(1000);
  EXPECT_EQ(connects("bob"), 1);
  messenger->notify(kApp + std::string("CONNECTABLE bob"));
  scope.loop.advance(500);
  EXPECT_EQ(connects("bob"), 2);
  // A stale list that still names an offline contact opens nothing either.
  streams("bob:2");
  messenger->notify("USER bob ONLINESTATUS OFFLINE");
  streams("");
  messenger->notify(kApp + std::string("CONNECTABLE bob"));
  scope.loop.advance(15000);
  EXPECT_EQ(connects("bob"), 2);
}

TEST_F(GateKeeperTest, GateReopensForItsContactAfterTheMessengerCameBack) {
  messenger->notify("USER carol ONLINESTATUS ONLINE");
  messenger->notify(kApp + std::string("CONNECTABLE carol"));
  engine->selectUserByName("carol");
  ASSERT_EQ(engine->openGate(), 1);
  streams("carol:1");
  ASSERT_EQ(engine->hasAnyStream(), 1);

  // The messenger goes: a failed command reports the link lost, the models reset.
  messenger->setGone(true);
  engine->disconnectAll();
  scope.loop.pump();
  ASSERT_EQ(engine->getAttachStatus(), 0);
  ASSERT_EQ(engine->hasAnyStream(), 0);
  EXPECT_EQ(log_.count("carolへのGATEが閉じました"), 1);

  // It comes back: the discovery finds it, the contacts come again with bob selected first.
  messenger->setGone(false);
  messenger->clearCommands();
  ASSERT_TRUE(testsupport::pumpUntil(scope.loop, [&] {
    scope.loop.advance(100);
    return engine->getContacts().size() == 2;
  }));
  ASSERT_EQ(connects("carol"), 0);
  messenger->notify("USER carol ONLINESTATUS ONLINE");
  messenger->notify(kApp + std::string("CONNECTABLE carol"));
  scope.loop.advance(500);
  EXPECT_EQ(connects("carol"), 1);
  EXPECT_EQ(connects("bob"), 0);
  ASSERT_NE(engine->getSelectedUser(), nullptr);
  EXPECT_STREQ(engine->getSelectedUser()->name, "carol");
}

TEST_F(GateKeeperTest, AttemptsThatBringNoStreamBackOff) {
  openToBob();
  streams("");
  // First at once, then after 5 s, 10 s and 20 s: by 36 s four attempts, the fifth at 76 s.
  scope.loop.advance(500);
  EXPECT_EQ(connects("bob"), 2);
  scope.loop.advance(5000);
  EXPECT_EQ(connects("bob"), 3);
  scope.loop.advance(30000);
  EXPECT_EQ(connects("bob"), 5);
  scope.loop.advance(39000);
  EXPECT_EQ(connects("bob"), 5);
  scope.loop.advance(2000);
  EXPECT_EQ(connects("bob"), 6);
}

TEST_F(GateKeeperTest, CloseEndsTheKeeping) {
  openToBob();
  engine->closeGate();
  EXPECT_EQ(engine->gateKeeper().isKept(), 0);
  streams("");
  scope.loop.advance(30000);
  EXPECT_EQ(connects("bob"), 1);
  EXPECT_EQ(log_.count("GATEが閉じました"), 0);
}

TEST_F(GateKeeperTest, ChoosingAnotherContactEndsTheKeeping) {
  openToBob();
  streams("");
  engine->selectNextUser();
  EXPECT_EQ(engine->gateKeeper().isKept(), 0);
  scope.loop.advance(30000);
  EXPECT_EQ(connects("bob"), 1);
}

TEST_F(GateKeeperTest, AnOpenThatNeverOpenedIsNotKept) {
  reachable("bob");
  ASSERT_EQ(engine->openGate(), 1);
  EXPECT_EQ(engine->gateKeeper().isKept(), 1);
  scope.loop.advance(60000);
  EXPECT_EQ(engine->gateKeeper().isKept(), 0);
  streams("bob:1");
  streams("");
  scope.loop.advance(10000);
  EXPECT_EQ(connects("bob"), 1);
}

TEST_F(GateKeeperTest, ARefusedOpenSendsNothingAndKeepsNothing) {
  messenger->notify("USER bob ONLINESTATUS ONLINE");
  EXPECT_EQ(engine->openGate(), 0);
  EXPECT_EQ(connects("bob"), 0);
  EXPECT_EQ(engine->gateKeeper().isKept(), 0);
}

}  // namespace
