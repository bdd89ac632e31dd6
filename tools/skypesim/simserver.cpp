/*
 * Drives the core from outside: a window message, a control line or the timer becomes a step for
 * run(), which brings the core's clock up to date, performs the step, sends what the core queued
 * and sets the timer for the next due time. open() has to come before any output can leave,
 * because flush() sends through the windows it creates, and windows_ is indexed by the core's user
 * number. close() undoes open() and also runs on destruction.
 */
#include "simserver.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/loop.h"
#include "platform/trace.h"
#include "simcontrol.h"

namespace skypesim {
namespace {

constexpr int kTraceCut = 300;

}  // namespace

SimServer::SimServer(SimCore& core, bool verbose) : core_(core), verbose_(verbose) {
  using namespace std::chrono;
  // The core's clock starts at 0, so the times handed to it are counted from here.
  startMs_ = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

SimServer::~SimServer() {
  close();
}

std::int64_t SimServer::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() - startMs_;
}

messenger::ApiWindow::Handlers SimServer::handlers(int user) {
  messenger::ApiWindow::Handlers h;
  // The callbacks hold this and the user index, so they must not run after the server is gone.
  // Those that change the core go through run(); accepts and clients just query it.
  h.discover = [this, user](ClientId client) { run([&] { core_.discover(user, client); }); };
  // A cut link answers nothing, so the client's send reports failure.
  h.accepts = [this, user](ClientId client) {
    return !core_.isCut(user) && core_.isAttached(user, client);
  };
  h.command = [this, user](ClientId client, const std::string& text) {
    run([&] { core_.command(user, client, text); });
  };
  h.commandInPlace = [this, user](ClientId client, std::string_view text) {
    run([&] { core_.command(user, client, text); });
  };
  h.clientGone = [this, user](ClientId client) { run([&] { core_.detach(user, client); }); };
  h.clients = [this, user] { return core_.clients(user); };
  return h;
}

int SimServer::open(const std::string& controlPath, std::string* error) {
  close();
  for (int u = 0; u < core_.userCount(); ++u) {
    auto window = std::make_unique<messenger::ApiWindow>("skypesim: " + core_.handle(u));
    window->setVerbose(verbose_);
    // The core never blocks: the gateway finds a command's notifications before its answer.
    window->setHandleBeforeAnswer(true);
    std::string why;
    if (!window->open(core_.desktop(u), handlers(u), &why)) {
      if (error) *error = "user " + core_.handle(u) + ": " + why;
      // Dropping the windows of earlier users too means windows_ holds one per user or none, which
      // the indexing in flush() relies on.
      close();
      return 0;
    }
    windows_.push_back(std::move(window));
  }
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
  // The timer's callback holds this, so it must be stopped before the server goes.
  if (timer_ != 0) platform::loop().stopTimer(timer_);
  timer_ = 0;
  windows_.clear();
}

std::string SimServer::control(const std::string& line) {
  std::string reply;
  run([&] { reply = runControl(core_, line, &stop_); });
  if (verbose_)
    platform::trace("skypesim: control '%s': %.*s", line.c_str(), kTraceCut, reply.c_str());
  if (stop_) platform::loop().quit(0);
  return reply;
}

template <typename Step>
void SimServer::run(Step step) {
  core_.advanceTo(nowMs());
  step();
  flush();
  reschedule();
}

void SimServer::flush() {
  // The outer loop picks up output queued while a batch is being sent. With no windows open the
  // outbox is left untouched.
  while (core_.hasOutgoing() && !windows_.empty()) {
    for (const Outgoing& o : core_.takeOutgoing()) {
      messenger::ApiWindow& w = *windows_[o.user];
      if (o.kind == Outgoing::Kind::kAttach) {
        if (o.client == kEveryWindow)
          w.announce(o.status);
        else
          w.sendAttach(o.client, o.status);
        continue;
      }
      // The client may have been detached, or the user cut, after this text was queued.
      if (core_.isCut(o.user) || !core_.isAttached(o.user, o.client)) continue;
      w.sendText(o.client, o.text);
    }
  }
}

void SimServer::tick() {
  platform::loop().stopTimer(timer_);  // one shot: the next due time decides again
  timer_ = 0;
  // An empty step is enough, as run() itself advances the clock, flushes and sets the next timer.
  run([] {});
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
  // With next at 500 and the clock at 480 the wait is 20 ms; an overdue event gets 1 ms. The cap
  // below keeps the value within int, and a timer that fires early just leads to another
  // reschedule().
  std::int64_t wait = std::max<std::int64_t>(1, next - nowMs());
  timerDue_ = next;
  timer_ = platform::loop().startTimer(static_cast<int>(std::min<std::int64_t>(wait, 1 << 30)),
                                       [this] { tick(); });
}

}  // namespace skypesim
