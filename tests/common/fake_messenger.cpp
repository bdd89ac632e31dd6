/*
 * Plays the messenger's side of the attach handshake and text channel through one window
 * procedure. A discovery stores the client's window, which later sends are addressed to, so
 * nothing can reach the client before one has arrived. Scripted replies go through the process's
 * loop, so a test must run that loop to see them.
 */
#include "common/fake_messenger.h"

#include <cstring>

#include "platform/loop.h"

namespace testsupport {

FakeMessenger::FakeMessenger(platform::DesktopBus& bus)
    : bus_(bus),
      attachMessage_(bus.registerWindowMessage("SkypeControlAPIAttach")),
      discoverMessage_(bus.registerWindowMessage("SkypeControlAPIDiscover")) {
  window_ = bus_.createWindow([this](platform::WindowHandle, std::uint32_t m, std::uint64_t wp,
                                     std::int64_t lp) { return procedure(m, wp, lp); },
                              true);
}

FakeMessenger::~FakeMessenger() {
  // Replies still waiting in the loop hold only a weak reference to this, so they do nothing once
  // it is gone.
  alive_.reset();
  bus_.destroyWindow(window_);
}

int FakeMessenger::sendAttach(int status) {
  return bus_.postMessage(client_, attachMessage_, window_, status);
}

std::intptr_t FakeMessenger::notify(const std::string& text) {
  // The added 1 includes the terminating NUL.
  return notifyBytes(text.c_str(), static_cast<std::uint32_t>(text.size() + 1));
}

std::intptr_t FakeMessenger::notifyBytes(const void* data, std::uint32_t byteCount) {
  return bus_.sendCopyData(client_, window_, 0, data, byteCount);
}

std::intptr_t FakeMessenger::procedure(std::uint32_t message, std::uint64_t wParam,
                                       std::int64_t lParam) {
  if (message == discoverMessage_) {
    ++discoveries_;
    client_ = wParam;
    if (attachStatus_ >= 0) sendAttach(attachStatus_);
    return 0;
  }
  if (message != platform::WM_COPYDATA || gone_) return 0;
  const auto* record =
      reinterpret_cast<const platform::CopyDataRecord*>(static_cast<std::intptr_t>(lParam));
  const char* text = static_cast<const char*>(record->data);
  std::size_t length = record->byteCount;
  // Drops one trailing NUL, so "PING" sent with 5 bytes is recorded with 4; text without a NUL is
  // taken whole.
  if (length > 0 && text[length - 1] == '\0') --length;
  std::string command(text, length);
  commands_.push_back(command);
  if (script_) {
    std::weak_ptr<int> alive = alive_;
    for (std::string& reply : script_(command))
      platform::loop().post([this, alive, reply] {
        if (!alive.expired()) notify(reply);
      });
  }
  return 1;
}

}  // namespace testsupport
