#include "tunnel/qb_refusalfolds.h"

#include <cstdio>

#include "platform/messages.h"

int QB_REFUSALFOLDS::count(const char* user, int kind, const std::string& line) {
  for (Fold& fold : folds_) {
    if (fold.kind != kind || fold.user != user) continue;
    fold.lastLine = line.substr(0, kMaxLineSize);
    ++fold.count;
    return 0;
  }
  if (folds_.size() < kMaxFolds) {
    folds_.push_back(Fold{user, kind, std::string(), 0, kFoldTicks});
    return 1;
  }
  if (othersCount_++ == 0 && othersTicksLeft_ <= 0) othersTicksLeft_ = kFoldTicks;
  return 0;
}

void QB_REFUSALFOLDS::tick(const Writer& write) {
  for (std::size_t i = 0; i < folds_.size();) {
    Fold& fold = folds_[i];
    if (--fold.ticksLeft > 0) {
      ++i;
      continue;
    }
    if (fold.count == 0) {
      folds_.erase(folds_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    writeFold(fold, write);
    fold.count = 0;
    fold.ticksLeft = kFoldTicks;
    ++i;
  }
  if (othersTicksLeft_ > 0 && --othersTicksLeft_ == 0 && othersCount_ > 0) {
    writeOthers(write);
    othersTicksLeft_ = kFoldTicks;
  }
}

void QB_REFUSALFOLDS::flush(const Writer& write) {
  for (const Fold& fold : folds_)
    if (fold.count > 0) writeFold(fold, write);
  if (othersCount_ > 0) writeOthers(write);
  folds_.clear();
  othersTicksLeft_ = 0;
}

void QB_REFUSALFOLDS::writeFold(const Fold& fold, const Writer& write) {
  char more[64];
  std::snprintf(more, sizeof more, platform::translate(N_(" 他%d件")), fold.count);
  write(fold.lastLine + more);
}

void QB_REFUSALFOLDS::writeOthers(const Writer& write) {
  char line[128];
  std::snprintf(line, sizeof line, platform::translate(N_("ほかの相手の要求を拒否 %d件")),
                othersCount_);
  write(line);
  othersCount_ = 0;
}
