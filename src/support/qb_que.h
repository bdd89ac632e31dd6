#pragma once
// Bounded FIFO of tunnel packets between an endpoint's worker thread and the window thread.

#include <atomic>
#include <memory>
#include <mutex>

class QB_QUE {
 public:
  static constexpr int kEntries = 30;
  static constexpr unsigned kEntrySize = 30976;

  QB_QUE();
  ~QB_QUE();
  QB_QUE(const QB_QUE&) = delete;
  QB_QUE& operator=(const QB_QUE&) = delete;

  int enqueue(const void* packet, unsigned size);  // 1 stored, 0 refused
  int dequeue(void* buffer);  // buffer holds kEntrySize bytes; 1 taken, 0 empty
  void reset();
  int hasRoom() const;      // without the lock
  int freeEntries() const;  // without the lock

 private:
  unsigned char* entry(int index);

  char nameTag_[8];
  std::atomic<int> count_{0};
  int writeIndex_ = 0;
  int readIndex_ = 0;
  std::unique_ptr<unsigned char[]> storage_;
  std::mutex mutex_;
};
