/*
 * Checks a queue of 30 fixed-size entries: its order, its limits and the lines it traces when it
 * refuses a packet. Packets carry their own number in their bytes, so a lost, swapped or damaged
 * one shows when it comes out. The fixture cases run on one thread and share one queue and one
 * output buffer within a test. The last case moves packets from a producer thread to a consumer
 * thread with no lock in the test. A trace capture is set up before the call whose lines it
 * counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/trace.h"
#include "support/qb_que.h"

namespace {

// A packet whose bytes tell its number: 4 bytes of number, then a pattern from it.
std::vector<unsigned char> makePacket(std::uint32_t n, std::size_t size) {
  std::vector<unsigned char> p(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The number goes in lowest byte first, as numberOf reads it back; the rest is n + i cut to 8
    // bits. For n = 300 and size 6 the bytes are 44, 1, 0, 0, 48, 49.
    p[i] = i < 4 ? static_cast<unsigned char>(n >> (8 * i)) : static_cast<unsigned char>(n + i);
  }
  return p;
}

std::uint32_t numberOf(const unsigned char* p) {
  // The top byte is widened before its shift, as p[3] promotes to int and 128 << 24 does not fit
  // one.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

class QueTest : public ::testing::Test {
 protected:
  int put(std::uint32_t n, std::size_t size = 16) {
    auto p = makePacket(n, size);
    return que_.enqueue(p.data(), static_cast<unsigned>(p.size()));
  }

  QB_QUE que_;
  // One whole entry long, since dequeue takes no size and can write more than the packet's own
  // length.
  std::vector<unsigned char> out_ = std::vector<unsigned char>(QB_QUE::kEntrySize);
};

TEST_F(QueTest, ThirtyFitTheThirtyFirstIsRefused) {
  for (std::uint32_t i = 0; i < 30; ++i) ASSERT_EQ(put(i), 1) << i;
  EXPECT_EQ(que_.hasRoom(), 0);
  EXPECT_EQ(que_.freeEntries(), 0);
  platform::TraceCapture trace;
  EXPECT_EQ(put(30), 0);
  EXPECT_EQ(trace.count("ENQUE ENTRY_OVER\n"), 1);
  ASSERT_EQ(que_.dequeue(out_.data()), 1);
  EXPECT_EQ(numberOf(out_.data()), 0u);
  EXPECT_EQ(que_.hasRoom(), 1);
  EXPECT_EQ(put(31), 1);
  // The refused packet left no trace in the order.
  for (std::uint32_t expected = 1; expected < 30; ++expected) {
    ASSERT_EQ(que_.dequeue(out_.data()), 1);
    EXPECT_EQ(numberOf(out_.data()), expected);
  }
  ASSERT_EQ(que_.dequeue(out_.data()), 1);
  EXPECT_EQ(numberOf(out_.data()), 31u);
  EXPECT_EQ(que_.dequeue(out_.data()), 0);
}

TEST_F(QueTest, EntrySizeFitsOneByteMoreIsRefused) {
  platform::TraceCapture trace;
  auto big = makePacket(7, QB_QUE::kEntrySize);
  EXPECT_EQ(que_.enqueue(big.data(), QB_QUE::kEntrySize), 1);
  auto over = makePacket(8, QB_QUE::kEntrySize + 1);
  EXPECT_EQ(que_.enqueue(over.data(), QB_QUE::kEntrySize + 1), 0);
  // The traced size is the refused length, so this text also fixes kEntrySize at 30976.
  EXPECT_EQ(trace.count("ENQENTRY DATA_SIZE_OVER:size=30977\n"), 1);
  EXPECT_EQ(que_.freeEntries(), 29);
  ASSERT_EQ(que_.dequeue(out_.data()), 1);
  EXPECT_EQ(out_, big);
  EXPECT_EQ(que_.dequeue(out_.data()), 0);
}

TEST_F(QueTest, EmptyPacketIsAnEntry) {
  EXPECT_EQ(que_.enqueue(nullptr, 0), 1);
  EXPECT_EQ(que_.freeEntries(), 29);
  EXPECT_EQ(que_.dequeue(out_.data()), 1);
  EXPECT_EQ(que_.freeEntries(), 30);
}

TEST_F(QueTest, DequeueOnEmptyLeavesBufferAlone) {
  // The buffer starts as zeros, so without this fill a dequeue that wrote zeros would go
  // unnoticed.
  std::fill(out_.begin(), out_.end(), 0x5A);
  EXPECT_EQ(que_.dequeue(out_.data()), 0);
  for (unsigned char b : out_) ASSERT_EQ(b, 0x5A);
}

TEST_F(QueTest, OrderHoldsAcrossTheWrap) {
  // Keeps 7 packets in flight while 100 pass, so the indexes wrap three times at odd points.
  std::uint32_t next = 0;
  for (; next < 7; ++next) ASSERT_EQ(put(next, 10 + next), 1);
  for (std::uint32_t expected = 0; expected < 100; ++expected) {
    ASSERT_EQ(que_.dequeue(out_.data()), 1);
    auto want = makePacket(expected, 10 + expected);
    ASSERT_EQ(std::memcmp(out_.data(), want.data(), want.size()), 0) << expected;
    if (next < 100) {
      ASSERT_EQ(put(next, 10 + next), 1);
      ++next;
    }
    // What is still queued is next - expected - 1. After the first round that is 8 - 0 - 1 = 7, so
    // 23 are free; once next stops at 100 it falls to 0.
    EXPECT_EQ(que_.freeEntries(), 30 - static_cast<int>(next - expected - 1));
  }
  EXPECT_EQ(que_.dequeue(out_.data()), 0);
}

TEST_F(QueTest, ShortPacketKeepsOlderBytesBehindIt) {
  // Fill all 30 entries once so that entry 0 comes round again.
  auto long1 = makePacket(1, 100);
  ASSERT_EQ(que_.enqueue(long1.data(), 100), 1);
  for (int i = 1; i < 30; ++i) ASSERT_EQ(put(100 + i), 1);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(que_.dequeue(out_.data()), 1);
  const unsigned char shortPacket[3] = {0xF1, 0xF2, 0xF3};
  ASSERT_EQ(que_.enqueue(shortPacket, 3), 1);
  ASSERT_EQ(que_.dequeue(out_.data()), 1);
  EXPECT_EQ(out_[0], 0xF1);
  EXPECT_EQ(out_[2], 0xF3);
  // Bytes 4 to 15 of out_ were last written by packet 129, so this match shows that dequeue copied
  // the old bytes of entry 0 along with the 3 new ones.
  EXPECT_EQ(std::memcmp(out_.data() + 3, long1.data() + 3, 97), 0);
}

TEST_F(QueTest, ResetDropsEverything) {
  for (std::uint32_t i = 0; i < 12; ++i) ASSERT_EQ(put(i), 1);
  platform::TraceCapture trace;
  que_.reset();
  EXPECT_EQ(trace.count("RESET QUE\n"), 1);
  EXPECT_EQ(que_.freeEntries(), 30);
  EXPECT_EQ(que_.hasRoom(), 1);
  EXPECT_EQ(que_.dequeue(out_.data()), 0);
  ASSERT_EQ(put(77), 1);
  ASSERT_EQ(que_.dequeue(out_.data()), 1);
  EXPECT_EQ(numberOf(out_.data()), 77u);
}

TEST(QueThreads, ProducerAndConsumerMoveEveryPacketInOrder) {
  constexpr std::uint32_t kPackets = 100000;
  QB_QUE que;
  platform::TraceCapture trace;  // keeps the full-queue lines off the console
  std::thread producer([&] {
    for (std::uint32_t n = 0; n < kPackets; ++n) {
      auto p = makePacket(n, 4 + n % 64);
      while (que.hasRoom() == 0) std::this_thread::yield();
      // Only this thread adds entries, so the room it saw is still there.
      if (que.enqueue(p.data(), static_cast<unsigned>(p.size())) != 1) std::abort();
    }
  });
  std::vector<unsigned char> buffer(QB_QUE::kEntrySize);
  std::uint32_t expected = 0, wrong = 0;
  while (expected < kPackets) {
    if (que.dequeue(buffer.data()) == 0) {
      std::this_thread::yield();
      continue;
    }
    auto want = makePacket(expected, 4 + expected % 64);
    // Mismatches are counted, as an ASSERT would return while the producer is still joinable, and
    // destroying such a thread ends the process.
    if (std::memcmp(buffer.data(), want.data(), want.size()) != 0) ++wrong;
    ++expected;
  }
  producer.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(que.dequeue(buffer.data()), 0);
  EXPECT_EQ(que.freeEntries(), 30);
  EXPECT_EQ(trace.count("ENQUE ENTRY_OVER\n"), 0);
}

}  // namespace
