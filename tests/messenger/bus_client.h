#pragma once
// Test ground shared by the messengers' tests: a bare desktop-API client that attaches to a
// messenger over the desktop bus, as the gateway's link would, and records what it hears.

#include <functional>
#include <string>
#include <vector>

#include "platform/desktopbus.h"
#include "platform/loop.h"

namespace messenger_test {

// A client window on its own bus, as the gateway's link would use it.
class BusClient {
 public:
  // Opens on desktop; waits pump loop, which must be platform::loop().
  BusClient(const std::string& desktop, platform::ManualLoop& loop);
  ~BusClient();
  bool isOpen() const { return bus_.isOpen(); }
  // Broadcasts the discovery and waits up to timeoutMs for an attach message with that status.
  bool attach(int expectStatus = 0, int timeoutMs = 10000);
  std::intptr_t send(const std::string& text, platform::WindowHandle from = 0);
  // Waits until a notification equal to text arrives; true when it did.
  bool waitText(const std::string& text, int timeoutMs = 10000);
  bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000);
  void close();

  platform::DesktopBus& bus() { return bus_; }
  platform::WindowHandle window() const { return window_; }
  platform::WindowHandle messenger() const { return messenger_; }
  std::vector<std::string> texts;
  std::vector<int> attachStatuses;

 private:
  platform::ManualLoop& loop_;
  platform::DesktopBus bus_;
  platform::WindowHandle window_ = 0;
  platform::WindowHandle messenger_ = 0;
  std::uint32_t attachMessage_ = 0;
  std::uint32_t discoverMessage_ = 0;
};

}  // namespace messenger_test
