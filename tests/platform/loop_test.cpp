#include "platform/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

namespace {

// A pipe whose read end a loop watches; each handler call drains it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC)); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void fill() { EXPECT_EQ(1, write(fds[1], "x", 1)); }
  void drain() {
    char buffer[64];
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
  }
};

// A task that posts itself again each time it runs (as the bus does while frames keep arriving
// during its sends) must leave room for the timers between its runs.
TEST(PollLoopTest, TaskThatKeepsPostingItselfDoesNotStarveTimers) {
  platform::PollLoop loop;
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool timerFired = false;
  bool firedWhilePosting = false;
  int runs = 0;
  std::function<void()> task = [&] {
    ++runs;
    if (timerFired || std::chrono::steady_clock::now() > giveUp) return;
    loop.post(task);
  };
  loop.startTimer(20, [&] {
    if (!timerFired) firedWhilePosting = std::chrono::steady_clock::now() <= giveUp;
    timerFired = true;
    loop.quit(0);
  });
  loop.post(task);
  loop.runFor(3000);
  EXPECT_TRUE(timerFired);
  EXPECT_TRUE(firedWhilePosting) << runs << " runs of the task before the timer";
}

TEST(PollLoopTest, PostedTasksRunInOrderWithoutWaitingForATimer) {
  platform::PollLoop loop;
  std::vector<int> order;
  loop.startTimer(1000, [] {});
  loop.post([&] {
    order.push_back(1);
    loop.post([&] {
      order.push_back(3);
      loop.quit(0);
    });
  });
  loop.post([&] { order.push_back(2); });
  auto start = std::chrono::steady_clock::now();
  loop.runFor(2000);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// The loop keeps its poll set between passes: watches added or removed in between, or by a
// handler, must still count from the next pass on.
TEST(PollLoopTest, WatchesAddedOrRemovedBetweenPassesAreHonoured) {
  platform::PollLoop loop;
  Pipe a, b;
  int heardA = 0, heardB = 0;
  int watchA = loop.watchReadable(a.fds[0], [&] { a.drain(), ++heardA; });
  a.fill();
  loop.runFor(30);
  EXPECT_EQ(1, heardA);

  // Added by a handler: polled from the next pass of the same run.
  a.fill();
  b.fill();
  int watchB = 0;
  loop.unwatch(watchA);
  watchA = loop.watchReadable(a.fds[0], [&] {
    a.drain(), ++heardA;
    if (watchB == 0) watchB = loop.watchReadable(b.fds[0], [&] { b.drain(), ++heardB; });
  });
  loop.runFor(30);
  EXPECT_EQ(2, heardA);
  EXPECT_EQ(1, heardB);

  loop.unwatch(watchA);
  a.fill();
  b.fill();
  loop.runFor(30);
  EXPECT_EQ(2, heardA);
  EXPECT_EQ(2, heardB);
}

TEST(PollLoopTest, WatchRemovedByAnEarlierHandlerOfThePassIsNotCalled) {
  platform::PollLoop loop;
  Pipe a, b;
  int heardB = 0;
  int watchB = 0;
  loop.watchReadable(a.fds[0], [&] {
    a.drain();
    loop.unwatch(watchB);
  });
  watchB = loop.watchReadable(b.fds[0], [&] { b.drain(), ++heardB; });
  a.fill();
  b.fill();
  loop.runFor(30);
  EXPECT_EQ(0, heardB);
}

// A handler that waits in the loop itself (a nested run) changes the watches under the outer
// pass; the outer pass goes on with the set it polled.
TEST(PollLoopTest, NestedRunInsideAHandlerLeavesTheOuterPassIntact) {
  platform::PollLoop loop;
  Pipe a, b, c;
  int heardA = 0, heardB = 0, heardC = 0;
  int watchB = 0;
  loop.watchReadable(a.fds[0], [&] {
    a.drain(), ++heardA;
    loop.unwatch(watchB);
    loop.watchReadable(c.fds[0], [&] { c.drain(), ++heardC; });
    c.fill();
    loop.runFor(20);
  });
  watchB = loop.watchReadable(b.fds[0], [&] { b.drain(), ++heardB; });
  a.fill();
  b.fill();
  loop.runFor(60);
  EXPECT_EQ(1, heardA);
  EXPECT_EQ(0, heardB);
  EXPECT_EQ(1, heardC);
  c.fill();
  loop.runFor(30);
  EXPECT_EQ(2, heardC);
}

// A datagram socket pair whose sending end is full: writable again only once the other end reads.
struct FullPair {
  int fds[2] = {-1, -1};
  FullPair() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char block[1024] = {};
    for (int i = 0; i < 100000 && send(fds[0], block, sizeof block, 0) > 0; ++i) {
    }
  }
  ~FullPair() {
    close(fds[0]);
    close(fds[1]);
  }
  void drain() {
    char buffer[2048];
    while (recv(fds[1], buffer, sizeof buffer, 0) > 0) {
    }
  }
};

TEST(LoopWritableTest, AWritableWatchFiresOnlyOnceTheFullSocketHasRoom) {
  platform::ManualLoop manual;
  platform::PollLoop poll;
  for (platform::BasicLoop* loop :
       {static_cast<platform::BasicLoop*>(&manual), static_cast<platform::BasicLoop*>(&poll)}) {
    SCOPED_TRACE(loop == &manual ? "manual loop" : "poll loop");
    FullPair pair;
    int calls = 0;
    int watch = loop->watchWritable(pair.fds[0], [&] { ++calls; });
    auto pass = [&] {
      if (loop == &manual)
        manual.pump(0);
      else
        poll.runFor(5);
    };
    pass();
    EXPECT_EQ(0, calls);
    pair.drain();
    pass();
    EXPECT_GT(calls, 0);
    loop->unwatch(watch);
    int before = calls;
    pass();
    EXPECT_EQ(before, calls);
  }
}

}  // namespace
