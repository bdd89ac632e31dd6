#include "ap2ap/qb_streamrefusals.h"

std::string QB_STREAMREFUSALS::key(const char* user, int id) {
  return std::string(user) + ":" + std::to_string(id);
}

int QB_STREAMREFUSALS::request(const char* user, int id) {
  // Beyond the bound a refusal is left for the next list that names the stream.
  if (requests_.size() >= kMaxRemembered || isRemembered(user, id)) return 0;
  if (!requested_.insert(key(user, id)).second) return 0;
  requests_.push_back(Reference{user, id});
  return 1;
}

std::vector<QB_STREAMREFUSALS::Reference> QB_STREAMREFUSALS::takeRequests() {
  std::vector<Reference> taken;
  taken.swap(requests_);
  requested_.clear();
  return taken;
}

int QB_STREAMREFUSALS::isRemembered(const char* user, int id) const {
  return remembered_.count(key(user, id)) != 0 ? 1 : 0;
}

void QB_STREAMREFUSALS::remember(const char* user, int id) {
  std::string k = key(user, id);
  // A key already known keeps its first time stamp, so the queue stays sorted by age and free of
  // duplicates.
  if (!remembered_.insert(k).second) return;
  order_.emplace_back(std::move(k), now_);
  if (order_.size() > kMaxRemembered) {
    remembered_.erase(order_.front().first);
    order_.pop_front();
  }
}

void QB_STREAMREFUSALS::forgetReferences() {
  remembered_.clear();
  order_.clear();
  requests_.clear();
  requested_.clear();
}

int QB_STREAMREFUSALS::count(const char* user, int id) {
  for (Fold& fold : folds_) {
    if (fold.user != user) continue;
    fold.lastId = id;
    ++fold.count;
    return 0;
  }
  if (folds_.size() < kMaxContacts) {
    folds_.push_back(Fold{user, id, 0, kFoldTicks});
    return 1;
  }
  // A refusal during a window that is already running only raises the count and does not prolong
  // the window.
  if (othersCount_++ == 0 && othersTicksLeft_ <= 0) othersTicksLeft_ = kFoldTicks;
  return 0;
}

void QB_STREAMREFUSALS::tick(const Writer& write) {
  ++now_;
  while (!order_.empty() && now_ - order_.front().second >= kRememberTicks) {
    remembered_.erase(order_.front().first);
    order_.pop_front();
  }
  // The index advances only past entries that stay, because an erase moves the next one into the
  // same place.
  for (std::size_t i = 0; i < folds_.size();) {
    Fold& fold = folds_[i];
    if (--fold.ticksLeft > 0) {
      ++i;
      continue;
    }
    // A window without repeats closes the fold, so the contact's next refusal is again reported in
    // full.
    if (fold.count == 0) {
      folds_.erase(folds_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    write(fold.user.c_str(), fold.lastId, fold.count);
    fold.count = 0;
    fold.ticksLeft = kFoldTicks;
    ++i;
  }
  if (othersTicksLeft_ > 0 && --othersTicksLeft_ == 0 && othersCount_ > 0) {
    write(nullptr, 0, othersCount_);
    othersCount_ = 0;
    othersTicksLeft_ = kFoldTicks;
  }
}

void QB_STREAMREFUSALS::flush(const Writer& write) {
  for (const Fold& fold : folds_)
    if (fold.count > 0) write(fold.user.c_str(), fold.lastId, fold.count);
  if (othersCount_ > 0) write(nullptr, 0, othersCount_);
  folds_.clear();
  othersCount_ = 0;
  othersTicksLeft_ = 0;
  forgetReferences();
}
