#pragma once
// Trace lines: the debug channel on standard output. Start-up points standard output at the
// terminal in debug mode and at /dev/null otherwise; tests capture lines through a sink.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// printf-style; the text goes to the sink if one is set, else to standard output. Control bytes
// (below 0x20 but tab, 0x7f, and the C1 controls U+0080 to U+009F) come out as \xNN, except the
// line end that closes the text.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text as trace prints it. The second form takes any bytes, a NUL among them (\x00).
std::string escapeControls(const char* text);
std::string escapeControls(std::string_view text);

// Off: trace formats nothing (standard output is discarded anyway). A sink still gets every text.
void setTraceEnabled(bool enabled);

// A sink gets every trace text as formatted (one call per trace call). Thread-safe.
using TraceSink = std::function<void(const std::string&)>;
void setTraceSink(TraceSink sink);

// Collects every trace text while it lives; for tests.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> lines() const;
  std::string all() const;
  int count(const std::string& text) const;  // traces equal to text
  int countContaining(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace platform
