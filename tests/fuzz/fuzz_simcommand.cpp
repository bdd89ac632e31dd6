// The messenger substitute's command parser: each input line is a Desktop API command from a
// client of one of two hosted users (alice, or bob with "B:"), a control line ("<"), a step of
// the clock ("@ms") or a fresh discovery ("!A", "!B"). Every answer must go to a known client,
// fit in one bus frame, and the clock must always move the simulation forward.

#include <cstdlib>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "platform/bus_frame.h"
#include "platform/desktopbus.h"
#include "simconfig.h"
#include "simcontrol.h"
#include "simcore.h"

namespace {

constexpr skypesim::ClientId kAlice = 11;
constexpr skypesim::ClientId kBob = 22;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

skypesim::SimConfig config() {
  skypesim::SimConfig c;
  skypesim::UserConfig alice;
  alice.handle = "alice";
  alice.desktop = "/nonexistent/alice";
  alice.contacts = {{"bob", ""}, {"carol", "AWAY"}};
  skypesim::UserConfig bob;
  bob.handle = "bob";
  bob.desktop = "/nonexistent/bob";
  bob.attach = skypesim::AttachMode::kPending;
  bob.contacts = {{"alice", ""}};
  c.users = {alice, bob};
  c.pendingMs = 100;
  return c;
}

void drain(skypesim::SimCore& core) {
  for (const skypesim::Outgoing& out : core.takeOutgoing()) {
    FUZZ_CHECK(out.user >= 0 && out.user < core.userCount(), "answer to user %d", out.user);
    bool own = out.client == (out.user == 0 ? kAlice : kBob);
    if (out.kind == skypesim::Outgoing::Kind::kText) {
      FUZZ_CHECK(own, "text for unknown client %llu", static_cast<unsigned long long>(out.client));
      FUZZ_CHECK(platform::bus::kHeaderBytes + out.text.size() + 1 <= platform::kMaxFrameBytes,
                 "answer of %zu bytes does not fit a bus frame", out.text.size());
    } else if (out.status == skypesim::kAttachApiAvailable) {
      // Announced to every window of the desktop.
      FUZZ_CHECK(out.client == skypesim::kEveryWindow, "API-available message to one client");
    } else {
      FUZZ_CHECK(own, "attach for unknown client %llu",
                 static_cast<unsigned long long>(out.client));
      FUZZ_CHECK(out.status >= 0 && out.status <= 3, "attach status %d", out.status);
    }
  }
}

void advance(skypesim::SimCore& core, std::int64_t to) {
  core.advanceTo(to);
  FUZZ_CHECK(core.now() >= to, "clock at %lld after advancing to %lld",
             static_cast<long long>(core.now()), static_cast<long long>(to));
  std::int64_t next = core.nextDueMs();
  FUZZ_CHECK(next == kNever || next > core.now(), "event due at %lld is still waiting at %lld",
             static_cast<long long>(next), static_cast<long long>(core.now()));
  drain(core);
}

}  // namespace

extern "C" int PONTRA_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::silenceTraces();
  skypesim::SimCore core(config());
  core.discover(0, kAlice);
  core.discover(1, kBob);
  advance(core, 100);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : fuzzsupport::splitLines(text)) {
    if (!line.empty() && line[0] == '<') {
      bool stop = false;
      std::string reply = skypesim::runControl(core, std::string(line.substr(1)), &stop);
      FUZZ_CHECK(reply.rfind("OK", 0) == 0 || reply.rfind("ERROR", 0) == 0, "control reply [%s]",
                 reply.c_str());
      FUZZ_CHECK(!reply.empty() && reply.back() == '\n', "control reply without its line end");
    } else if (!line.empty() && line[0] == '@') {
      long step = std::strtol(std::string(line.substr(1)).c_str(), nullptr, 10);
      if (step < 0 || step > 100000) step = 20;
      advance(core, core.now() + step);
    } else if (line == "!A" || line == "!B") {
      int user = line == "!A" ? 0 : 1;
      core.discover(user, user == 0 ? kAlice : kBob);
    } else if (line.substr(0, 2) == "B:") {
      core.command(1, kBob, line.substr(2));
    } else {
      core.command(0, kAlice, line);
    }
    drain(core);
  }

  // Whatever waits on the clock arrives within a bounded number of steps.
  for (int step = 0; step < 10000 && core.nextDueMs() != kNever; ++step)
    advance(core, core.nextDueMs());
  FUZZ_CHECK(!core.status().empty(), "empty status report");
  drain(core);
  return 0;
}
