/*
 * Keeps the link to the messenger through window messages carried by the desktop bus. start()
 * makes a window and broadcasts a discovery message, which a timer repeats until an attach message
 * brings the messenger's window into skypeWindow_. From then on copyData() accepts that window's
 * texts and dispatch() hands them to the registered users, while postCommand() and sendCommand()
 * carry commands the other way. A failed sendCommand() clears skypeWindow_, and the discovery
 * broadcasts resume.
 */
#include "skype/qb_skypecom.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/loop.h"
#include "platform/trace.h"
#include "skype/heldnotification.h"
#include "skype/qb_window.h"
#include "support/qb_eventlog.h"

namespace {

// Made by the first getInstance(), and anew after releaseInstance(); exists() asks without making
// one.
QB_SKYPECOM* gInstance = nullptr;

// Caps only the copy made for a trace line; the users and the bus get the full text.
constexpr std::size_t kTraceBytes = 512;

unsigned long long handleText(std::uint64_t window) {
  return static_cast<unsigned long long>(window);
}

}  // namespace

QB_SKYPECOM* QB_SKYPECOM::getInstance() {
  if (gInstance == nullptr) gInstance = new QB_SKYPECOM();
  return gInstance;
}

void QB_SKYPECOM::releaseInstance() {
  delete gInstance;
  gInstance = nullptr;
}

bool QB_SKYPECOM::exists() {
  return gInstance != nullptr;
}

QB_SKYPECOM::QB_SKYPECOM() {
  std::memcpy(nameTag_, "QB_SKYPECOM", sizeof "QB_SKYPECOM");
  std::memset(receiveTrace_, 0, sizeof(receiveTrace_));
  std::memset(sendTrace_, 0, sizeof(sendTrace_));
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  attachMessage_ = bus.registerWindowMessage("SkypeControlAPIAttach");
  platform::trace("RegisterWindowMessage(Get SkypeControlAPIAttach Message):message=%x\n",
                  attachMessage_);
  discoverMessage_ = bus.registerWindowMessage("SkypeControlAPIDiscover");
  platform::trace("RegisterWindowMessage(Get SkypeControlAPIDiscover):message=%x\n",
                  discoverMessage_);
}

QB_SKYPECOM::~QB_SKYPECOM() {
  // timerStarted_ stays true after the stop, so a message that arrives while the window is torn
  // down cannot start the timer again.
  if (timerStarted_ && platform::hasLoop()) platform::loop().stopTimer(timerId_);
  window_.reset();
  users_.clear();
}

void QB_SKYPECOM::addUser(QB_SKYPECOMUSER* user) {
  users_.push_back(user);
}

void QB_SKYPECOM::forgetUser(QB_SKYPECOMUSER* user) {
  // The slot is emptied, not erased: tellUsers() or route() may be walking the list by index, and
  // an erase would shift the next user past them.
  std::replace(users_.begin(), users_.end(), user, static_cast<QB_SKYPECOMUSER*>(nullptr));
}

void QB_SKYPECOM::start(platform::WindowHandle mainWindow) {
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  if (!bus.isOpen()) {
    std::string error;
    // A bus that does not open is only traced; the window and the timer are still set up.
    if (!bus.open("", &error))
      platform::trace("QB_SKYPECOM::start() no desktop bus: %s\n", error.c_str());
  }
  // While a command waits for its answer, a flood of stream lists keeps only the newest.
  bus.setHoldRule(skype::heldOrder);
  parentWindow_ = mainWindow;
  window_ = std::make_unique<QB_WINDOW>(
      mainWindow, "SKYPEWINDOW", nullptr,
      [this](platform::WindowHandle w, std::uint32_t m, std::uint64_t wp, std::int64_t lp) {
        return skypeWndProc(w, m, wp, lp);
      });
  window_->setInstance(nullptr);
  window_->registerClass();
  ownWindow_ = window_->create();
  // Creating a window hands it its first message; that is when the discovery timer starts.
  if (ownWindow_ != 0) startDiscoveryTimer();
  platform::trace("Message to skype(0):skypeControlAPIDiscover\n");
  // The first broadcast goes out at once instead of after a full timer period.
  broadcastMessage();
}

void QB_SKYPECOM::startDiscoveryTimer() {
  // Called from start() and on every message, but the flag lets only one timer start. Without a
  // loop the flag stays clear, so a later message can still start it.
  if (timerStarted_ || !platform::hasLoop()) return;
  timerStarted_ = true;
  platform::WindowHandle window = ownWindow_;
  timerId_ = platform::loop().startTimer(
      kDiscoveryPeriodMs, [this, window] { skypeWndProc(window, platform::WM_TIMER, 1, 0); });
}

