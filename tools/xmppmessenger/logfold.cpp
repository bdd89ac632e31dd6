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

void LogFold::note(const std::string& kind, const std::string& line, std::int64_t nowMs) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    // Many senders at once: the oldest counts go out now, and the table starts again.
    if (kinds_.size() >= kMaxKinds) {
      flush(nowMs + periodMs_);
      kinds_.clear();
    }
    it = kinds_.emplace(kind, Kind{}).first;
  }
  Kind& k = it->second;
  if (k.lastMs != 0 && nowMs - k.lastMs < periodMs_) {
    ++k.held;
    k.lastLine = line;
    return;
  }
  std::string tail = k.held > 0 ? more(k) : "";
  k.lastMs = nowMs;
  k.held = 0;
  if (log_) log_(line + tail);
}

void LogFold::flush(std::int64_t nowMs) {
  for (auto& [kind, k] : kinds_) {
    if (k.held == 0 || nowMs - k.lastMs < periodMs_) continue;
    std::string line = k.lastLine + more(k);
    k.lastMs = nowMs;
    k.held = 0;
    if (log_) log_(line);
  }
}

}  // namespace xmpp
