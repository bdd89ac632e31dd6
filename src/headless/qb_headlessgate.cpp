#include "headless/qb_headlessgate.h"

#include "engine/qb_gatestatus.h"
#include "platform/loop.h"
#include "platform/trace.h"
#include "support/cpontrapropaty.h"

namespace {
constexpr const char* kOpenMessageName = "PONTRAOPEN";
}

QB_HEADLESSGATE::QB_HEADLESSGATE(CPontraPropaty& settings, CPontraForTcpCom& engine,
                                 Options options, StatusSink status)
    : settings_(settings),
      engine_(engine),
      options_(std::move(options)),
      status_(std::move(status)) {}

bool QB_HEADLESSGATE::clientMode() const {
  return settings_.getAppMode() == 1;
}

bool QB_HEADLESSGATE::autoConnectOn() const {
  return clientMode() && settings_.getAutoConnect() && !settings_.getAutoConnectUser().empty();
}

std::string QB_HEADLESSGATE::selectedName() {
  const QB_CONTACT* contact = engine_.getSelectedUser();
  return contact != nullptr ? contact->name : "";
}

void QB_HEADLESSGATE::notifyAttachStatusChange() {
  int attach = engine_.getAttachStatus();
  if (attach != lastAttachStatus_) {
    std::string line =
        "attach " + std::to_string(attach) + " (" + QB_GATESTATUS::attachStatusText(attach) + ")";
    // Said in words, so that a person watching the journal sees the messenger come and go.
    if (attach == 1) line += ": the messenger attached";
    if (attach == 0) line += ": waiting for the messenger";
    status_(line);
  }
  lastAttachStatus_ = attach;
  platform::trace("notify from SkypeCom status chenge %d\n", attach);
}

void QB_HEADLESSGATE::notifyModelChange() {
  std::string name = selectedName();
  int connectable = engine_.isSelectedUserConnectable();
  if (name != lastSelected_ || connectable != lastConnectable_)
    status_(name.empty()
                ? std::string("no contact selected")
                : "selected " + name + (connectable ? " connectable" : " not connectable"));
  lastSelected_ = name;
  lastConnectable_ = connectable;
}

void QB_HEADLESSGATE::notifyStreamChange() {
  int open = engine_.hasAnyStream();
  if (open == gateOpen_) return;
  gateOpen_ = open;
  const QB_GATEKEEPER& keeper = engine_.gateKeeper();
  if (open) {
    status_("gate open");
  } else if (keeper.isReopening()) {
    status_("gate closed; it opens again once " + keeper.contact() + " is connectable");
  } else {
    status_("gate closed");
  }
  if (!open) {
    connectRequested_ = false;
    return;
  }
  // As the main window announces it to other programs.
  if (clientMode()) {
    platform::DesktopBus& bus = platform::DesktopBus::instance();
    int result = bus.postToAllTopLevel(bus.registerWindowMessage(kOpenMessageName), 2, 0);
    platform::trace("●<-broadcastMessage() to WindowOf ret=%d\n", result);
  }
}

void QB_HEADLESSGATE::tick() {
  // Until the status is 1 both clocks below stand still as well.
  if (engine_.getAttachStatus() != 1) return;
  // Asked for again on each attached tick; automaticConnection runs later, so its user is selected
  // last when both are set.
  if (!options_.selectUser.empty()) engine_.selectUserByName(options_.selectUser.c_str());
  if (!clientMode()) return;
  automaticConnection();
  openWhenConnectable();
}

// The client panel's rule: the first attempt on the first connectable tick, then one after
// every 600 connectable ticks.
void QB_HEADLESSGATE::automaticConnection() {
  if (!autoConnectOn()) return;
  std::string user = settings_.getAutoConnectUser();
  engine_.selectUserByName(user.c_str());
  if (!engine_.isSelectedUserConnectable()) return;
  if (autoConnectCountdown_ == 0) {
    autoConnectCountdown_ = kAutoConnectTicks;
    connect("automatic");
  } else {
    // If tick 1 connects and sets 600, ticks 2 to 601 count down to 0 and tick 602 connects again,
    // provided the contact stays connectable; other ticks do not count.
    --autoConnectCountdown_;
  }
}

void QB_HEADLESSGATE::openWhenConnectable() {
  if (!options_.openWhenConnectable) return;
  // Without a request the counter is not advanced. After one, ticks 1 to 99 return here and tick
  // 100 goes on.
  if (connectRequested_ && ++ticksSinceRequest_ < kRetryTicks) return;
  if (engine_.hasAnyStream() || !engine_.isSelectedUserConnectable()) return;
  connect("when connectable");
}

void QB_HEADLESSGATE::connect(const char* why) {
  status_("connect " + selectedName() + " (" + why + ")");
  connectRequested_ = true;
  ticksSinceRequest_ = 0;
  engine_.openGate();
}

// The panels' openGate: it has no mode test, so a server-mode gateway opens on request too.
void QB_HEADLESSGATE::openGate() {
  if (engine_.isSelectedUserConnectable()) {
    connect("requested");
    return;
  }
  std::string refusal = QB_GATESTATUS(engine_, settings_).openRefusal();
  status_("open refused: " + (refusal.empty() ? "contact not connectable" : refusal));
}

void QB_HEADLESSGATE::selectNext() {
  // Wider than autoConnectOn: the setting alone refuses, even when no automatic user is named.
  if (clientMode() && settings_.getAutoConnect()) {
    status_("select refused: automatic connection is on");
    return;
  }
  if (engine_.hasAnyStream()) {
    status_("select refused: gate open");
    return;
  }
  engine_.selectNextUser();
}

std::intptr_t QB_HEADLESSGATE::windowProc(std::uint32_t message, std::uint64_t wParam,
                                          std::int64_t lParam) {
  switch (message) {
    case kQuitMessage:
      status_("quit requested");
      platform::loop().quit(0);
      return 1;
    case kOpenMessage:
      openGate();
      return 1;
    case kCloseMessage:
      status_("close requested");
      engine_.closeGate();
      return 1;
    case kSelectMessage:
      selectNext();
      return 1;
    default:
      return QB_GATESTATUS(engine_, settings_).answerQuery(window_, message, wParam);
  }
}
