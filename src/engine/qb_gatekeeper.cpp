#include "engine/qb_gatekeeper.h"

#include <algorithm>
#include <cstring>

#include "engine/cpontrafortcpcom.h"
#include "platform/trace.h"
#include "support/qb_eventlog.h"

QB_GATEKEEPER::QB_GATEKEEPER(CPontraForTcpCom& engine) : engine_(engine) {}

void QB_GATEKEEPER::opened(const std::string& contact) {
  if (contact.empty()) return;
  // Asked again while kept (the automatic connection repeats itself): the kept gate stays.
  if (state_ != kIdle && contact == contact_) return;
  contact_ = contact;
  state_ = engine_.hasAnyStream() == 1 ? kOpen : kOpening;
  ticks_ = 0;
  retryTicks_ = kFirstRetryTicks;
  attempted_ = false;
}

void QB_GATEKEEPER::forget() {
  if (state_ == kIdle) return;
  platform::trace("QB_GATEKEEPER: the gate to %s is no longer kept open\n", contact_.c_str());
  state_ = kIdle;
  contact_.clear();
}

void QB_GATEKEEPER::streamChange(int open) {
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance();
  switch (state_) {
    case kIdle:
      return;
    case kOpening:
      if (open == 1) state_ = kOpen;
      return;
    case kOpen:
      if (open == 1) return;
      state_ = kShut;
      ticks_ = 0;
      retryTicks_ = kFirstRetryTicks;
      attempted_ = false;
      log->writeLogFormat(QB_EVENTLOG::kEvent,
                          "%sへのGATEが閉じました。接続可能になりしだい開き直します",
                          contact_.c_str());
      return;
    case kShut:
      if (open != 1) return;
      state_ = kOpen;
      log->writeLogFormat(QB_EVENTLOG::kEvent, "%sへのGATEを開き直しました", contact_.c_str());
      return;
  }
}

int QB_GATEKEEPER::contactReady() {
  if (engine_.getAttachStatus() != 1) return 0;
  const QB_CONTACT* selected = engine_.getSelectedUser();
  if (selected == nullptr || contact_ != selected->name) {
    // After the messenger came back the selection starts at the first contact again.
    engine_.selectUserByName(contact_.c_str());
    selected = engine_.getSelectedUser();
    if (selected == nullptr || contact_ != selected->name) return 0;
  }
  // The connectable list lags a presence change by up to one query: offline wins.
  return engine_.getSelectedUserStatus() == 2 && engine_.isSelectedUserConnectable() ? 1 : 0;
}

void QB_GATEKEEPER::attempt() {
  if (attempted_) retryTicks_ = std::min(retryTicks_ * 2, kLongestRetryTicks);
  attempted_ = true;
  ticks_ = 0;
  QB_EVENTLOG::getInstance()->writeLogFormat(QB_EVENTLOG::kEvent, "%sへのGATEを開き直します(自動)",
                                             contact_.c_str());
  engine_.connectSelectedUser();
}

void QB_GATEKEEPER::tick() {
  switch (state_) {
    case kIdle:
    case kOpen:
      return;
    case kOpening:
      if (++ticks_ >= kFirstOpenTicks) {
        platform::trace("QB_GATEKEEPER: the gate to %s did not open; not kept\n", contact_.c_str());
        state_ = kIdle;
        contact_.clear();
      }
      return;
    case kShut:
      if (attempted_ && ++ticks_ < retryTicks_) return;
      if (contactReady() == 1) attempt();
      return;
  }
}
