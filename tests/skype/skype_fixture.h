#pragma once
// The messenger link on a temporary desktop with a manual loop and a fake messenger.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/bus_fixture.h"
#include "common/fake_messenger.h"
#include "platform/desktopbus.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypecomuser.h"
#include "skype/qb_skypemodel.h"

// Writes "<name>:<operation>:<argument>" into a journal shared by several users, so that the
// order in which users are told shows.
class JournalUser : public QB_SKYPECOMUSER {
 public:
  JournalUser(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  void notifyConnectStatsuChange(int status) override { note("status", std::to_string(status)); }
  void notifyCurrentUser(const char* t) override { note("currentUser", t); }
  void notifyCurrentUserOnlineStatus(const char* t) override { note("onlineStatus", t); }
  void notifyUsers(const char* t) override { note("users", t); }
  void notifyUser(const char* t) override { note("user", t); }
  void notifyA2Adata(const char* t) override { note("a2a", t); }

 private:
  void note(const char* what, const std::string& arg) {
    journal_->push_back(name_ + ":" + what + ":" + arg);
  }
  std::string name_;
  std::vector<std::string>* journal_;
};

class SkypeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(desktop.dir().empty());
    std::string error;
    ASSERT_EQ(1, platform::DesktopBus::instance().open(desktop.dir(), &error)) << error;
    messenger = std::make_unique<testsupport::FakeMessenger>();
  }
  void TearDown() override {
    QB_SKYPEMODEL::releaseInstance();
    QB_SKYPECOM::releaseInstance();
    messenger.reset();
    platform::DesktopBus::instance().close();
  }
  QB_SKYPECOM* link() { return QB_SKYPECOM::getInstance(); }
  // Starts the link and lets the handshake run.
  void startLink() {
    link()->start(0);
    scope.loop.pump(0);
  }

  testsupport::ManualLoopScope scope;
  testsupport::TempDesktop desktop;
  std::unique_ptr<testsupport::FakeMessenger> messenger;
  std::vector<std::string> journal;
};
