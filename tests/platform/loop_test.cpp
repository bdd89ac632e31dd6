#include "platform/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace {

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

}  // namespace
