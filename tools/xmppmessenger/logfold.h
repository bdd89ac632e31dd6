#pragma once
// Log lines that a flood would repeat, folded: of one kind, the first goes out at once and the
// rest of the period are counted and told with the next one (or by flush() once the period is
// over). Keeps at most a bounded number of kinds. Loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace xmpp {

class LogFold {
 public:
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

  std::int64_t periodMs_;
  Log log_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace xmpp
