#pragma once
// Ground for manager tests: a temporary work folder, the settings object, and the event log
// switched on with a listener that keeps each line without its time stamp and level.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/cpropaty.h"
#include "support/qb_eventlog.h"
#include "support/tempcwd.h"
#include "tcp_fixture.h"

namespace tcptest {

class EventRecorder : public QB_EVENTLOGLISTENER {
 public:
  void notifyEventLog(const char* line) override {
    std::string text(line);
    std::size_t at = text.find(":EV:");
    lines.push_back(at == std::string::npos ? text : text.substr(at + 4));
  }
  std::vector<std::string> lines;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_unique<CPropaty>();
    QB_EVENTLOG* log =
        QB_EVENTLOG::getInstance(cwd.dir().c_str(), cwd.path("PontraForTcp.ini").c_str());
    log->setEnabled(1);
    log->addListener(&events);
  }
  void TearDown() override { QB_EVENTLOG::releaseInstance(); }

  void mode(int appMode) { settings->setAppMode(appMode); }

  TempCwd cwd;
  std::unique_ptr<CPropaty> settings;
  EventRecorder events;
  TraceLog trace;
};

}  // namespace tcptest
