#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap2ap/stream_fixture.h"
#include "common/bus_fixture.h"
#include "common/fake_messenger.h"
#include "engine/cpontracom.h"
#include "platform/desktopbus.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "support/qb_eventlog.h"
#include "tcp/tcp_fixture.h"
#include "tunnel/qb_a2amodel.h"

using namespace tunneltest;

namespace {

// Counts or stores each callback. For an attach change it questions the engine from inside the
// callback, so the record keeps the state of that very moment and the order of notice and reset
// can be checked later.
class EngineListener final : public CPontraForTcpComListener {
 public:
  explicit EngineListener(CPontraForTcpCom* engine) : engine_(engine) {}
  void notifyEventLog(const char* line) override { events.emplace_back(line); }
  void notifyAttachStatusChange() override {
    attachReports.push_back({engine_->getAttachStatus(), engine_->hasAnyStream(),
                             static_cast<int>(engine_->getContacts().size())});
  }
  void notifyModelChange() override { ++modelChanges; }
  void notifyStreamChange() override { ++streamChanges; }
  // Keeps the application index and drops both rates, since the tests ask only how often and for
  // which application a report came.
  void notifyTransferRate(int index, double, double) override { rates.push_back(index); }

  struct AttachReport {
    int status;
    int anyStream;
    int contacts;
  };
  std::vector<AttachReport> attachReports;
  std::vector<std::string> events;
  int modelChanges = 0;
  int streamChanges = 0;
  std::vector<int> rates;

 private:
  CPontraForTcpCom* engine_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(platform::DesktopBus::instance().open(desktop.dir(), &error), 1) << error;
    messenger = std::make_unique<testsupport::FakeMessenger>();
    // The friends search yields two contacts, which is the count startAttached waits for; other
    // commands get an empty list of replies.
    messenger->setScript([](const std::string& command) {
      if (command == "SEARCH FRIENDS") return std::vector<std::string>{"USERS bob,carol"};
      return std::vector<std::string>{};
    });
    settings = std::make_unique<FakeSettings>();
    // The log exists before the engine asks for it, so that its files go to a temporary folder.
    QB_EVENTLOG::getInstance(logFolder.path.c_str(), (logFolder.path + "/state.ini").c_str());
    engine = std::make_unique<CPontraCom>();
    listener = std::make_unique<EngineListener>(engine.get());
    engine->addListener(listener.get());
  }
  // The engine goes while the messenger and the bus still stand. The listener is a member and dies
  // later, so the engine does not outlive a listener it points to.
  void TearDown() override {
    engine.reset();
    messenger.reset();
    platform::DesktopBus::instance().close();
  }
  void startAttached() {
    engine->start(0);
    ASSERT_TRUE(
        testsupport::pumpUntil(scope.loop, [&] { return engine->getContacts().size() == 2; }));
  }
  // Counts over the whole command history, so a further attach raises the result from 1 to 2.
  int creates() const {
    int n = 0;
    for (const auto& c : messenger->commands())
      if (c == "CREATE APPLICATION PontraForZev2000") ++n;
    return n;
  }

  // Declared first and therefore destroyed last: the loop outlives the objects below it.
  testsupport::ManualLoopScope scope;
  testsupport::TempDesktop desktop;
  TempFolder logFolder;
  std::unique_ptr<testsupport::FakeMessenger> messenger;
  std::unique_ptr<FakeSettings> settings;
  std::unique_ptr<CPontraCom> engine;
  std::unique_ptr<EngineListener> listener;
};

TEST_F(EngineTest, AttachStatusBeforeStartIsZero) {
  EXPECT_EQ(engine->getAttachStatus(), 0);
  EXPECT_FALSE(QB_SKYPECOM::exists());
  EXPECT_TRUE(QB_EVENTLOG::exists());
}

