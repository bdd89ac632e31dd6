#include "apiwindow.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "platform/loop.h"
#include "platform/trace.h"
#include "skype/heldnotification.h"

namespace messenger {
namespace {

constexpr int kTraceCut = 300;
constexpr int kSweepMs = 1000;
constexpr std::size_t kReplaceScan = 64;  // waiting entries a new STREAMS list is compared with

unsigned long long hex(platform::WindowHandle h) {
  return static_cast<unsigned long long>(h);
}

}  // namespace

ApiWindow::ApiWindow(std::string name) : name_(std::move(name)) {}

ApiWindow::~ApiWindow() {
  close();
}

int ApiWindow::open(const std::string& desktop, Handlers handlers, std::string* error) {
  close();
  auto bus = std::make_unique<platform::DesktopBus>();
  std::string why;
  if (!bus->open(desktop, &why)) {
    if (error) *error = why;
    return 0;
  }
  bus_ = std::move(bus);
  handlers_ = std::move(handlers);
  discoverMessage_ = bus_->registerWindowMessage("SkypeControlAPIDiscover");
  attachMessage_ = bus_->registerWindowMessage("SkypeControlAPIAttach");
  window_ = bus_->createWindow([this](platform::WindowHandle, std::uint32_t m, std::uint64_t w,
                                      std::int64_t l) { return windowProc(m, w, l); },
                               true);
  platform::trace("%s on %s, window %llx\n", name_.c_str(), bus_->desktopDir().c_str(),
                  hex(window_));
  sweepTimer_ = platform::loop().startTimer(kSweepMs, [this] { sweep(); });
  return 1;
}

void ApiWindow::close() {
  if (sweepTimer_ != 0) platform::loop().stopTimer(sweepTimer_);
  sweepTimer_ = 0;
  outboxes_.clear();
  awaiting_.clear();
  if (!bus_) return;
  if (window_ != 0) bus_->destroyWindow(window_);
  window_ = 0;
  bus_->close();
  bus_.reset();
  gone_.clear();
}

std::intptr_t ApiWindow::windowProc(std::uint32_t message, std::uint64_t wParam,
                                    std::int64_t lParam) {
  if (message == discoverMessage_) {
    // Zero names no window to answer, and the window's own handle is skipped so that it never
    // becomes its own client.
    if (wParam == 0 || wParam == window_) return 0;
    // A window that asks again is alive, so its mark goes before the handler runs; otherwise a
    // sendText from inside discover would still return 0.
    gone_.erase(wParam);
    if (handlers_.discover) handlers_.discover(wParam);
    return 0;
  }
  if (message != platform::WM_COPYDATA) return 0;
  if (!handlers_.accepts || !handlers_.accepts(wParam)) return 0;
  const auto* record = reinterpret_cast<const platform::CopyDataRecord*>(lParam);
  if (handleBeforeAnswer_ && handlers_.commandInPlace) {
    // The view points into the record's own memory, so the handler must finish with it, or copy
    // it, before it returns.
    std::string_view view;
    if (record->data != nullptr)
      view = std::string_view(static_cast<const char*>(record->data), record->byteCount);
    while (!view.empty() && view.back() == '\0') view.remove_suffix(1);
    if (verbose_)
      platform::trace("%s <- %.*s\n", name_.c_str(),
                      static_cast<int>(std::min(view.size(), static_cast<std::size_t>(kTraceCut))),
                      view.data());
    handlers_.commandInPlace(wParam, view);
    return 1;
  }
  std::string text;
  if (record->data != nullptr)
    text.assign(static_cast<const char*>(record->data), record->byteCount);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (handleBeforeAnswer_) {
    if (verbose_) platform::trace("%s <- %.*s\n", name_.c_str(), kTraceCut, text.c_str());
    if (handlers_.command) handlers_.command(wParam, text);
    return 1;
  }
  // Answer the copy-data first; the command's notifications follow from the loop.
  std::weak_ptr<int> token = alive_;
  platform::WindowHandle client = wParam;
  // The text and client are copied into the task because the record belongs to the copy-data being
  // answered. The token is tested first: after destruction even reading bus_ would be invalid.
  platform::loop().post([this, token, client, text = std::move(text)] {
    if (token.expired() || !bus_) return;
    if (verbose_) platform::trace("%s <- %.*s\n", name_.c_str(), kTraceCut, text.c_str());
    if (handlers_.command) handlers_.command(client, text);
  });
  return 1;
}

int ApiWindow::sendText(ClientId client, const std::string& text) {
  if (!bus_ || gone_.count(client)) return 0;
  if (verbose_) platform::trace("%s -> %.*s\n", name_.c_str(), kTraceCut, text.c_str());
  return send(client, Waiting{false, 0, text});
}

int ApiWindow::sendAttach(ClientId client, int status) {
  if (!bus_) return 0;
  // A client detached for not reading may attach again; it starts with nothing waiting.
  int ok = gone_.count(client) ? bus_->postMessage(client, attachMessage_, window_, status, true)
                               : send(client, Waiting{true, status, {}});
  platform::trace("%s: attach status %d to window %llx%s\n", name_.c_str(), status, hex(client),
                  ok == 1 ? "" : " failed");
  return ok == 1 ? 1 : 0;
}

std::size_t ApiWindow::waitingCount(ClientId client) const {
  auto it = outboxes_.find(client);
  return it == outboxes_.end() ? 0 : it->second.entries.size();
}

// 1 when handed over, DesktopBus::kQueueFull when the client's socket has no room, else 0.
int ApiWindow::deliver(ClientId client, const Waiting& waiting) {
  if (waiting.attach)
    return bus_->postMessage(client, attachMessage_, window_, waiting.status, true);
  return bus_->postCopyData(client, window_, 0, waiting.text.c_str(),
                            static_cast<std::uint32_t>(waiting.text.size() + 1), true);
}

int ApiWindow::send(ClientId client, Waiting waiting) {
  auto it = outboxes_.find(client);
  if (it != outboxes_.end() && !it->second.entries.empty()) {
    queue(client, std::move(waiting));
    return gone_.count(client) ? 0 : 1;
  }
  int sent = deliver(client, waiting);
  if (sent == 1) return 1;
  if (sent == platform::DesktopBus::kQueueFull) {
    queue(client, std::move(waiting));
    return gone_.count(client) ? 0 : 1;
  }
  reportGone(client, "gone");
  return 0;
}

// The client has not taken what came before: this waits behind it. A STREAMS list says all of
// its application's streams, so it takes the place of an older one still waiting, unless
// something between them speaks of that application's data.
void ApiWindow::queue(ClientId client, Waiting waiting) {
  Outbox& box = outboxes_[client];
  if (!waiting.attach) {
    std::size_t looked = 0;
    for (auto it = box.entries.rbegin(); it != box.entries.rend() && looked < kReplaceScan;
         ++it, ++looked) {
      if (it->attach) break;
      platform::DesktopBus::Held verdict = skype::heldOrder(waiting.text, it->text);
      if (verdict == platform::DesktopBus::Held::kStop) break;
      if (verdict == platform::DesktopBus::Held::kReplace) {
        box.bytes -= it->text.size();
        box.entries.erase(std::next(it).base());
        break;
      }
    }
  }
  box.bytes += waiting.text.size();
  box.entries.push_back(std::move(waiting));
  if (box.entries.size() > kMaxWaiting || box.bytes > kMaxWaitingBytes) {
    reportGone(client, "does not read: " + std::to_string(box.entries.size()) + " notifications (" +
                           std::to_string(box.bytes) + " bytes) not taken");
    return;
  }
  awaitRoom(client);
}

void ApiWindow::awaitRoom(ClientId client) {
  if (awaiting_.count(client)) return;
  std::weak_ptr<int> token = alive_;
  if (!bus_->watchRoom(client, [this, token, client] {
        if (token.expired()) return;
        awaiting_.erase(client);
        drain(client);
      })) {
    reportGone(client, "gone");
    return;
  }
  awaiting_.insert(client);
}

// The client has room again: what waits goes out, in order, as far as the room goes.
void ApiWindow::drain(ClientId client) {
  auto it = outboxes_.find(client);
  if (!bus_ || it == outboxes_.end()) return;
  Outbox& box = it->second;
  while (!box.entries.empty()) {
    int sent = deliver(client, box.entries.front());
    if (sent == platform::DesktopBus::kQueueFull) {
      awaitRoom(client);
      return;
    }
    if (sent != 1) {
      reportGone(client, "gone");
      return;
    }
    box.bytes -= box.entries.front().text.size();
    box.entries.pop_front();
  }
  outboxes_.erase(it);
}

int ApiWindow::announce(int status) {
  if (!bus_) return 0;
  int ok = bus_->postToAllTopLevel(attachMessage_, window_, status);
  platform::trace("%s: attach status %d to every window%s\n", name_.c_str(), status,
                  ok ? "" : " failed");
  return ok;
}

// The owner detaches from the loop, never inside the emit that found the client gone.
void ApiWindow::reportGone(ClientId client, const std::string& why) {
  outboxes_.erase(client);
  if (!gone_.insert(client).second) return;
  platform::trace("%s: client window %llx %s, detached\n", name_.c_str(), hex(client), why.c_str());
  std::weak_ptr<int> token = alive_;
  platform::loop().post([this, token, client] {
    if (!token.expired() && handlers_.clientGone) handlers_.clientGone(client);
  });
}

// A client that ended takes its applications along at once, as it would when its connection
// to the messenger closed, not only when a notification for it fails.
void ApiWindow::sweep() {
  if (!handlers_.clients) return;
  for (ClientId c : handlers_.clients()) {
    int pid = platform::DesktopBus::ownerPid(c);
    // Signal 0 delivers nothing and only tests for the process. Only ESRCH proves that it ended;
    // EPERM, for example, means it runs under another user. A pid of 0 or less is skipped because
    // kill would take it as a process group.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    reportGone(c, "ended");
  }
}

}  // namespace messenger
