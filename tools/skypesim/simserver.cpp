#include "simserver.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "platform/loop.h"
#include "platform/trace.h"
#include "simcontrol.h"

namespace skypesim {
namespace {

constexpr int kTraceCut = 300;
constexpr int kSweepMs = 1000;

unsigned long long hex(platform::WindowHandle h) {
  return static_cast<unsigned long long>(h);
}

}  // namespace

SimServer::SimServer(SimCore& core, bool verbose) : core_(core), verbose_(verbose) {
  using namespace std::chrono;
  startMs_ = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

SimServer::~SimServer() {
  close();
}

std::int64_t SimServer::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() - startMs_;
}

int SimServer::open(const std::string& controlPath, std::string* error) {
  close();
  desks_.resize(core_.userCount());
  for (int u = 0; u < core_.userCount(); ++u) {
    Desk& d = desks_[u];
    d.bus = std::make_unique<platform::DesktopBus>();
    std::string why;
    if (!d.bus->open(core_.desktop(u), &why)) {
      if (error) *error = "user " + core_.handle(u) + ": " + why;
      close();
      return 0;
    }
    d.discoverMessage = d.bus->registerWindowMessage("SkypeControlAPIDiscover");
    d.attachMessage = d.bus->registerWindowMessage("SkypeControlAPIAttach");
    d.window =
        d.bus->createWindow([this, u](platform::WindowHandle, std::uint32_t m, std::uint64_t w,
                                      std::int64_t l) { return windowProc(u, m, w, l); },
                            true);
    platform::trace("skypesim: %s on %s, window %llx\n", core_.handle(u).c_str(),
                    core_.desktop(u).c_str(), hex(d.window));
  }
  sweepTimer_ = platform::loop().startTimer(kSweepMs, [this] { sweepClients(); });
  if (!controlPath.empty() &&
      !control_.open(
          controlPath, [this](const std::string& line) { return control(line); }, error)) {
    close();
    return 0;
  }
  return 1;
}

void SimServer::close() {
  control_.close();
  if (timer_ != 0) platform::loop().stopTimer(timer_);
  timer_ = 0;
  if (sweepTimer_ != 0) platform::loop().stopTimer(sweepTimer_);
  sweepTimer_ = 0;
  for (Desk& d : desks_) {
    if (!d.bus) continue;
    if (d.window != 0) d.bus->destroyWindow(d.window);
    d.bus->close();
  }
  desks_.clear();
}

std::string SimServer::control(const std::string& line) {
  core_.advanceTo(nowMs());
  std::string reply = runControl(core_, line, &stop_);
  flush();
  reschedule();
  if (verbose_)
    platform::trace("skypesim: control '%s': %.*s", line.c_str(), kTraceCut, reply.c_str());
  if (stop_) platform::loop().quit(0);
  return reply;
}

std::intptr_t SimServer::windowProc(int user, std::uint32_t message, std::uint64_t wParam,
                                    std::int64_t lParam) {
  Desk& d = desks_[user];
  if (message == d.discoverMessage) {
    if (wParam == 0 || wParam == d.window) return 0;
    core_.advanceTo(nowMs());
    core_.discover(user, wParam);
    flush();
    reschedule();
    return 0;
  }
  if (message != platform::WM_COPYDATA) return 0;
  // A cut link answers nothing, so the client's send reports failure.
  if (core_.isCut(user) || !core_.isAttached(user, wParam)) return 0;
  const auto* record = reinterpret_cast<const platform::CopyDataRecord*>(lParam);
  std::string text;
  if (record->data != nullptr)
    text.assign(static_cast<const char*>(record->data), record->byteCount);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Answer the copy-data first; the command's notifications follow from the loop.
  std::weak_ptr<int> token = alive_;
  platform::WindowHandle client = wParam;
  platform::loop().post([this, token, user, client, text] {
    if (!token.expired()) onCommand(user, client, text);
  });
  return 1;
}

void SimServer::onCommand(int user, platform::WindowHandle client, const std::string& text) {
  if (desks_.empty()) return;
  if (verbose_)
    platform::trace("skypesim: %s <- %.*s\n", core_.handle(user).c_str(), kTraceCut, text.c_str());
  core_.advanceTo(nowMs());
  core_.command(user, client, text);
  flush();
  reschedule();
}

void SimServer::flush() {
  while (core_.hasOutgoing() && !desks_.empty()) {
    for (const Outgoing& o : core_.takeOutgoing()) {
      Desk& d = desks_[o.user];
      const char* who = core_.handle(o.user).c_str();
      if (o.kind == Outgoing::Kind::kAttach) {
        int ok = o.client == kEveryWindow
                     ? d.bus->postToAllTopLevel(d.attachMessage, d.window, o.status)
                     : d.bus->postMessage(o.client, d.attachMessage, d.window, o.status);
        platform::trace("skypesim: %s: attach status %d to window %llx%s\n", who, o.status,
                        hex(o.client), ok ? "" : " failed");
        continue;
      }
      if (core_.isCut(o.user) || !core_.isAttached(o.user, o.client)) continue;
      if (verbose_) platform::trace("skypesim: %s -> %.*s\n", who, kTraceCut, o.text.c_str());
      int ok = d.bus->postCopyData(o.client, d.window, 0, o.text.c_str(),
                                   static_cast<std::uint32_t>(o.text.size() + 1));
      if (!ok) {
        platform::trace("skypesim: %s: client window %llx gone, detached\n", who, hex(o.client));
        core_.detach(o.user, o.client);
      }
    }
  }
}

// A client that ended takes its applications along at once, as it would when its connection
// to the messenger closed, not only when a notification for it fails.
void SimServer::sweepClients() {
  for (int u = 0; u < core_.userCount(); ++u) {
    std::vector<ClientId> clients = core_.clients(u);
    for (ClientId c : clients) {
      int pid = platform::DesktopBus::ownerPid(c);
      if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      platform::trace("skypesim: %s: client window %llx ended, detached\n", core_.handle(u).c_str(),
                      hex(c));
      core_.detach(u, c);
    }
  }
  flush();
  reschedule();
}

void SimServer::tick() {
  platform::loop().stopTimer(timer_);  // one shot: the next due time decides again
  timer_ = 0;
  core_.advanceTo(nowMs());
  flush();
  reschedule();
}

void SimServer::reschedule() {
  std::int64_t next = core_.nextDueMs();
  if (next == std::numeric_limits<std::int64_t>::max()) {
    if (timer_ != 0) platform::loop().stopTimer(timer_);
    timer_ = 0;
    return;
  }
  if (timer_ != 0 && timerDue_ == next) return;
  if (timer_ != 0) platform::loop().stopTimer(timer_);
  std::int64_t wait = std::max<std::int64_t>(1, next - nowMs());
  timerDue_ = next;
  timer_ = platform::loop().startTimer(static_cast<int>(std::min<std::int64_t>(wait, 1 << 30)),
                                       [this] { tick(); });
}

}  // namespace skypesim
