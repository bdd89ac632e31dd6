#include "support/qb_que.h"

#include <cstring>

#include "platform/trace.h"

// Not cleared: only the entries a connection fills take memory, so an idle stream's queues
// (a team server holds two per contact) cost next to nothing.
QB_QUE::QB_QUE()
    : storage_(std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(kEntries) *
                                                               kEntrySize)) {
  std::memset(nameTag_, 0, sizeof nameTag_);
  std::memcpy(nameTag_, "QB_QUE", sizeof "QB_QUE");
  reset();
}

QB_QUE::~QB_QUE() = default;

int QB_QUE::enqueue(const void* packet, unsigned size) {
  if (size > kEntrySize) {
    platform::trace("ENQENTRY DATA_SIZE_OVER:size=%u\n", size);
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_.load(std::memory_order_relaxed) >= kEntries) {
    platform::trace("ENQUE ENTRY_OVER\n");
    return 0;
  }
  if (size > 0) std::memcpy(entry(writeIndex_), packet, size);
  // Slot 29 is followed by slot 0.
  writeIndex_ = (writeIndex_ + 1) % kEntries;
  count_.fetch_add(1, std::memory_order_release);
  return 1;
}

int QB_QUE::dequeue(void* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_.load(std::memory_order_relaxed) == 0) return 0;
  // The size given to enqueue is not kept, so the whole slot is copied and the reader must find
  // the length in the packet.
  std::memcpy(buffer, entry(readIndex_), kEntrySize);
  readIndex_ = (readIndex_ + 1) % kEntries;
  count_.fetch_sub(1, std::memory_order_release);
  return 1;
}

void QB_QUE::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_.store(0, std::memory_order_release);
    writeIndex_ = 0;
    readIndex_ = 0;
  }
  platform::trace("RESET QUE\n");
}

int QB_QUE::hasRoom() const {
  return count_.load(std::memory_order_acquire) < kEntries ? 1 : 0;
}

int QB_QUE::freeEntries() const {
  return kEntries - count_.load(std::memory_order_acquire);
}

unsigned char* QB_QUE::entry(int index) {
  return storage_.get() + static_cast<std::size_t>(index) * kEntrySize;
}
