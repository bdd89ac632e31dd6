/*
 * Implements a small messenger client on its own bus. Its window procedure records attach statuses
 * and texts; a status of 0 also stores the sender's handle, which becomes the target of send() and
 * the only sender whose texts are accepted. The waits pump the loop, and the procedure runs inside
 * them.
 */
#include "messenger/bus_client.h"

#include <algorithm>

#include "common/bus_fixture.h"

namespace messenger_test {

BusClient::BusClient(const std::string& desktop, platform::ManualLoop& loop) : loop_(loop) {
  // After a failed open there is no window; isOpen() tells the caller.
  if (!bus_.open(desktop)) return;
  attachMessage_ = bus_.registerWindowMessage("SkypeControlAPIAttach");
  discoverMessage_ = bus_.registerWindowMessage("SkypeControlAPIDiscover");
  window_ = bus_.createWindow(
      [this](platform::WindowHandle, std::uint32_t m, std::uint64_t w,
             std::int64_t l) -> std::intptr_t {
        if (m == attachMessage_) {
          attachStatuses.push_back(static_cast<int>(l));
          if (l == 0) messenger_ = w;
          return 1;
        }
        if (m != platform::WM_COPYDATA || w != messenger_ || messenger_ == 0) return 0;
        const auto* r = reinterpret_cast<const platform::CopyDataRecord*>(l);
        std::string text;
        if (r->data != nullptr) text.assign(static_cast<const char*>(r->data), r->byteCount);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        texts.push_back(text);
        return 1;
      },
      false);
}

BusClient::~BusClient() {
  close();
}

void BusClient::close() {
  // Zeroing window_ keeps the destructor from destroying it again after an explicit close().
  if (window_ != 0) bus_.destroyWindow(window_);
  window_ = 0;
  bus_.close();
}

bool BusClient::attach(int expectStatus, int timeoutMs) {
  // Only statuses that arrive after this call count, so an earlier attach cannot satisfy the wait.
  std::size_t seen = attachStatuses.size();
  bus_.postToAllTopLevel(discoverMessage_, window_, 0);
  return waitFor(
      [&] {
        return std::find(attachStatuses.begin() + seen, attachStatuses.end(), expectStatus) !=
               attachStatuses.end();
      },
      timeoutMs);
}

std::intptr_t BusClient::send(const std::string& text, platform::WindowHandle from) {
  // The size includes the terminating zero.
  return bus_.sendCopyData(messenger_, from ? from : window_, 0, text.c_str(),
                           static_cast<std::uint32_t>(text.size() + 1), 3000);
}

bool BusClient::waitText(const std::string& text, int timeoutMs) {
  return waitFor([&] { return std::find(texts.begin(), texts.end(), text) != texts.end(); },
                 timeoutMs);
}

bool BusClient::waitFor(const std::function<bool()>& done, int timeoutMs) {
  return testsupport::pumpUntil(loop_, done, timeoutMs);
}

}  // namespace messenger_test