TEST_F(EngineTest, StartRegistersEngineUserModelAndTunnelModelInThatOrder) {
  startAttached();
  const auto& users = QB_SKYPECOM::getInstance()->users();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0], static_cast<QB_SKYPECOMUSER*>(engine.get()));
  EXPECT_EQ(users[1], static_cast<QB_SKYPECOMUSER*>(QB_SKYPEMODEL::getInstance()));
  EXPECT_EQ(users[2], static_cast<QB_SKYPECOMUSER*>(QB_A2AMODEL::getInstance()));
  EXPECT_STREQ(QB_A2AMODEL::getInstance()->application(0).getName(), "PontraForZev2000");
  for (int i = 1; i < QB_A2AMODEL::kApplications; ++i)
    EXPECT_STREQ(QB_A2AMODEL::getInstance()->application(i).getName(), "") << i;
}

// Each entry that may run has an application of its own; one switched off after the dialog of
// the entries loses it in the messenger, one switched on gets it at once.
TEST_F(EngineTest, EveryEntryThatRunsHasItsOwnApplication) {
  settings->otherEntries = 1;
  // The messenger confirms each application it creates.
  messenger->setScript([](const std::string& command) {
    if (command == "SEARCH FRIENDS") return std::vector<std::string>{"USERS bob,carol"};
    if (command.rfind("CREATE APPLICATION ", 0) == 0) return std::vector<std::string>{command};
    return std::vector<std::string>{};
  });
  startAttached();
  QB_A2AMODEL* model = QB_A2AMODEL::getInstance();
  EXPECT_STREQ(model->application(0).getName(), "PontraForZev2000");
  for (int i = 1; i < QB_A2AMODEL::kApplications; ++i) {
    std::string name = "PontraForZev2000E" + std::to_string(i);
    EXPECT_EQ(model->application(i).getName(), name) << i;
    EXPECT_EQ(CPontraForTcpCom::applicationName(i), name);
  }
  auto sent = [&](const std::string& command) {
    int n = 0;
    for (const auto& c : messenger->commands()) n += c == command;
    return n;
  };
  EXPECT_TRUE(testsupport::pumpUntil(
      scope.loop, [&] { return sent("CREATE APPLICATION PontraForZev2000E4") == 1; }));

  settings->otherEntries = 0;
  engine->applyEntries();
  EXPECT_TRUE(testsupport::pumpUntil(
      scope.loop, [&] { return sent("DELETE APPLICATION PontraForZev2000E2") == 1; }));
  EXPECT_STREQ(model->application(2).getName(), "");
  EXPECT_STREQ(model->application(0).getName(), "PontraForZev2000");
  settings->otherEntries = 1;
  engine->applyEntries();
  EXPECT_TRUE(testsupport::pumpUntil(
      scope.loop, [&] { return sent("CREATE APPLICATION PontraForZev2000E2") == 2; }));
}

// In server mode an entry whose HOST does not resolve stays off, with a line that says why.
TEST_F(EngineTest, AServerEntryWhoseHostDoesNotResolveStaysOff) {
  settings->appMode = 0;
  settings->host = "no-such-host.invalid";
  QB_EVENTLOG::getInstance()->setEnabled(1);
  startAttached();
  ASSERT_EQ(settings->unusable.size(), 1u);
  EXPECT_EQ(settings->unusable[0].first, 0);
  EXPECT_EQ(settings->unusable[0].second, "HOST=no-such-host.invalid does not resolve");
  std::vector<std::string> problems = engine->entryProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "[ENTRY0] CVS stays off: HOST=no-such-host.invalid does not resolve");
  bool logged = false;
  for (const auto& line : listener->events)
    logged = logged || line.find(problems[0]) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(EngineTest, ApplicationIsCreatedInTheMessengerOnEveryAttach) {
  startAttached();
  ASSERT_EQ(engine->getAttachStatus(), 1);
  EXPECT_EQ(creates(), 1);
  messenger->sendAttach(0);
  EXPECT_TRUE(testsupport::pumpUntil(scope.loop, [&] { return creates() == 2; }));
}

