/*
 * Thins out log lines with two limits, one for each kind and one for all kinds together. note()
 * writes a kind's first line and counts repeats until a period has passed; room() then lets a line
 * through or adds it to the held-back count. flush() has to be called regularly, because lines
 * held back by room() are told only through tell(). The caller passes the time, so every call must
 * use the same clock.
 */
#include "logfold.h"

namespace xmpp {
namespace {

constexpr std::size_t kMaxKinds = 256;

}  // namespace

LogFold::LogFold(std::int64_t periodMs, Log log) : periodMs_(periodMs), log_(std::move(log)) {}

std::string LogFold::more(const Kind& k) const {
  return " (and " + std::to_string(k.held) + " more like it in the last " +
         std::to_string(periodMs_ / 1000) + " s)";
}

bool LogFold::room(const std::string& line, std::int64_t nowMs) {
  if (periodStartMs_ == 0 || nowMs - periodStartMs_ >= periodMs_) {
    periodStartMs_ = nowMs;
    linesThisPeriod_ = 0;
  }
  if (linesThisPeriod_ < kMaxLinesPerPeriod) {
    ++linesThisPeriod_;
    return true;
  }
  ++heldBack_;
  lastHeldBack_ = line;
  return false;
}

void LogFold::note(const std::string& kind, const std::string& line, std::int64_t nowMs) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    // Many senders at once: the oldest counts go out now, and the table starts again.
    if (kinds_.size() >= kMaxKinds) {
      tell(nowMs, true);
      kinds_.clear();
    }
    it = kinds_.emplace(kind, Kind{}).first;
  }
  Kind& k = it->second;
  // With a period of 10000, a line at 5000 is written, one at 9000 is counted, and one at 15000
  // goes out with "1 more".
  if (k.lastMs != 0 && nowMs - k.lastMs < periodMs_) {
    ++k.held;
    k.lastLine = line;
    return;
  }
  std::string tail = k.held > 0 ? more(k) : "";
  k.lastMs = nowMs;
  k.held = 0;
  if (room(line + tail, nowMs)) write(line + tail);
}

void LogFold::flush(std::int64_t nowMs) {
  tell(nowMs, false);
}

void LogFold::tell(std::int64_t nowMs, bool all) {
  for (auto& [kind, k] : kinds_) {
    if (k.held == 0 || (!all && nowMs - k.lastMs < periodMs_)) continue;
    std::string line = k.lastLine + more(k);
    k.lastMs = nowMs;
    k.held = 0;
    if (room(line, nowMs)) write(line);
  }
  if (heldBack_ > 0 && nowMs - periodStartMs_ >= periodMs_) {
    // The last line is quoted in full, so the count leaves it out: 5 held back reads as that line
    // and 4 more.
    std::string line = heldBack_ == 1 ? lastHeldBack_
                                      : lastHeldBack_ + " (and " + std::to_string(heldBack_ - 1) +
                                            " more lines held back in the last " +
                                            std::to_string(periodMs_ / 1000) + " s)";
    heldBack_ = 0;
    periodStartMs_ = nowMs;
    // The summary itself is the first line of the new period.
    linesThisPeriod_ = 1;
    write(line);
  }
}

}  // namespace xmpp
