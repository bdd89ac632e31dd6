#include "messenger/apiwindow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/bus_fixture.h"
#include "platform/trace.h"

namespace messenger {
namespace {

using platform::DesktopBus;
using platform::WindowHandle;
using testsupport::forkBusProcess;
using testsupport::pumpUntil;
using testsupport::waitExit;

const platform::CopyDataRecord& recordOf(std::int64_t lParam) {
  return *reinterpret_cast<const platform::CopyDataRecord*>(static_cast<std::intptr_t>(lParam));
}

// A client on the desktop in a process of its own: it discovers the messenger's window, and takes
// nothing from its socket until its gate closes (at once when it has none). Then it writes every
// text it gets, one a line, to its report pipe and ends on WM_CLOSE, or after `expect` texts.
struct ClientProcess {
  int gate[2] = {-1, -1};
  int report[2] = {-1, -1};
  pid_t pid = -1;
  std::string reported;

  ClientProcess(const std::string& desktop, bool gated, std::size_t expect) {
    EXPECT_EQ(0, ::pipe(report));
    if (gated) {
      EXPECT_EQ(0, ::pipe(gate));
    }
    pid = forkBusProcess(desktop, [this, expect](DesktopBus& b, platform::PollLoop& loop) {
      ::close(report[0]);
      if (gate[1] >= 0) ::close(gate[1]);
      std::size_t got = 0;
      WindowHandle self = b.createWindow(
          [&](WindowHandle, std::uint32_t m, std::uint64_t, std::int64_t lp) -> std::intptr_t {
            if (m == platform::WM_CLOSE) loop.quit(0);
            if (m != platform::WM_COPYDATA) return 0;
            const auto& r = recordOf(lp);
            std::string line(static_cast<const char*>(r.data), r.byteCount);
            while (!line.empty() && line.back() == '\0') line.pop_back();
            line += '\n';
            if (::write(report[1], line.data(), line.size()) < 0) loop.quit(3);
            if (++got == expect) loop.quit(0);
            return 1;
          },
          true);
      b.postToAllTopLevel(b.registerWindowMessage("SkypeControlAPIDiscover"), self, 0);
      char c;
      if (gate[0] >= 0 && ::read(gate[0], &c, 1) < 0) return 97;
      return testsupport::serveUntilQuit(loop, 30000) ? loop.exitCode() : 98;
    });
    ::close(report[1]);
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    if (gate[0] >= 0) ::close(gate[0]);
  }
  ~ClientProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
    }
    if (gate[1] >= 0) ::close(gate[1]);
    ::close(report[0]);
  }
  void open() {
    ::close(gate[1]);
    gate[1] = -1;
  }
  // Takes what it reported so far, so that its pipe never fills.
  void collect() {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) reported.append(buffer, n);
  }
  // Every line it reported, once it ended.
  std::vector<std::string> lines() {
    ::fcntl(report[0], F_SETFL, 0);
    collect();
    const std::string& all = reported;
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(all.substr(at, end - at));
    return out;
  }
};

class ApiWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(desktop.dir().empty());
    ApiWindow::Handlers h;
    h.discover = [this](ClientId c) {
      attached.insert(c);
      window.sendAttach(c, kAttachSuccess);
    };
    h.accepts = [this](ClientId c) { return attached.count(c) != 0; };
    h.command = [](ClientId, const std::string&) {};
    h.clientGone = [this](ClientId c) {
      attached.erase(c);
      gone.push_back(c);
    };
    h.clients = [this] { return std::vector<ClientId>(attached.begin(), attached.end()); };
    std::string error;
    ASSERT_EQ(1, window.open(desktop.dir(), h, &error)) << error;
  }
  // The window of the client in process pid, once it discovered the messenger.
  ClientId clientOf(pid_t pid) {
    ClientId found = 0;
    pumpUntil(scope.loop, [&] {
      for (ClientId c : attached)
        if (DesktopBus::ownerPid(c) == pid) found = c;
      return found != 0;
    });
    return found;
  }

  testsupport::ManualLoopScope scope;
  testsupport::TempDesktop desktop;
  ApiWindow window{"test messenger"};
  std::set<ClientId> attached;
  std::vector<ClientId> gone;
};