TEST_F(EngineTest, DetachTellsTheListenersBeforeTheModelsReset) {
  startAttached();
  ASSERT_EQ(engine->getContacts().size(), 2u);
  messenger->notify("APPLICATION PontraForZev2000 STREAMS bob:1");
  ASSERT_EQ(engine->hasAnyStream(), 1);
  EXPECT_GE(listener->streamChanges, 1);
  // Drops the reports made while attaching, so that index 0 below is the detach.
  listener->attachReports.clear();

  messenger->setGone(true);
  engine->disconnectAll();  // the command fails: the link reports status 0

  ASSERT_EQ(listener->attachReports.size(), 1u);
  EXPECT_EQ(listener->attachReports[0].status, 0);
  EXPECT_EQ(listener->attachReports[0].anyStream, 1);
  EXPECT_EQ(listener->attachReports[0].contacts, 2);
  // The models reset from the loop, after the failed command has returned.
  EXPECT_EQ(engine->hasAnyStream(), 1);
  scope.loop.pump();
  EXPECT_EQ(engine->hasAnyStream(), 0);
  EXPECT_TRUE(engine->getContacts().empty());
}

// Client mode: another program holds the entry's port; the entry's stream has no listener and
// the engine says so (the status shows it), and only for that entry.
TEST_F(EngineTest, AnEntryWhosePortAnotherProgramHoldsHasNoListener) {
  tcptest::Listener other;
  settings->appMode = 1;
  settings->clientPort = other.port();
  startAttached();
  messenger->notify("APPLICATION PontraForZev2000 STREAMS bob:1");
  ASSERT_EQ(engine->hasAnyStream(), 1);
  EXPECT_EQ(engine->isEntryListenerFailed(0), 1);
  EXPECT_EQ(engine->isEntryListenerFailed(1), 0);
  messenger->notify("APPLICATION PontraForZev2000 STREAMS");
  other.close();
  settings->clientPort = tcptest::freePort();
  messenger->notify("APPLICATION PontraForZev2000 STREAMS bob:2");
  EXPECT_EQ(engine->isEntryListenerFailed(0), 0);
  messenger->notify("APPLICATION PontraForZev2000 STREAMS");
}

TEST_F(EngineTest, ModelNewsReachTheListeners) {
  startAttached();
  EXPECT_GE(listener->modelChanges, 1);  // the contact list arrived
  engine->selectNextUser();
  ASSERT_NE(engine->getSelectedUser(), nullptr);
  EXPECT_STREQ(engine->getSelectedUser()->name, "carol");
  scope.loop.advance(1000);
  EXPECT_EQ(listener->rates, std::vector<int>{0});
  QB_EVENTLOG::getInstance()->setEnabled(1);
  messenger->notify("APPLICATION PontraForZev2000 STREAMS carol:1");
  ASSERT_EQ(listener->events.size(), 1u);
  EXPECT_NE(listener->events[0].find(":EV:CVS用 Skype STREAM は carol と　ID=1 で接続"),
            std::string::npos);
  EXPECT_EQ(engine->isTcpConnected(0), 0);
  EXPECT_EQ(engine->getSelectedUserStatus(), 1);
}

TEST_F(EngineTest, PeerGoingOfflineReachesTheListenersAtOnce) {
  startAttached();
  ASSERT_STREQ(engine->getSelectedUser()->name, "bob");
  // The start has already raised the count, so the test compares differences. Nothing pumps the
  // loop after notify, hence the listener must be called within it.
  int before = listener->modelChanges;
  messenger->notify("USER bob ONLINESTATUS ONLINE");
  EXPECT_EQ(listener->modelChanges, before + 1);
  EXPECT_EQ(engine->getSelectedUserStatus(), 2);
  messenger->notify("USER bob ONLINESTATUS OFFLINE");
  EXPECT_EQ(listener->modelChanges, before + 2);
  EXPECT_EQ(engine->getSelectedUserStatus(), 1);
}

TEST_F(EngineTest, DestructionReleasesEveryProcessWideObject) {
  startAttached();
  // Resets early to look at what remains; the reset in TearDown then finds an empty pointer and
  // does nothing.
  engine.reset();
  EXPECT_FALSE(QB_A2AMODEL::exists());
  EXPECT_FALSE(QB_SKYPEMODEL::exists());
  EXPECT_FALSE(QB_SKYPECOM::exists());
  EXPECT_FALSE(QB_EVENTLOG::exists());
}

}  // namespace