void QB_SKYPECOM::broadcastMessage() {
  // The timer keeps ticking while attached, and this test makes those ticks do nothing. Once
  // sendCommand() has cleared the handle, the next tick broadcasts again.
  if (skypeWindow_ != 0) return;
  int ret = platform::DesktopBus::instance().postToAllTopLevel(discoverMessage_, ownWindow_, 0);
  platform::trace("●<-broadcastMessage() to skype ret=%d\n", ret);
}

std::intptr_t QB_SKYPECOM::skypeWndProc(platform::WindowHandle window, std::uint32_t message,
                                        std::uint64_t wParam, std::int64_t lParam) {
  startDiscoveryTimer();
  switch (message) {
    case platform::WM_DESTROY:
      platform::trace("QB_SKYPECOM::skypeWndProc() WM_DESTROY MESSAGE\n");
      if (platform::hasLoop()) platform::loop().quit(0);
      return 0;
    case platform::WM_COPYDATA:
      return copyData(wParam, lParam);
    case platform::WM_TIMER:
      broadcastMessage();
      return 0;
    default:
      // The attach number is registered at run time, so it cannot be a case label.
      if (message == attachMessage_) return attach(wParam, lParam);
      return 0;  // what the default procedure would answer
  }
}

void QB_SKYPECOM::tellUsers(int status) {
  // Indexed, with the count read again each step: a user may be added meanwhile.
  for (std::size_t i = 0; i < users_.size(); ++i)
    if (users_[i] != nullptr) users_[i]->notifyConnectStatsuChange(status);
}

void QB_SKYPECOM::route(void (QB_SKYPECOMUSER::*operation)(const char*), const char* text) {
  for (std::size_t i = 0; i < users_.size(); ++i)
    if (users_[i] != nullptr) (users_[i]->*operation)(text);
}

// Only lParam 0 stores the messenger's window; the other values touch the status alone.
int QB_SKYPECOM::attach(std::uint64_t wParam, std::int64_t lParam) {
  switch (lParam) {
    case 0:
      platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTACH_SUCCESS, SkypeHandle=%llx\n",
                      handleText(wParam));
      attachStatus_ = kAttached;
      skypeWindow_ = wParam;
      break;
    case 1:
      // A pending notice does not lower a link that is already attached.
      if (attachStatus_ != kAttached) attachStatus_ = kPendingAuthorization;
      platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION\n");
      break;
    case 2:
      platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTACH_REFUSE\n");
      attachStatus_ = kRefused;
      break;
    case 3:
      platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTCH_NOT_AVAILABLE\n");
      attachStatus_ = kNotAvailable;
      break;
    case 0x8001:
      attachStatus_ = kApiAvailable;
      platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTCH_API_AVAILABLE\n");
      break;
    default:
      break;
  }
  // Users are told after each attach message, even one that left the status as it was, such as an
  // unknown lParam.
  tellUsers(attachStatus_);
  platform::trace("**MSG OWARI\n");
  return 1;
}

// Answers 0 when the text is not taken: nothing attached, another sender's window, or no record.
// An empty record from the messenger still answers 1.
std::intptr_t QB_SKYPECOM::copyData(std::uint64_t wParam, std::int64_t lParam) {
  // The bus has checked with the kernel that wParam is the sending process's own window.
  if (skypeWindow_ == 0 || wParam != skypeWindow_ || lParam == 0) return 0;
  const auto* record =
      reinterpret_cast<const platform::CopyDataRecord*>(static_cast<std::intptr_t>(lParam));
  std::memset(receiveTrace_, 0, sizeof(receiveTrace_));
  std::size_t shown = std::min<std::size_t>(record->byteCount, kTraceBytes);
  if (shown > 0 && record->data != nullptr) std::memcpy(receiveTrace_, record->data, shown);
  platform::trace("->(%u): %.*s\n", static_cast<unsigned>(record->number),
                  static_cast<int>(record->byteCount), receiveTrace_);
  if (record->byteCount != 0 && record->data != nullptr) {
    const auto* bytes = static_cast<const char*>(record->data);
    // A text with its NUL is passed on in place, without a copy.
    if (bytes[record->byteCount - 1] == '\0') {
      dispatch(bytes, static_cast<int>(record->byteCount));
    } else {
      // A text that lacks its NUL must not be read past its end.
      std::string text(bytes, record->byteCount);
      // The copy ends with this block, so a user that needs the text later must keep its own.
      dispatch(text.c_str(), static_cast<int>(record->byteCount));
    }
  }
  return 1;
}

