#pragma once
// A scripted messenger for unit tests of the messenger link and the layers above it.
//
// It owns a top-level window on a bus of this process (DesktopBus::instance() unless told
// otherwise) and speaks the attach handshake and the copy-data text channel:
// - a "SkypeControlAPIDiscover" broadcast (wParam = the client's window) is answered by posting
//   "SkypeControlAPIAttach" to that window with wParam = the messenger's window and lParam = the
//   attach status (0 success, 1 pending, 2 refused, 3 not available; -1: stay silent);
// - every command (copy-data text) is recorded and answered 1, or 0 while setGone(true);
// - a script, if set, maps each command to notification texts, sent to the client from the loop
//   once the command has returned (as the real messenger answers after the send);
// - notify() sends one notification at once, with wParam = the messenger's window.
// Typical use, with a ManualLoop installed and the bus opened on a temporary desktop:
//   FakeMessenger skype;
//   skype.setScript([](const std::string& c) { return c == "SEARCH FRIENDS" ? ... : {}; });
//   QB_SKYPECOM::getInstance()->start(mainWindow);  loop.pump();   // attached
//   EXPECT_EQ("SEARCH FRIENDS", skype.commands()[0]);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktopbus.h"

namespace testsupport {

class FakeMessenger {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& command)>;

  explicit FakeMessenger(platform::DesktopBus& bus = platform::DesktopBus::instance());
  ~FakeMessenger();
  FakeMessenger(const FakeMessenger&) = delete;
  FakeMessenger& operator=(const FakeMessenger&) = delete;

  // The lParam of the answer to the next discoveries; -1 answers nothing. Default 0.
  void setAttachStatus(int status) { attachStatus_ = status; }
  // While gone, copy-data is answered 0 and not recorded.
  void setGone(bool gone) { gone_ = gone; }
  void setScript(Script script) { script_ = std::move(script); }

  // Posts the attach message with this status to the client now (e.g. success after pending).
  int sendAttach(int status);
  // Sends a notification text (with its NUL) to the client now; the client's result.
  std::intptr_t notify(const std::string& text);
  // Sends exactly these bytes (byteCount may be 0); the client's result.
  std::intptr_t notifyBytes(const void* data, std::uint32_t byteCount);

  const std::vector<std::string>& commands() const { return commands_; }
  void clearCommands() { commands_.clear(); }
  int discoveries() const { return discoveries_; }
  platform::WindowHandle window() const { return window_; }
  platform::WindowHandle client() const { return client_; }  // sender of the last discovery
  std::uint32_t attachMessage() const { return attachMessage_; }
  std::uint32_t discoverMessage() const { return discoverMessage_; }

 private:
  std::intptr_t procedure(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

  platform::DesktopBus& bus_;
  std::uint32_t attachMessage_;
  std::uint32_t discoverMessage_;
  platform::WindowHandle window_ = 0;
  platform::WindowHandle client_ = 0;
  int attachStatus_ = 0;
  bool gone_ = false;
  int discoveries_ = 0;
  Script script_;
  std::vector<std::string> commands_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace testsupport