TEST_F(ApiWindowTest, AClientThatDoesNotReadLosesItsOwnNotificationsAndNeverHoldsAnother) {
  const std::size_t count = ApiWindow::kMaxWaiting + 20;
  ClientProcess stalled(desktop.dir(), true, 0);
  ClientProcess reader(desktop.dir(), false, count);
  ClientId slow = clientOf(stalled.pid);
  ClientId fast = clientOf(reader.pid);
  ASSERT_NE(0u, slow);
  ASSERT_NE(0u, fast);

  platform::TraceCapture traces;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "USER carol ONLINESTATUS " + std::to_string(i);
    window.sendText(slow, text);
    window.sendText(fast, text);
    if (i == 100) {
      // Whatever the stalled client cannot take waits for it; nothing was lost yet.
      EXPECT_GT(window.waitingCount(slow), 50u);
      EXPECT_TRUE(gone.empty());
    }
    if (i % 64 == 0) {
      // The reader reads at its own pace (slower on a loaded machine): its backlog drains
      // between bursts, the stalled client's only grows.
      ASSERT_TRUE(pumpUntil(scope.loop, [&] {
        reader.collect();
        return window.waitingCount(fast) < 64;
      }));
    }
  }
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return !gone.empty(); }));
  EXPECT_EQ(std::vector<ClientId>{slow}, gone);
  EXPECT_EQ(0u, window.waitingCount(slow));
  EXPECT_EQ(1,
            traces.countContaining("does not read: " + std::to_string(ApiWindow::kMaxWaiting + 1) +
                                   " notifications"))
      << traces.all();
  // The reading client got everything, in order.
  int status = -1;
  ASSERT_TRUE(pumpUntil(scope.loop, [&] {
    reader.collect();
    return ::waitpid(reader.pid, &status, WNOHANG) > 0;
  }));
  reader.pid = -1;
  std::vector<std::string> got = reader.lines();
  ASSERT_EQ(count, got.size());
  EXPECT_EQ("USER carol ONLINESTATUS 0", got.front());
  EXPECT_EQ("USER carol ONLINESTATUS " + std::to_string(count - 1), got.back());
  EXPECT_EQ(0u, window.waitingCount(fast));
}

TEST_F(ApiWindowTest, ANewerStreamsListTakesThePlaceOfAnOlderOneTheClientHasNotTaken) {
  ClientProcess stalled(desktop.dir(), true, 0);
  ClientId slow = clientOf(stalled.pid);
  ASSERT_NE(0u, slow);
  int fill = 0;
  while (window.waitingCount(slow) == 0 && fill < 1000)
    window.sendText(slow, "USER carol ONLINESTATUS " + std::to_string(fill++));
  ASSERT_EQ(1u, window.waitingCount(slow));
  for (int i = 1; i <= 100; ++i)
    window.sendText(slow, "APPLICATION App STREAMS bob:" + std::to_string(i));
  window.sendText(slow, "APPLICATION Other STREAMS bob:7");
  for (int i = 101; i <= 120; ++i)
    window.sendText(slow, "APPLICATION App STREAMS bob:" + std::to_string(i));
  window.sendText(slow, "APPLICATION App RECEIVED bob:120=5");
  for (int i = 121; i <= 150; ++i)
    window.sendText(slow, "APPLICATION App STREAMS bob:" + std::to_string(i));
  // The text that found no room, the other application's list, one list before the RECEIVED
  // and one after it.
  EXPECT_EQ(5u, window.waitingCount(slow));

  stalled.open();
  ASSERT_TRUE(pumpUntil(scope.loop, [&] { return window.waitingCount(slow) == 0; }));
  scope.loop.pump(50);
  ::kill(stalled.pid, SIGKILL);
  waitExit(stalled.pid);
  stalled.pid = -1;
  std::vector<std::string> got = stalled.lines();
  ASSERT_GE(got.size(), 5u);
  std::vector<std::string> tail(got.end() - 5, got.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "USER carol ONLINESTATUS " + std::to_string(fill - 1),
                      "APPLICATION Other STREAMS bob:7", "APPLICATION App STREAMS bob:120",
                      "APPLICATION App RECEIVED bob:120=5", "APPLICATION App STREAMS bob:150"}));
}

}  // namespace
}  // namespace messenger