void QB_SKYPECOM::dispatch(const char* data, int byteCount) {
  if (byteCount <= 0) return;
  // Stream data makes texts long: only the short ones that are cut need their length.
  auto from = [&](std::size_t offset) { return data + strnlen(data, offset); };
  auto is = [&](const char* keyword) {
    return std::strncmp(data, keyword, std::strlen(keyword)) == 0;
  };
  // These are prefix tests, so their order matters: USERSTATUS comes before USERS and USERS before
  // USER, because each shorter word also matches the longer ones. This first group passes the
  // whole text on, keyword included.
  if (is("CREATE") || is("DELETE") || is("ALTER") || is("APPLICATION")) {
    route(&QB_SKYPECOMUSER::notifyA2Adata, data);
  } else if (is("CONNSTATUS")) {
  } else if (is("CURRENTUSERHANDLE")) {
    // The offset is the keyword's 17 letters and a space: "CURRENTUSERHANDLE bob" gives "bob".
    // With nothing after the keyword, from() stops at the NUL and gives an empty text.
    route(&QB_SKYPECOMUSER::notifyCurrentUser, from(18));
  } else if (is("USERSTATUS")) {
    route(&QB_SKYPECOMUSER::notifyCurrentUserOnlineStatus, from(11));
  } else if (is("USERS")) {
    route(&QB_SKYPECOMUSER::notifyUsers, from(6));
  } else if (is("USER")) {
    route(&QB_SKYPECOMUSER::notifyUser, from(5));
  } else if (is("CALL")) {
  } else {
    // CONNSTATUS and CALL have empty branches above, which keeps them out of this trace.
    platform::trace("未サポートの書式\n");
  }
}

void QB_SKYPECOM::traceSent(const char* text, std::uint32_t byteCount) {
  std::memset(sendTrace_, 0, sizeof(sendTrace_));
  std::memcpy(sendTrace_, text, std::min<std::size_t>(byteCount, kTraceBytes));
  platform::trace("<-(%u): %.*s\n", 0u, static_cast<int>(byteCount), sendTrace_);
}

// Tries to queue the command on the bus, and falls back to sendCommand() when not attached or when
// the post is not taken. The fallback also does the disconnect handling.
int QB_SKYPECOM::postCommand(const char* text) {
  if (text == nullptr) text = "";
  if (skypeWindow_ == 0) return sendCommand(text);
  // The count includes the NUL, so "PING" travels as 5 bytes.
  std::uint32_t byteCount = static_cast<std::uint32_t>(std::strlen(text) + 1);
  int posted = platform::DesktopBus::instance().postCopyData(skypeWindow_, ownWindow_, 0, text,
                                                             byteCount, true);
  if (posted == 1) {
    // Traced only once posted; on the other path sendCommand() traces the text itself, so it shows
    // once.
    traceSent(text, byteCount);
    return 1;
  }
  // A full queue, or a messenger that is gone: the ordinary command says which.
  return sendCommand(text);
}

// Returns the messenger's nonzero answer. An answer of 0 and having no window to send to both
// count as a lost link, which resets the state, writes the event log and tells the users.
int QB_SKYPECOM::sendCommand(const char* text) {
  if (text == nullptr) text = "";
  std::uint32_t byteCount = static_cast<std::uint32_t>(std::strlen(text) + 1);
  traceSent(text, byteCount);
  std::intptr_t result = 0;
  if (skypeWindow_ != 0)
    result = platform::DesktopBus::instance().sendCopyData(skypeWindow_, ownWindow_, 0, text,
                                                           byteCount, kCommandTimeoutMs);
  if (result != 0) {
    int ret = static_cast<int>(result);
    // Narrowing to int can turn a nonzero answer into 0, which callers would read as failure:
    // 0x100000000 becomes 0, so 1 is returned.
    return ret != 0 ? ret : 1;
  }
  platform::trace("Message to skype failure!!! ret=%d\n", 0);
  platform::trace("★SKYCOMSTATUS CHANGE SKYPECONTROLAPI_NO_ATTACH\n");
  // The state is cleared before the users are told, so a user that reacts by sending does not
  // reach the old window.
  skypeWindow_ = 0;
  attachStatus_ = kNotAttached;
  QB_EVENTLOG::getInstance()->writeLog(QB_EVENTLOG::kEvent,
                                       "SkypeDriverへの通知に失敗しました。Skypeは未接続");
  tellUsers(kNotAttached);
  return 0;
}
