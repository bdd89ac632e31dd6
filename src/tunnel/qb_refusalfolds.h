#pragma once
// The event-log lines of what a contact's packets are refused (data links it did not get,
// replies nobody asked for, FTP texts that were not passed on), folded so that a contact
// cannot fill the log: per contact and kind of refusal, the first in a window of kFoldTicks is
// written in full, the others are counted and written at the end of the window as one line,
// the last one's with " 他%d件". Time is the model's 20 ms tick; window thread only; bounded.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class QB_REFUSALFOLDS {
 public:
  static constexpr int kFoldTicks = 500;        // 10 s
  static constexpr std::size_t kMaxFolds = 64;  // beyond these, one count for all others
  static constexpr std::size_t kMaxLineSize = 512;

  using Writer = std::function<void(const std::string& line)>;

  // 1 when this refusal opens its window: the caller writes its lines in full now. Otherwise 0:
  // it is counted, and line is kept for the folded one.
  int count(const char* user, int kind, const std::string& line);
  void tick(const Writer& write);
  // Writes every count still open and forgets the windows.
  void flush(const Writer& write);
  std::size_t foldCount() const { return folds_.size(); }

 private:
  struct Fold {
    std::string user;
    int kind = 0;
    std::string lastLine;
    int count = 0;
    int ticksLeft = 0;
  };
  static void writeFold(const Fold& fold, const Writer& write);
  void writeOthers(const Writer& write);

  std::vector<Fold> folds_;
  int othersCount_ = 0;
  int othersTicksLeft_ = 0;
};
