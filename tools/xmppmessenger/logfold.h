#pragma once
// Log lines that a flood would repeat, folded: of one kind, the first goes out at once and the
// rest of the period are counted and told with the next one (or by flush() once the period is
// over). Keeps at most a bounded number of kinds, and writes at most a bounded number of lines
// a period whatever the number of kinds (a flood from many senders): the lines beyond are
// counted and told once the period is over. Loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace xmpp {

class LogFold {
 public:
  static constexpr int kMaxLinesPerPeriod = 20;

  using Log = std::function<void(const std::string& line)>;
  LogFold(std::int64_t periodMs, Log log);

  // Writes line now, or counts it when a line of this kind went out less than a period ago.
  void note(const std::string& kind, const std::string& line, std::int64_t nowMs);
  // Tells the counts whose period is over ("... (and N more like it in 10 s)").
  void flush(std::int64_t nowMs);
  void setLog(Log log) { log_ = std::move(log); }

 private:
  struct Kind {
    std::int64_t lastMs = 0;
    int held = 0;
    std::string lastLine;
  };
  std::string more(const Kind& k) const;
  // The counts whose period is over, or all of them.
  void tell(std::int64_t nowMs, bool all);
  // Whether one more line may go out now (else it is counted as held back).
  bool room(const std::string& line, std::int64_t nowMs);
  void write(const std::string& line) {
    if (log_) log_(line);
  }

  std::int64_t periodMs_;
  Log log_;
  std::map<std::string, Kind> kinds_;
  std::int64_t periodStartMs_ = 0;
  int linesThisPeriod_ = 0;
  int heldBack_ = 0;
  std::string lastHeldBack_;
};

}  // namespace xmpp
