/*
 * Runs the desktop bus between real processes: the fixture opens a bus and a recording window in
 * the test process, forked children open theirs on the same directory, and both talk through
 * socket files there. A child broadcasts its window handle, awaitHello picks it out of the
 * recorded messages, and the test then sends or posts to it and pumps the loop until the effect
 * shows. The recorded list is shared by all steps of a test, so it is cleared before a part that
 * counts. Children report their own verdict in their exit code. The directory tests need no child
 * and check how the desktop folder is chosen, made and refused.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "common/bus_fixture.h"
#include "platform/bus_frame.h"
#include "platform/desktopbus.h"
#include "platform/folders.h"
#include "platform/trace.h"

using platform::CopyDataRecord;
using platform::DesktopBus;
using platform::WindowHandle;
using testsupport::forkBusProcess;
using testsupport::pumpUntil;
using testsupport::waitExit;

namespace {

// Plain numbers above WM_USER need no registration, unlike BusTestHello. What they mean is settled
// by the child functions below, so a new child must keep the numbers it shares with the test's
// assertions.
constexpr std::uint32_t kPing = platform::WM_USER + 1;
constexpr std::uint32_t kPong = platform::WM_USER + 2;
constexpr std::uint32_t kNoted = platform::WM_USER + 3;

// Turns lParam back into the record it points at. Check for WM_COPYDATA first: with other messages
// lParam is a plain number, and following it as an address would crash.
const CopyDataRecord& recordOf(std::int64_t lParam) {
  return *reinterpret_cast<const CopyDataRecord*>(static_cast<std::intptr_t>(lParam));
}

// One message as the fixture's window got it. For copy-data, lParam holds the record's number
// instead of the pointer, so entries can be compared after the procedure has returned.
struct Seen {
  std::uint32_t message;
  std::uint64_t wParam;
  std::int64_t lParam;
  std::string data;  // copy-data only
};

// Gives each test a private desktop, an open bus and one top-level window that records what
// reaches it. Nothing queued is recorded until a test pumps scope.loop; a same-process send is
// recorded at once.
class BusTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so tests may rely on an open bus and
  // a non-zero window.
  void SetUp() override {
    ASSERT_FALSE(desktop.dir().empty());
    std::string error;
    ASSERT_EQ(1, bus.open(desktop.dir(), &error)) << error;
    hello = bus.registerWindowMessage("BusTestHello");
    window = bus.createWindow(
        [this](WindowHandle w, std::uint32_t m, std::uint64_t wp, std::int64_t lp) {
          // With insideSend set, a call of this procedure means that a frame was dispatched in the
          // middle of a blocking send.
          if (insideSend) ++reentered;
          Seen s{m, wp, lp, ""};
          if (m == platform::WM_COPYDATA) {
            const auto& r = recordOf(lp);
            // Takes byteCount bytes, not a C string, so a terminating zero that was sent is kept:
            // "abc" sent with 4 bytes is compared with std::string("abc", 4).
            s.data.assign(static_cast<const char*>(r.data), r.byteCount);
            s.lParam = static_cast<std::int64_t>(r.number);
          }
          seen.push_back(s);
          // SameProcessSendCallsProcedureDirectly and the late-answer test both expect exactly
          // this 1 as the result of a send.
          return std::intptr_t{1};
        },
        true);
    ASSERT_NE(0u, window);
  }

  // The window a child announced with BusTestHello.
  WindowHandle awaitHello() {
    // Stays 0 when no announcement comes before pumpUntil gives up, which is why callers assert a
    // non-zero handle before they use it.
    WindowHandle announced = 0;
    pumpUntil(scope.loop, [&] {
      // Scans the whole list and keeps the last match. A test that waits for a second announcement
      // must clear seen first, or the old handle satisfies the wait at once.
      for (auto& s : seen)
        if (s.message == hello) announced = s.wParam;
      return announced != 0;
    });
    return announced;
  }

  int countOf(std::uint32_t message) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (auto& s : seen) n += s.message == message;
    return n;
  }

  // Members are destroyed in reverse order, so the bus goes before the directory that holds its
  // socket file, and the loop scope outlives both.
  testsupport::ManualLoopScope scope;
  testsupport::TempDesktop desktop;
  DesktopBus bus;
  std::uint32_t hello = 0;
  WindowHandle window = 0;
  std::vector<Seen> seen;
  bool insideSend = false;
  int reentered = 0;
};

// A child that announces its window and then serves: kPing is answered with kPong (lParam + 1)
// to the window in wParam; copy-data returns number * 1000 + byte count, or for number 8
// the sum of its bytes; number 50 first posts kNoted and a copy-data to the sender, then answers.
int serveChild(DesktopBus& bus, platform::PollLoop& loop) {
  std::uint32_t hello = bus.registerWindowMessage("BusTestHello");
  WindowHandle self = 0;
  // Becomes the exit code on WM_CLOSE, so a wrong sender seen in the child fails the parent's
  // waitExit check.
  int failures = 0;
  self = bus.createWindow(
      [&](WindowHandle w, std::uint32_t m, std::uint64_t wp, std::int64_t lp) -> std::intptr_t {
        // The answer comes back in wParam: a ping with lParam 10 yields a kPong with wParam 11.
        if (m == kPing) bus.postMessage(wp, kPong, static_cast<std::uint64_t>(lp) + 1, 0);
        if (m == platform::WM_CLOSE) loop.quit(failures);
        if (m != platform::WM_COPYDATA) return 0;
        const auto& r = recordOf(lp);
        if (DesktopBus::ownerPid(wp) == ::getpid()) ++failures;  // the sender is the parent
        // A sum depends on the payload's content, so it shows damaged bytes that a correct length
        // would hide.
        if (r.number == 8) {
          const auto* p = static_cast<const unsigned char*>(r.data);
          return std::accumulate(p, p + r.byteCount, std::intptr_t{0});
        }
        // Both posts leave before the return value does, so they reach the sender while it is
        // still waiting for its answer.
        if (r.number == 50) {
          bus.postMessage(wp, kNoted, 1, 2);
          bus.postCopyData(wp, self, 51, "later", 6);
        }
        // Packs number and size into one result: number 7 with 4 bytes gives 7004, number 50 with
        // 4 bytes gives 50004.
        return static_cast<std::intptr_t>(r.number * 1000 + r.byteCount);
      },
      true);
  // Comes after createWindow because the broadcast carries the finished handle. The child's own
  // window hears it as well and answers 0.
  bus.postToAllTopLevel(hello, self, 0);
  // 98 stands for a loop that was not told to quit in time, which the parent sees as a failed exit
  // code.
  return testsupport::serveUntilQuit(loop) ? loop.exitCode() : 98;
}

// Registration works on a bus that was never opened. The same name gives the same id again, two
// names give two ids, and an empty name gives 0.
TEST(DesktopBusRegistration, SameNameSameIdFromC000) {
  DesktopBus bus;
  std::uint32_t a = bus.registerWindowMessage("SkypeControlAPIAttach");
  std::uint32_t b = bus.registerWindowMessage("SkypeControlAPIDiscover");
  EXPECT_GE(a, platform::kFirstRegisteredMessage);
  EXPECT_GE(b, platform::kFirstRegisteredMessage);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, bus.registerWindowMessage("SkypeControlAPIAttach"));
  EXPECT_EQ(b, bus.registerWindowMessage("SkypeControlAPIDiscover"));
  EXPECT_EQ(0u, bus.registerWindowMessage(""));
}

// Windows can be made without opening the bus, top-level or not. The owner's process id is read
// from the handle alone, which lets a receiver compare a claimed sender with the real one.
TEST(DesktopBusWindows, HandlesAreUniqueAndNameTheProcess) {
  DesktopBus bus;
  auto proc = [](WindowHandle, std::uint32_t, std::uint64_t, std::int64_t) {
    return std::intptr_t{0};
  };
  WindowHandle a = bus.createWindow(proc, true);
  WindowHandle b = bus.createWindow(proc, false);
  EXPECT_NE(0u, a);
  EXPECT_NE(a, b);
  EXPECT_EQ(::getpid(), DesktopBus::ownerPid(a));
  EXPECT_EQ(::getpid(), DesktopBus::ownerPid(b));
  // It must survive a trip through lParam.
  EXPECT_EQ(a, static_cast<WindowHandle>(static_cast<std::int64_t>(a)));
}

// The procedure returns 7 for everything, so the 0 from the later send shows that it was not
// called at all. WM_DESTROY arrives inside destroyWindow, before the loop runs.
TEST(DesktopBusWindows, DestroyCallsProcedureWithDestroyThenNothingMore) {
  testsupport::ManualLoopScope scope;
  DesktopBus bus;
  std::vector<std::uint32_t> got;
  WindowHandle w = bus.createWindow(
      [&](WindowHandle, std::uint32_t m, std::uint64_t, std::int64_t) {
        got.push_back(m);
        return std::intptr_t{7};
      },
      true);
  bus.destroyWindow(w);
  EXPECT_EQ(std::vector<std::uint32_t>{platform::WM_DESTROY}, got);
  EXPECT_EQ(0, bus.sendCopyData(w, 0, 0, "x", 2));
  EXPECT_EQ(0, bus.postMessage(w, kPing, 0, 0));
  // Would deliver a message wrongly queued for the destroyed window; the count of one then shows
  // that none was.
  scope.loop.pump(0);
  EXPECT_EQ(1u, got.size());
}

// The record is there right after the call with no pump in between, and the procedure's own return
// value is the result of the send.
TEST_F(BusTest, SameProcessSendCallsProcedureDirectly) {
  std::intptr_t r = bus.sendCopyData(window, window, 3, "hi", 3);
  EXPECT_EQ(1, r);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(platform::WM_COPYDATA, seen[0].message);
  EXPECT_EQ(window, seen[0].wParam);
  EXPECT_EQ(3, seen[0].lParam);
  EXPECT_EQ(std::string("hi", 3), seen[0].data);
}

// Both kinds of post share one queue: nothing is recorded until the pump, and then the plain
// message comes before the copy-data, as they were posted.
TEST_F(BusTest, SameProcessPostArrivesFromTheLoopNotInsideTheCall) {
  EXPECT_EQ(1, bus.postMessage(window, kPing, 4, 5));
  EXPECT_EQ(1, bus.postCopyData(window, window, 9, "abc", 4));
  EXPECT_TRUE(seen.empty());
  scope.loop.pump(0);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(kPing, seen[0].message);
  EXPECT_EQ(4u, seen[0].wParam);
  EXPECT_EQ(5, seen[0].lParam);
  EXPECT_EQ(platform::WM_COPYDATA, seen[1].message);
  EXPECT_EQ(std::string("abc", 4), seen[1].data);
}

TEST_F(BusTest, PostAndCopyDataBetweenTwoProcesses) {
  pid_t child = forkBusProcess(desktop.dir(), serveChild, {&bus});
  ASSERT_GT(child, 0);
  WindowHandle peer = awaitHello();
  ASSERT_NE(0u, peer);
  EXPECT_EQ(child, DesktopBus::ownerPid(peer));

  // The child computes 7 * 1000 + 4, so the result proves that number and length both crossed and
  // that the answer found its way back.
  EXPECT_EQ(7004, bus.sendCopyData(peer, window, 7, "abc", 4));

  // A payload the size of the largest commands of this system.
  std::vector<unsigned char> big(70 * 1024);
  // Since 31 is odd, each run of 256 bytes holds every value once and sums to 32640. The 280 runs
  // in 70 KiB give 9139200, the value the child must return.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 31);
  std::intptr_t sum = std::accumulate(big.begin(), big.end(), std::intptr_t{0});
  EXPECT_EQ(sum, bus.sendCopyData(peer, window, 8, big.data(), big.size()));

  // A window the child never made: answered 0, not left to time out.
  platform::TraceCapture traces;
  // Adding 100 keeps the process part of the handle, so the frame reaches the living child, which
  // has no such window. Without the "no answer" trace, the 0 cannot have come from the 10 second
  // wait running out.
  EXPECT_EQ(0, bus.sendCopyData(peer + 100, window, 7, "abc", 4, 10000));
  EXPECT_EQ(0, traces.countContaining("no answer"));

  // Asks for an answer by post: wParam names the window to reply to and lParam 10 must come back
  // as 11.
  ASSERT_EQ(1, bus.postMessage(peer, kPing, window, 10));
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return countOf(kPong) == 1; }));
  for (auto& s : seen) {
    if (s.message == kPong) {
      EXPECT_EQ(11u, s.wParam);
    }
  }

  bus.postMessage(peer, platform::WM_CLOSE, 0, 0);
  // Exit code 0 also carries the child's finding that no copy-data claimed to come from the child
  // itself.
  EXPECT_EQ(0, waitExit(child));
}

// A child that answers each copy-data post with kPong (its number) and, on kReopen, closes its
// bus and opens it again under the same name, then announces its new window.
constexpr std::uint32_t kReopen = platform::WM_USER + 5;
// Lets one process give up its socket and take the same name again, so that a peer holding a
// connection to the old socket can be tested.
int serveReopeningChild(DesktopBus& bus, platform::PollLoop& loop) {
  std::uint32_t hello = bus.registerWindowMessage("BusTestHello");
  // A std::function, because the body calls announce again after reopening and a lambda cannot
  // name itself. It is captured by reference and lives until the serving loop below returns.
  std::function<void()> announce = [&] {
    WindowHandle self = bus.createWindow(
        [&](WindowHandle, std::uint32_t m, std::uint64_t wp, std::int64_t lp) -> std::intptr_t {
          if (m == platform::WM_CLOSE) loop.quit(0);
          if (m == kReopen) {
            // Closing is put off to the loop because the bus is in the middle of calling this
            // procedure. The directory is copied into the closure now, before close() runs.
            loop.post([&, dir = bus.desktopDir()] {
              bus.close();
              // 97 tells a failed reopening apart from 98, a loop that ran out of time.
              if (bus.open(dir, nullptr) != 1) loop.quit(97);
              announce();
            });
          }
          if (m != platform::WM_COPYDATA) return 0;
          bus.postMessage(wp, kPong, recordOf(lp).number, 0);
          return 1;
        },
        true);
    // Runs after each opening, so the parent learns the new handle the same way as the first one.
    bus.postToAllTopLevel(hello, self, 0);
  };
  announce();
  return testsupport::serveUntilQuit(loop) ? loop.exitCode() : 98;
}

// Posts to a peer reuse a connection to its bus: one that closed and opened its bus again under
// the same name still gets them, and one that is gone is reported at once.
TEST_F(BusTest, PostsReachAPeerThatOpenedItsBusAgainAndFailWhenItIsGone) {
  pid_t child = forkBusProcess(desktop.dir(), serveReopeningChild, {&bus});
  ASSERT_GT(child, 0);
  WindowHandle first = awaitHello();
  ASSERT_NE(0u, first);
  ASSERT_EQ(1, bus.postCopyData(first, window, 1, "one", 4));
  // The second post goes to the same peer as the first and so covers the reused connection;
  // waiting for two answers shows that both were delivered.
  ASSERT_EQ(1, bus.postCopyData(first, window, 2, "two", 4));
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return countOf(kPong) == 2; }));

  // Drops the first announcement and the two answers, so awaitHello can only find the new window
  // and the kPong count starts from zero.
  seen.clear();
  ASSERT_EQ(1, bus.postMessage(first, kReopen, 0, 0));
  WindowHandle second = awaitHello();
  ASSERT_NE(0u, second);
  EXPECT_NE(first, second);
  // Whatever connection the first posts left behind led to the closed socket. This post must reach
  // the new one under the same name, at the first try.
  ASSERT_EQ(1, bus.postCopyData(second, window, 3, "three", 6));
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return countOf(kPong) == 1; }));
  for (auto& s : seen) {
    if (s.message == kPong) {
      EXPECT_EQ(3u, s.wParam);
    }
  }

  bus.postMessage(second, platform::WM_CLOSE, 0, 0);
  // The child has to be reaped before the next post, so that its end is certain and the failure
  // does not depend on timing.
  EXPECT_EQ(0, waitExit(child));
  platform::TraceCapture traces;
  EXPECT_EQ(0, bus.postCopyData(second, window, 4, "four", 5));
  EXPECT_EQ(1, traces.countContaining("copy-data to window"));
}

// A blocking send must not run window procedures for other traffic: what comes in while it waits
// is kept for the loop.
TEST_F(BusTest, FramesArrivingDuringASendWaitForTheLoop) {
  pid_t child = forkBusProcess(desktop.dir(), serveChild, {&bus});
  ASSERT_GT(child, 0);
  WindowHandle peer = awaitHello();
  ASSERT_NE(0u, peer);
  seen.clear();

  // Covers just the send, so a procedure call in this span is counted in reentered, while the
  // deliveries pumped later are not.
  insideSend = true;
  EXPECT_EQ(50004, bus.sendCopyData(peer, window, 50, "abc", 4));
  insideSend = false;
  EXPECT_EQ(0, reentered);
  // The child posted both frames before it answered, so they preceded the answer and were held,
  // not still to be sent.
  EXPECT_TRUE(seen.empty());

  // Both arrive afterwards, in the order they were sent, the copy-data with its verified sender.
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return seen.size() >= 2; }));
  // The wait stops at two or more; this exact count also rules out a frame delivered twice.
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(kNoted, seen[0].message);
  EXPECT_EQ(platform::WM_COPYDATA, seen[1].message);
  EXPECT_EQ(peer, seen[1].wParam);
  EXPECT_EQ(51, seen[1].lParam);
  EXPECT_EQ(std::string("later", 6), seen[1].data);

  bus.postMessage(peer, platform::WM_CLOSE, 0, 0);
  EXPECT_EQ(0, waitExit(child));
}

// Bytes of copy-data number n: large enough to fill much of a receive buffer, and different for
// every n, so that a frame showing another frame's bytes is seen.
std::vector<unsigned char> patternOf(std::uint64_t n) {
  // The length differs by number too: 61 gives 102461 bytes and 62 gives 102462, so even a
  // mixed-up size is noticed.
  std::vector<unsigned char> bytes(100 * 1024 + n);
  // The start of the pattern shifts by 13 for each number: the first byte is 25 for number 61 (793
  // modulo 256) and 38 for number 62.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(i * 7 + n * 13);
  return bytes;
}

// A child that announces its window; copy-data number 60 is answered only after it has sent
// copy-data 61, 62 and 63 (their patterns) back to the sender, and 64 follows from its loop
// after the answer; kPing makes it send copy-data 70 to the window in wParam.
int serveBurstChild(DesktopBus& bus, platform::PollLoop& loop) {
  std::uint32_t hello = bus.registerWindowMessage("BusTestHello");
  WindowHandle self = 0;
  self = bus.createWindow(
      [&](WindowHandle, std::uint32_t m, std::uint64_t wp, std::int64_t lp) -> std::intptr_t {
        if (m == platform::WM_CLOSE) loop.quit(0);
        // Starts the nested case: number 70 goes to the window named in wParam, whose procedure
        // then sends number 60 back here.
        if (m == kPing) {
          std::vector<unsigned char> p = patternOf(70);
          bus.postCopyData(wp, self, 70, p.data(), static_cast<std::uint32_t>(p.size()));
        }
        if (m != platform::WM_COPYDATA || recordOf(lp).number != 60) return 0;
        // These three are posted before the return below, so they arrive ahead of the answer while
        // the sender is waiting for it.
        for (std::uint64_t n = 61; n <= 63; ++n) {
          std::vector<unsigned char> p = patternOf(n);
          bus.postCopyData(wp, self, n, p.data(), static_cast<std::uint32_t>(p.size()));
        }
        // Runs from the loop after this procedure has returned its answer. The handle and the
        // receiver are copied because the procedure's arguments are gone by then.
        loop.post([&bus, self, wp] {
          std::vector<unsigned char> p = patternOf(64);
          bus.postCopyData(wp, self, 64, p.data(), static_cast<std::uint32_t>(p.size()));
        });
        return 60;
      },
      true);
  bus.postToAllTopLevel(hello, self, 0);
  return testsupport::serveUntilQuit(loop) ? loop.exitCode() : 98;
}

// True when message, number, length and every byte match pattern n. A frame with the right number
// but another frame's bytes fails here.
bool carries(const Seen& s, std::uint64_t n) {
  std::vector<unsigned char> p = patternOf(n);
  return s.message == platform::WM_COPYDATA && s.lParam == static_cast<std::int64_t>(n) &&
         s.data == std::string(p.begin(), p.end());
}

// Covers payloads held across a send: each of the large frames must still have its own bytes when
// the loop delivers it, not those of a later frame received in between.
TEST_F(BusTest, FramesQueuedDuringASendKeepTheirOwnBytes) {
  pid_t child = forkBusProcess(desktop.dir(), serveBurstChild, {&bus});
  ASSERT_GT(child, 0);
  WindowHandle peer = awaitHello();
  ASSERT_NE(0u, peer);
  seen.clear();

  EXPECT_EQ(60, bus.sendCopyData(peer, window, 60, "go", 3));
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return seen.size() >= 4; }));
  ASSERT_EQ(4u, seen.size());
  // Entry 0 must be number 61 and entry 3 number 64, so order is checked together with content.
  for (std::uint64_t n = 61; n <= 64; ++n) EXPECT_TRUE(carries(seen[n - 61], n)) << n;

  bus.postMessage(peer, platform::WM_CLOSE, 0, 0);
  EXPECT_EQ(0, waitExit(child));
}

// A procedure that sends, or runs a nested dispatch, while its own copy-data is being dispatched
// still reads that copy-data's bytes afterwards.
TEST(DesktopBusDispatch, SendAndNestedDispatchInsideAProcedureLeaveItsBytesAlone) {
  // The window procedure here sends and dispatches by itself, which the fixture's recorder does
  // not do, so this test builds its own loop, desktop and bus.
  testsupport::ManualLoopScope scope;
  testsupport::TempDesktop desktop;
  DesktopBus bus;
  ASSERT_EQ(1, bus.open(desktop.dir()));
  std::uint32_t hello = bus.registerWindowMessage("BusTestHello");
  WindowHandle peer = 0;
  std::vector<Seen> inner;
  bool outerIntact = false;
  WindowHandle window = 0;
  window = bus.createWindow(
      [&](WindowHandle, std::uint32_t m, std::uint64_t wp, std::int64_t lp) -> std::intptr_t {
        // The child's announcement gives the handle that the procedure needs for its own send
        // later.
        if (m == hello) peer = wp;
        if (m != platform::WM_COPYDATA) return 0;
        const auto& r = recordOf(lp);
        Seen s{m, wp, static_cast<std::int64_t>(r.number),
               std::string(static_cast<const char*>(r.data), r.byteCount)};
        // Numbers 61 to 64 end here, in calls nested inside the one that handles 70. Recording and
        // leaving at once keeps them from starting another send.
        if (r.number != 70) {
          inner.push_back(s);
          return 1;
        }
        // 61 to 63 arrive during this send, 64 after it; the nested dispatch takes all four.
        if (bus.sendCopyData(peer, window, 60, "go", 3) != 60) return 1;
        // Still inside the call for number 70: the condition itself dispatches what the bus holds,
        // and the pump brings in what has not arrived yet.
        pumpUntil(scope.loop, [&] {
          bus.dispatchPending();
          return inner.size() >= 4;
        });
        // Reads through r again after the send and four nested deliveries. If a buffer were reused
        // for those, the record of 70 would now show other bytes.
        outerIntact = carries(
            Seen{m, wp, 70, std::string(static_cast<const char*>(r.data), r.byteCount)}, 70);
        return 1;
      },
      true);
  pid_t child = forkBusProcess(desktop.dir(), serveBurstChild, {&bus});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return peer != 0; }));

  // Sets off the chain: ping, then 70 from the child, then 60 back to it, then 61 to 64.
  ASSERT_EQ(1, bus.postMessage(peer, kPing, window, 0));
  // The four inner frames are taken inside the procedure for 70, which has to return before this
  // condition is looked at again, so outerIntact is settled by then.
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return inner.size() >= 4; }));
  EXPECT_TRUE(outerIntact);
  ASSERT_EQ(4u, inner.size());
  for (std::uint64_t n = 61; n <= 64; ++n) EXPECT_TRUE(carries(inner[n - 61], n)) << n;

  bus.postMessage(peer, platform::WM_CLOSE, 0, 0);
  EXPECT_EQ(0, waitExit(child));
}

// A child that announces its window and then reads nothing until told by its pipe.
TEST_F(BusTest, SilentReceiverGivesZeroAfterTheWaitShortOrLong) {
  // Works as a barrier: the child blocks in read until the last write end is closed. That is why
  // the child closes its own copy first; with it open, end of file would never come.
  int gate[2];
  ASSERT_EQ(0, ::pipe(gate));
  pid_t child = forkBusProcess(desktop.dir(),
                               [&](DesktopBus& b, platform::PollLoop&) {
                                 ::close(gate[1]);
                                 std::uint32_t h = b.registerWindowMessage("BusTestHello");
                                 WindowHandle self =
                                     b.createWindow([](WindowHandle, std::uint32_t, std::uint64_t,
                                                       std::int64_t) { return std::intptr_t{1}; },
                                                    true);
                                 // Announced before the blocking read, so the parent has a valid
                                 // handle to a process that is alive but takes nothing from its
                                 // socket.
                                 b.postToAllTopLevel(h, self, 0);
                                 char c;
                                 // Closing the gate makes read return 0, which counts as success;
                                 // a negative result gives exit code 1.
                                 return ::read(gate[0], &c, 1) >= 0 ? 0 : 1;
                               },
                               {&bus});
  ASSERT_GT(child, 0);
  ::close(gate[0]);
  WindowHandle peer = awaitHello();
  ASSERT_NE(0u, peer);
  // Shorter than one blocking receive, and several of them.
  for (int timeoutMs : {5, 70}) {
    // A fresh capture for each timeout, so that each round must find exactly one trace of its own.
    platform::TraceCapture traces;
    EXPECT_EQ(0, bus.sendCopyData(peer, window, 1, "x", 2, timeoutMs)) << timeoutMs;
    EXPECT_EQ(1, traces.countContaining("no answer from window")) << timeoutMs;
  }
  ::close(gate[1]);
  EXPECT_EQ(0, waitExit(child));
}

TEST_F(BusTest, DeadReceiverGivesZeroAtOnceAndBroadcastRemovesItsSocket) {
  pid_t child = forkBusProcess(desktop.dir(),
                               [](DesktopBus& b, platform::PollLoop&) {
                                 std::uint32_t hello = b.registerWindowMessage("BusTestHello");
                                 WindowHandle w =
                                     b.createWindow([](WindowHandle, std::uint32_t, std::uint64_t,
                                                       std::int64_t) { return std::intptr_t{1}; },
                                                    true);
                                 b.postToAllTopLevel(hello, w, 0);
                                 ::_exit(0);  // dies with its socket file left behind
                                 // Never reached; it gives the lambda its int result.
                                 return 0;
                               },
                               {&bus});
  WindowHandle peer = awaitHello();
  ASSERT_NE(0u, peer);
  // Once the child is reaped the kernel has closed its socket, while the file name stays in the
  // directory. The sends below depend on exactly this state.
  ASSERT_EQ(0, waitExit(child));
  std::string stale = desktop.dir() + "/" + std::to_string(child) + ".sock";
  ASSERT_TRUE(std::filesystem::exists(stale));

  platform::TraceCapture traces;
  // The long timeout makes the difference visible: a refused connection must be reported as such,
  // without a "no answer" trace from waiting 10 seconds.
  EXPECT_EQ(0, bus.sendCopyData(peer, window, 1, "x", 2, 10000));
  // Refused by the kernel, not waited for.
  EXPECT_EQ(0, traces.countContaining("no answer"));
  EXPECT_EQ(1, traces.countContaining("Connection refused"));

  // A stale socket file counts neither as a failure of the broadcast nor stays behind: the call
  // returns 1 and the file is gone.
  EXPECT_EQ(1, bus.postToAllTopLevel(hello, window, 0));
  EXPECT_FALSE(std::filesystem::exists(stale));
  // The broadcast still reached this process's own top-level window.
  seen.clear();
  // The broadcast to this process is queued, so it shows up after a pump. The child's earlier
  // hello was cleared, which makes the expected count 1.
  scope.loop.pump(0);
  EXPECT_EQ(1, countOf(hello));
}

// Checks both sides of the size limit. The limit covers header and payload together, so a payload
// of kMaxFrameBytes is already too large by the length of the header.
TEST_F(BusTest, OversizedCopyDataIsRefusedBeforeSending) {
  pid_t child = forkBusProcess(desktop.dir(), serveChild, {&bus});
  WindowHandle peer = awaitHello();
  ASSERT_NE(0u, peer);
  std::vector<unsigned char> huge(platform::kMaxFrameBytes);
  platform::TraceCapture traces;
  EXPECT_EQ(0, bus.sendCopyData(peer, window, 1, huge.data(), huge.size()));
  EXPECT_EQ(1, traces.countContaining("exceeds the frame bound"));
  // The largest payload that fits still goes through.
  std::size_t fits = platform::kMaxFrameBytes - platform::bus::kHeaderBytes;
  // Number 1 gives 1000 plus the byte count, so the child confirms that the payload arrived at
  // full length.
  EXPECT_EQ(static_cast<std::intptr_t>(1000 + fits),
            bus.sendCopyData(peer, window, 1, huge.data(), fits));
  bus.postMessage(peer, platform::WM_CLOSE, 0, 0);
  EXPECT_EQ(0, waitExit(child));
}

// Raw datagrams from a socket of this process: the kernel vouches for our pid and uid.
class RawSender {
 public:
  // Prepares a datagram socket and the target's address without connecting. Tests use it to put
  // bytes on a bus socket that the bus itself would not send.
  explicit RawSender(const std::string& target) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // As the bus does: past the system cap only where we may (root), else what we are given.
    int size = 1 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    std::memset(&addr_, 0, sizeof(addr_));
    addr_.sun_family = AF_UNIX;
    // Copies one byte less than the field holds; with the memset above, the path stays
    // zero-terminated even when it is cut.
    std::strncpy(addr_.sun_path, target.c_str(), sizeof(addr_.sun_path) - 1);
  }
  ~RawSender() { ::close(fd_); }
  // The largest datagram this socket can send (the kernel keeps 32 bytes of the buffer).
  std::size_t room() const {
    // Stays 0 if the query fails, and room() then reports 0, so a caller's size check fails
    // instead of trusting an unknown buffer.
    int size = 0;
    socklen_t length = sizeof(size);
    ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &length);
    return size > 32 ? static_cast<std::size_t>(size) - 32 : 0;
  }
  // True when the kernel accepted the whole datagram. That says nothing about the receiver, which
  // may still drop it after decoding.
  bool send(const std::vector<unsigned char>& bytes) {
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr_),
                    sizeof(addr_)) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
  sockaddr_un addr_;
};

std::vector<unsigned char> encoded(const platform::bus::Frame& f) {
  std::vector<unsigned char> out;
  platform::bus::encode(f, &out);
  return out;
}

// Pairs each broken frame with a valid one: the first must leave a trace with its reason, the
// second must be delivered, so one bad datagram cannot stop the receiver.
TEST_F(BusTest, MalformedFramesAreDroppedWithATraceAndTheNextOneStillArrives) {
  std::string own = desktop.dir() + "/" + std::to_string(::getpid()) + ".sock";
  platform::bus::Frame good;
  good.kind = platform::bus::kPost;
  good.to = window;
  good.message = kPing;
  // Marks the valid frame, so that the delivered message can be told from one decoded out of
  // damaged bytes.
  good.wParam = 77;
  std::vector<unsigned char> valid = encoded(good);

  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* reason;
  };
  // Each of the header cases starts from a copy of the valid frame and spoils one thing, so the
  // expected reason can only come from that change.
  std::vector<Case> cases;
  cases.push_back({"short", std::vector<unsigned char>(10, 1), "short frame"});
  auto badMagic = valid;
  // Flipping all bits is sure to change the byte, whatever its value was.
  badMagic[0] ^= 0xFF;
  cases.push_back({"magic", badMagic, "bad magic"});
  auto badVersion = valid;
  badVersion[4] = 9;
  cases.push_back({"version", badVersion, "unknown version"});
  auto badKind = valid;
  badKind[6] = 42;
  cases.push_back({"kind", badKind, "unknown kind"});
  auto trailing = valid;
  // One byte more than the header accounts for, while the header itself stays valid.
  trailing.push_back(0);
  cases.push_back({"length", trailing, "length mismatch"});
  RawSender raw(own);
  // Just past the receive buffer (one byte over the bound): small enough for the send buffer an
  // unprivileged socket gets.
  const std::size_t oversized = platform::kMaxFrameBytes + 2;
  ASSERT_GE(raw.room(), oversized) << "this system's send buffers cannot hold an oversized frame";
  cases.push_back({"oversized", std::vector<unsigned char>(oversized, 0), "oversized frame"});
  platform::bus::Frame forged = good;
  // The handle carries the process id above its low 20 bits. This one names the next process id,
  // while the kernel reports ours with the datagram, so the two disagree.
  forged.from = (static_cast<WindowHandle>(::getpid() + 1) << 20) | 1;
  cases.push_back({"forged sender", encoded(forged), "claiming window"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::TraceCapture traces;
    ASSERT_TRUE(raw.send(c.bytes));
    // Both datagrams come from one socket and keep their order, so once the valid one is delivered
    // the broken one has been dealt with and its trace can be counted.
    ASSERT_TRUE(raw.send(valid));
    ASSERT_TRUE(pumpUntil(scope.loop, [&] { return countOf(kPing) == 1; }));
    EXPECT_EQ(1, traces.countContaining(c.reason)) << traces.all();
    EXPECT_EQ(77u, seen.back().wParam);
    // The next case waits for a kPing count of exactly 1, so this delivery must not be left over.
    seen.clear();
  }
}

TEST_F(BusTest, RegisteredMessagesTravelByName) {
  // The receiver knows the name under a different id: it must get its own id.
  pid_t child =
      forkBusProcess(desktop.dir(),
                     [](DesktopBus& b, platform::PollLoop& loop) {
                       b.registerWindowMessage("SomethingElseFirst");
                       std::uint32_t mine = b.registerWindowMessage("BusTestNamed");
                       std::uint32_t hello = b.registerWindowMessage("BusTestHello");
                       // Stays 97 unless a message arrives under the child's own id for the name.
                       // WM_CLOSE or a timeout leaves it unchanged, so the parent sees a failure
                       // in both cases.
                       int code = 97;
                       WindowHandle w = b.createWindow(
                           [&](WindowHandle, std::uint32_t m, std::uint64_t, std::int64_t) {
                             if (m == mine) code = 0;
                             if (m == mine || m == platform::WM_CLOSE) loop.quit(0);
                             return std::intptr_t{0};
                           },
                           true);
                       b.postToAllTopLevel(hello, w, 0);
                       testsupport::serveUntilQuit(loop);
                       // Returns code and not the loop's exit code, which is 0 for WM_CLOSE as
                       // well.
                       return code;
                     },
                     {&bus});
  WindowHandle peer = awaitHello();
  ASSERT_NE(0u, peer);
  std::uint32_t named = bus.registerWindowMessage("BusTestNamed");
  EXPECT_EQ(1, bus.postMessage(peer, named, 0, 0));
  EXPECT_EQ(0, waitExit(child));
}

TEST(DesktopDirectory, CreatedPrivateAndRefusedWhenOpenToOthers) {
  testsupport::TempDesktop base;
  std::string fresh = base.dir() + "/desk";
  // With no umask in force, the 0700 checked below must come from the directory call itself and
  // not from the environment's mask.
  mode_t old = ::umask(0);
  std::string error;
  EXPECT_EQ(1, DesktopBus::prepareDesktopDir(fresh, &error)) << error;
  ::umask(old);
  struct stat st;
  ASSERT_EQ(0, ::stat(fresh.c_str(), &st));
  // The mask 07777 includes the set-id and sticky bits, so a stray special bit fails the
  // comparison too.
  EXPECT_EQ(0700u, st.st_mode & 07777);

  struct Case {
    mode_t mode;
    int ok;
  };
  // Only write permission for others counts: 0750 lets the group read and passes, while 0770
  // (group) and 0702 (others) are refused.
  for (Case c : {Case{0700, 1}, Case{0750, 1}, Case{0770, 0}, Case{0702, 0}, Case{0777, 0}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(0, ::chmod(fresh.c_str(), c.mode));
    error.clear();
    EXPECT_EQ(c.ok, DesktopBus::prepareDesktopDir(fresh, &error));
    if (!c.ok) {
      EXPECT_NE(std::string::npos, error.find("writable by group or others")) << error;
    }
  }

  // A bus refuses to open there too, with the same message.
  DesktopBus bus;
  // The directory still has mode 0777 from the last case, which is what makes the open below fail.
  error.clear();
  EXPECT_EQ(0, bus.open(fresh, &error));
  EXPECT_FALSE(bus.isOpen());
  EXPECT_NE(std::string::npos, error.find("writable by group or others"));

  std::string file = base.dir() + "/plain";
  ::close(::creat(file.c_str(), 0600));
  EXPECT_EQ(0, DesktopBus::prepareDesktopDir(file, &error));
  EXPECT_NE(std::string::npos, error.find("not a directory"));
}

TEST(DesktopDirectory, RefusedWhenOwnedByAnotherUser) {
  testsupport::TempDesktop base;
  std::string dir = base.dir() + "/desk";
  uid_t owner = 65534;
  // Root can create a folder and give it away. Any other user needs a folder that already belongs
  // to someone else.
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, ::chown(dir.c_str(), owner, owner));
  } else {
    // Without root nothing can be given away; the root directory is someone else's already.
    struct stat st;
    ASSERT_EQ(0, ::stat("/", &st));
    // Happens where the root directory is mapped to the current user; no foreign folder is at hand
    // then.
    if (st.st_uid == ::geteuid()) GTEST_SKIP() << "/ belongs to this user";
    dir = "/";
    owner = st.st_uid;
  }
  std::string error;
  EXPECT_EQ(0, DesktopBus::prepareDesktopDir(dir, &error));
  // The comma ends the number: without it, "uid 100" would also be found in a message about uid
  // 1000.
  EXPECT_NE(std::string::npos, error.find("belongs to uid " + std::to_string(owner) + ","))
      << error;
}

// Sets or unsets an environment variable while it lives.
class ScopedEnv {
 public:
  // A null value unsets the variable, while "" sets it to an empty string; the tests need both,
  // since the two are different states of the environment.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied at once, because the string getenv returned may be overwritten or freed by the setenv
    // or unsetenv that follows.
    if (had_) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // had_ keeps a variable that was set but empty apart from one that was not set, so the earlier
  // state comes back exactly.
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Keeps the pointer, not a copy, so the name must outlive the object; the tests pass literals.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// QB_DESKTOP is taken as it stands, while XDG_RUNTIME_DIR gets the folder name appended. Unsetting
// the variable halfway is fine, as desk restores the outer value at the end.
TEST(DesktopDirectory, DefaultFollowsTheEnvironment) {
  ScopedEnv desk("QB_DESKTOP", "/x/desk");
  ScopedEnv run("XDG_RUNTIME_DIR", "/run/user/5");
  EXPECT_EQ("/x/desk", DesktopBus::defaultDesktopDir());
  ::unsetenv("QB_DESKTOP");
  EXPECT_EQ("/run/user/5/qb-desktop", DesktopBus::defaultDesktopDir());
}

TEST(DesktopDirectory, WithoutRuntimeDirectoryTheUsersOwnFolderIsUsed) {
  testsupport::TempDesktop home;
  ScopedEnv desk("QB_DESKTOP", nullptr);
  ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv homeVar("HOME", home.dir().c_str());
  std::string dir = DesktopBus::defaultDesktopDir();
  // Which of the two results appears depends on whether the machine has a usable run folder for
  // this user, so both are accepted. The last check rules out a name under /tmp, where others
  // could create it first.
  std::string runUser = "/run/user/" + std::to_string(::getuid()) + "/qb-desktop";
  EXPECT_TRUE(dir == runUser || dir == home.dir() + "/.cache/qb-desktop") << dir;
  EXPECT_NE("/tmp/qb-desktop-" + std::to_string(::getuid()), dir);
}

TEST(DesktopDirectory, FallbackIsTheUsersRunFolderElseTheCacheFolder) {
  testsupport::TempDesktop base;
  std::string home = base.dir() + "/home";
  std::string cache = home + "/.cache/qb-desktop";
  // Sets the mode in a second step because mkdir applies the umask: 0777 under a umask of 022
  // would become 0755 and no longer be writable by others.
  auto folder = [&](const std::string& name, mode_t mode) {
    std::string path = base.dir() + "/" + name;
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode);
    return path;
  };
  std::string mine = folder("run-mine", 0700);
  std::string open = folder("run-open", 0777);
  std::string link = base.dir() + "/run-link";
  ASSERT_EQ(0, ::symlink(mine.c_str(), link.c_str()));
  struct Case {
    const char* desktop;
    const char* runtime;
    std::string runUser;
    std::string expected;
  };
  // An empty variable counts as unset, so the search moves on from QB_DESKTOP to XDG_RUNTIME_DIR,
  // then the run folder, then the cache below HOME. The path "/r" is taken as given, but a run
  // folder must exist as a real directory that is the user's alone, or the cache is used.
  const Case cases[] = {
      {"/x/desk", "/r", mine, "/x/desk"},
      {"", "/r", mine, "/r/qb-desktop"},
      {nullptr, nullptr, mine, mine + "/qb-desktop"},
      {nullptr, "", base.dir() + "/missing", cache},
      {nullptr, nullptr, open, cache},  // writable by others: not the user's alone
      {nullptr, nullptr, link, cache},  // a link, whoever made it
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected,
              DesktopBus::chooseDesktopDir(c.desktop, c.runtime, c.runUser, home.c_str()))
        << c.runUser;
  // Another user's folder: made for the test as root, else the root directory.
  std::string theirs = "/";
  // Without root, "/" stands in as the foreign folder. For an ordinary user it belongs to someone
  // else, so it must be passed over as well.
  if (::geteuid() == 0) {
    theirs = folder("run-theirs", 0700);
    ASSERT_EQ(0, ::chown(theirs.c_str(), 65534, 65534));
  }
  EXPECT_EQ(cache, DesktopBus::chooseDesktopDir(nullptr, nullptr, theirs, home.c_str()));
  // The window places of the program take the same choice under their own name.
  for (const Case& c : cases) {
    // chooseRuntimeFolder has no desktop variable to follow, so a case decided by a non-empty one
    // does not apply to it.
    if (c.desktop != nullptr && *c.desktop != '\0') continue;
    // Cuts off the 10 characters of "qb-desktop" and appends the other name: "/r/qb-desktop"
    // becomes "/r/pontra".
    std::string expected = c.expected.substr(0, c.expected.size() - 10) + "pontra";
    EXPECT_EQ(expected,
              platform::chooseRuntimeFolder(c.runtime, c.runUser, home.c_str(), "pontra"));
  }
  // With no run folder and no HOME there is no place left, and the answer is an empty string
  // instead of a shared location.
  EXPECT_EQ("", platform::chooseRuntimeFolder(nullptr, base.dir() + "/missing", nullptr, "pontra"));
}

// The same rule seen through the real environment: the XDG folder when set, otherwise the run
// folder or the cache of this user.
TEST(RuntimeFolder, WithoutXdgRuntimeDirItIsTheUsersOwnNeverAShareableName) {
  testsupport::TempDesktop home;
  ScopedEnv run("XDG_RUNTIME_DIR", "/r");
  EXPECT_EQ("/r/pontra", platform::runtimeFolder("pontra"));
  ::unsetenv("XDG_RUNTIME_DIR");
  ScopedEnv homeVar("HOME", home.dir().c_str());
  std::string dir = platform::runtimeFolder("pontra");
  std::string runUser = "/run/user/" + std::to_string(::getuid()) + "/pontra";
  EXPECT_TRUE(dir == runUser || dir == home.dir() + "/.cache/pontra") << dir;
}

TEST(DesktopDirectory, CacheFallbackIsMadePrivateWithItsMissingParents) {
  testsupport::TempDesktop base;
  std::string dir = base.dir() + "/home/.cache/qb-desktop";
  // Under this common mask a plain mkdir with 0777 would give 0755, so 0700 on all three levels
  // shows that the missing parents are made private too.
  mode_t old = ::umask(022);
  std::string error;
  EXPECT_EQ(1, DesktopBus::prepareDesktopDir(dir, &error)) << error;
  ::umask(old);
  for (const std::string& made : {base.dir() + "/home", base.dir() + "/home/.cache", dir}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(made.c_str(), &st)) << made;
    EXPECT_EQ(0700u, st.st_mode & 07777) << made;
  }
}

// The folders above the desktop are checked as ssh checks those above ~/.ssh: another user's
// folder on the way would let that user swap the desktop after the check. A refusal names the
// variable that avoids the fallback.
TEST(DesktopDirectory, FoldersAboveItMustBeTheUsersOrRoots) {
  const bool root = ::geteuid() == 0;
  testsupport::TempDesktop base;
  const std::string hint =
      "; set QB_DESKTOP (or XDG_RUNTIME_DIR) to a folder that only you can write to";
  // Makes one folder below the base with an exact mode and owner. The chown is skipped for the
  // current user's own folders, so the cases that don't need root can run without it.
  auto made = [&](const std::string& name, mode_t mode, uid_t owner) {
    std::string path = base.dir() + "/" + name;
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode);
    if (owner != ::geteuid()) {
      EXPECT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
    }
    return path;
  };
  struct Case {
    const char* name;
    bool needsRoot;
    // A function and not a path, because the folders are wiped between cases and must be built
    // just before each check.
    std::function<std::string()> home;  // makes HOME as the case wants it
    std::string error;                  // "" when the desktop is made and used
  };
  const Case cases[] = {
      // HOME=/tmp: a sticky folder of root is a parent only of what this user made there.
      {"home_sticky_cache_missing", true, [&] { return made("tmp", 01777, 0); }, ""},
      {"home_sticky_cache_taken", true,
       [&] {
         std::string home = made("tmp", 01777, 0);
         // The sticky parent is acceptable by itself; it is this folder inside it, owned by
         // another user, that must be refused.
         made("tmp/.cache", 0777, 65534);
         return home;
       },
       "desktop directory " + base.dir() + "/tmp/.cache/qb-desktop cannot be used: " + base.dir() +
           "/tmp/.cache above it belongs to uid 65534, neither this user nor root" + hint},
      {"cache_a_link_to_their_folder", true,
       [&] {
         std::string home = made("home", 0755, ::geteuid());
         std::string theirs = made("theirs", 0777, 65534);
         // The expected error names the folder the link leads to, not the link, so ownership is
         // judged on the resolved path.
         EXPECT_EQ(0, ::symlink(theirs.c_str(), (home + "/.cache").c_str()));
         return home;
       },
       "desktop directory " + base.dir() + "/home/.cache/qb-desktop cannot be used: " + base.dir() +
           "/theirs above it belongs to uid 65534, neither this user nor root" + hint},
      {"cache_a_link_to_an_own_folder", false,
       [&] {
         std::string home = made("home", 0755, ::geteuid());
         std::string mine = made("mine", 0700, ::geteuid());
         // A link is no reason for refusal in itself: one that leads to the user's own private
         // folder is accepted.
         EXPECT_EQ(0, ::symlink(mine.c_str(), (home + "/.cache").c_str()));
         return home;
       },
       ""},
      {"home_group_writable", false, [&] { return made("home", 0775, ::geteuid()); },
       "desktop directory " + base.dir() + "/home/.cache/qb-desktop cannot be used: " + base.dir() +
           "/home above it is writable by group or others (mode 0775)" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    // Clears all four names the cases use. remove_all deletes a link itself and not its target,
    // and mkdir in made() can then start afresh.
    for (const char* name : {"tmp", "home", "theirs", "mine"})
      std::filesystem::remove_all(base.dir() + "/" + name);
    std::string home = c.home();
    // The empty run folder and the null variables leave the cache below HOME as the one candidate.
    std::string dir = DesktopBus::chooseDesktopDir(nullptr, nullptr, "", home.c_str());
    ASSERT_EQ(home + "/.cache/qb-desktop", dir);
    std::string error;
    EXPECT_EQ(c.error.empty() ? 1 : 0, DesktopBus::prepareDesktopDir(dir, &error));
    // Compares the whole text, which for an accepted folder also demands that error stays empty.
    EXPECT_EQ(c.error, error);
    if (!c.error.empty()) {
      // Nothing is made below a folder that is refused.
      struct stat st;
      EXPECT_NE(0, ::lstat(dir.c_str(), &st));
    }
  }
}

// The file permissions alone would already stop such a sender, so the test gets past them on
// purpose to show that the bus checks the sender's uid for each frame as well.
TEST_F(BusTest, DatagramFromAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  std::string own = desktop.dir() + "/" + std::to_string(::getpid()) + ".sock";
  platform::bus::Frame f;
  f.kind = platform::bus::kPost;
  f.to = window;
  f.message = kPing;
  std::vector<unsigned char> bytes = encoded(f);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connected while still root: the private directory stops uid 65534 from reaching the path.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, own.c_str(), sizeof(addr.sun_path) - 1);
    // The rights to the path are checked here, at connect, and the later send needs none. Exit
    // codes 2, 3 and 4 tell which step failed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
    // The group has to go first: after setuid the process is no longer root and may not change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(::send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) ? 0
                                                                                            : 4);
  }
  // The datagram is already in this process's socket when the child has ended, so a single pump(0)
  // is enough to take it.
  ASSERT_EQ(0, waitExit(child));
  platform::TraceCapture traces;
  scope.loop.pump(0);
  EXPECT_EQ(1, traces.countContaining("frame from uid 65534")) << traces.all();
  EXPECT_EQ(0, countOf(kPing));
  // A frame from this user right after it is delivered.
  RawSender raw(own);
  // The very same bytes, now from this user, are delivered. So the drop above was due to the
  // sender and not to the content.
  ASSERT_TRUE(raw.send(bytes));
  EXPECT_TRUE(pumpUntil(scope.loop, [&] { return countOf(kPing) == 1; }));
}

// A child that announces its window and takes nothing from its socket until the gate closes;
// then it serves and, on WM_CLOSE, ends with the number of copy-data frames it got.
pid_t gatedReceiver(const std::string& dir, DesktopBus& parentBus, int gate[2]) {
  // Hands the child's process id to the caller, who must close its own read end of the gate and
  // later its write end to let the child start reading.
  return forkBusProcess(
      dir,
      [gate](DesktopBus& b, platform::PollLoop& loop) {
        ::close(gate[1]);
        int got = 0;
        WindowHandle self = b.createWindow(
            [&](WindowHandle, std::uint32_t m, std::uint64_t, std::int64_t) -> std::intptr_t {
              if (m == platform::WM_COPYDATA) ++got;
              if (m == platform::WM_CLOSE) loop.quit(0);
              return 1;
            },
            true);
        b.postToAllTopLevel(b.registerWindowMessage("BusTestHello"), self, 0);
        char c;
        // Blocks until the parent closes its write end; end of file returns 0 and the child goes
        // on to serve what has piled up.
        if (::read(gate[0], &c, 1) < 0) return 97;
        // An exit status keeps eight bits, so a count of 300 would come out as 44; the cap stops
        // that.
        return testsupport::serveUntilQuit(loop) ? std::min(got, 250) : 98;
      },
      {&parentBus});
}

TEST_F(BusTest, APostThatMustNotWaitSaysTheQueueIsFullAndTheRoomIsToldWhenItComes) {
  int gate[2];
  ASSERT_EQ(0, ::pipe(gate));
  pid_t child = gatedReceiver(desktop.dir(), bus, gate);
  ASSERT_GT(child, 0);
  ::close(gate[0]);
  WindowHandle peer = awaitHello();
  ASSERT_NE(0u, peer);

  int handed = 0;
  int full = 0;
  // Ends at the first full queue, or after 200 posts so that a queue that never fills cannot make
  // the test run on.
  for (int i = 0; i < 200 && full == 0; ++i) {
    // The last argument asks for a post that must not wait. A full queue is then a result of its
    // own, different from 1 for a frame handed over.
    int r = bus.postCopyData(peer, window, 1, "note", 5, true);
    if (r == 1) ++handed;
    if (r == DesktopBus::kQueueFull) ++full;
  }
  EXPECT_GT(handed, 0);
  ASSERT_EQ(1, full) << "200 posts into a receiver that reads nothing";

  bool room = false;
  ASSERT_EQ(1, bus.watchRoom(peer, [&] { room = true; }));
  // The gate is still shut, so the callback has no reason to run; this catches a watch that fires
  // at once.
  scope.loop.pump(50);
  EXPECT_FALSE(room);
  ::close(gate[1]);  // the receiver reads again
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return room; }));
  // The promised room must be real: the same kind of post that was turned away now goes through.
  EXPECT_EQ(1, bus.postCopyData(peer, window, 1, "note", 5, true));
  bus.postMessage(peer, platform::WM_CLOSE, 0, 0);
  // All frames reported as handed over plus the one after the wait, so none was lost and the one
  // refused with kQueueFull was not delivered. At most 200, this stays below the child's cap.
  EXPECT_EQ(handed + 1, waitExit(child));
}

TEST_F(BusTest, FramesThatArriveDuringASendAreHeldAsTheRuleSays) {
  // A LIST makes an older LIST needless, unless a BARRIER lies between them.
  bus.setHoldRule([](std::string_view newer, std::string_view older) {
    // A newer text that is not a LIST replaces nothing, and a BARRIER ends the search, so lists
    // from before it are out of reach.
    if (newer.rfind("LIST", 0) != 0 || older.rfind("BARRIER", 0) == 0)
      return DesktopBus::Held::kStop;
    // An older LIST gives way, and other texts such as NOTE are passed over so that the search can
    // reach a LIST behind them.
    return older.rfind("LIST", 0) == 0 ? DesktopBus::Held::kReplace : DesktopBus::Held::kPass;
  });
  pid_t child = forkBusProcess(
      desktop.dir(),
      [](DesktopBus& b, platform::PollLoop& loop) {
        WindowHandle self = 0;
        self = b.createWindow(
            [&](WindowHandle, std::uint32_t m, std::uint64_t wp, std::int64_t lp) -> std::intptr_t {
              if (m == platform::WM_CLOSE) loop.quit(0);
              if (m != platform::WM_COPYDATA || recordOf(lp).number != 80) return 0;
              auto post = [&](const std::string& text) {
                // Sends the text without its terminating zero, so the recorded data equals the
                // plain strings compared at the end.
                b.postCopyData(wp, self, 81, text.c_str(), static_cast<std::uint32_t>(text.size()));
              };
              // LIST 1 to 50 shrink to LIST 50. NOTE follows, then LIST 51 looks past it, replaces
              // LIST 50 and queues behind NOTE, and so on to LIST 100. BARRIER shields that one,
              // and LIST 101 to 200 shrink to LIST 200.
              for (int i = 1; i <= 50; ++i) post("LIST " + std::to_string(i));
              post("NOTE");
              for (int i = 51; i <= 100; ++i) post("LIST " + std::to_string(i));
              post("BARRIER");
              for (int i = 101; i <= 200; ++i) post("LIST " + std::to_string(i));
              return 80;
            },
            true);
        b.postToAllTopLevel(b.registerWindowMessage("BusTestHello"), self, 0);
        return testsupport::serveUntilQuit(loop) ? loop.exitCode() : 98;
      },
      {&bus});
  ASSERT_GT(child, 0);
  WindowHandle peer = awaitHello();
  ASSERT_NE(0u, peer);
  seen.clear();

  EXPECT_EQ(80, bus.sendCopyData(peer, window, 80, "go", 3));
  // 202 texts were posted before the answer and four are left, so replacing happens as they arrive
  // and not at delivery.
  EXPECT_EQ(4u, bus.heldCount());
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return seen.size() >= 4; }));
  std::vector<std::string> texts;
  for (const Seen& s : seen) texts.push_back(s.data);
  EXPECT_EQ(texts, (std::vector<std::string>{"NOTE", "LIST 100", "BARRIER", "LIST 200"}));

  bus.postMessage(peer, platform::WM_CLOSE, 0, 0);
  EXPECT_EQ(0, waitExit(child));
}

// A sender whose own socket is full when its copy-data is answered, and stays so for longer than
// any send waits: the answer waits for room, and the responder goes on meanwhile.
TEST_F(BusTest, AnAnswerToASenderThatDoesNotReadWaitsForItsRoom) {
  // The child's closure takes copies of the handle and the path, as it needs the parent's window
  // and directory but not the fixture.
  WindowHandle parent = window;
  std::string dir = desktop.dir();
  pid_t child = forkBusProcess(
      dir,
      [parent, dir](DesktopBus& b, platform::PollLoop&) {
        // Gives the hand-made frame a sender handle that belongs to this process, so that it
        // agrees with the process id the kernel reports.
        WindowHandle self = b.createWindow([](WindowHandle, std::uint32_t, std::uint64_t,
                                              std::int64_t) { return std::intptr_t{0}; },
                                           true);
        // The copy-data goes from a socket of its own, which another one fills first.
        std::string own = dir + "/stalled-" + std::to_string(::getpid());
        // Bound to a name of its own because the answer goes back to the socket a frame came from,
        // and this one must be full at that moment.
        int raw = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, own.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
        // Non-blocking, so a full queue ends the filling loop with an error instead of hanging the
        // child.
        int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int sent = 0;
        while (sent < 1000 &&
               ::sendto(filler, "f", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 1)
          ++sent;
        // If 1000 datagrams fit, the queue was never full and the case under test did not arise.
        if (sent == 1000) return 3;  // never full
        platform::bus::Frame f;
        // A kSend frame asks for an answer, and seq ties that answer to it; the reading loop below
        // looks for a kReply with the same 77.
        f.kind = platform::bus::kSend;
        f.seq = 77;
        f.to = parent;
        f.from = self;
        f.number = 5;
        std::vector<unsigned char> bytes;
        platform::bus::encode(f, &bytes);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        // The parent's socket file is named after its process id, which the child gets from
        // getppid.
        std::string target = dir + "/" + std::to_string(::getppid()) + ".sock";
        std::strncpy(to.sun_path, target.c_str(), sizeof(to.sun_path) - 1);
        if (::sendto(raw, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)) != static_cast<ssize_t>(bytes.size()))
          return 6;
        // Stalled for longer than any send waits.
        ::usleep(2200 * 1000);
        unsigned char buffer[4096];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
          // The one-byte fillers come out first and match no reply. Taking them is what makes the
          // room the waiting answer needs.
          ssize_t n = ::recv(raw, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n < 0) {
            ::usleep(1000);
            continue;
          }
          platform::bus::Frame got;
          std::string why;
          if (platform::bus::decode(buffer, static_cast<std::size_t>(n), &got, &why) &&
              got.kind == platform::bus::kReply && got.seq == 77)
            return got.result == 1 ? 0 : 4;
        }
        return 5;
      },
      {&bus});
  ASSERT_GT(child, 0);
  int status = -1;
  // Pumps while it waits, since this process has to dispatch the copy-data and later deliver the
  // held answer. A plain blocking wait for the child would stop both.
  bool ended = pumpUntil(
      scope.loop, [&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000);
  if (!ended) waitExit(child);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "5: no answer came";
  // The procedure ran once: the answer was kept and sent again, without dispatching the copy-data
  // a second time.
  EXPECT_EQ(1, countOf(platform::WM_COPYDATA));
}

}  // namespace
