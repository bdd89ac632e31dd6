/*
 * Formats a trace text, escapes its control bytes and hands it to the sink or to standard output.
 * One mutex guards the sink and is held during delivery, so texts from several threads do not mix.
 * Two atomic flags let a call return before any formatting when nobody would get the text.
 */
#include "platform/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

TraceSink& sinkSlot() {
  static TraceSink sink;
  return sink;
}

std::atomic<bool> gEnabled{true};
std::atomic<bool> gHasSink{false};

}  // namespace

std::string escapeControls(const char* text) {
  return escapeControls(std::string_view(text));
}

std::string escapeControls(std::string_view text) {
  std::string out;
  std::size_t length = text.size();
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    bool lineEnd = byte == '\n' && i + 1 == length;
    // U+0080 to U+009F in UTF-8: C1 controls, which some terminals take as escape sequences.
    bool c1 = byte == 0xC2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // A byte 0x1b becomes the four characters \x1b; the pair c2 9b becomes \xc2\x9b, with ++i
    // below stepping over its second byte.
    if ((byte < 0x20 && byte != '\t' && !lineEnd) || byte == 0x7F || c1) {
      char code[16];
      if (c1) {
        std::snprintf(code, sizeof code, "\\xc2\\x%02x", static_cast<unsigned char>(text[++i]));
      } else {
        std::snprintf(code, sizeof code, "\\x%02x", byte);
      }
      out += code;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

void trace(const char* format, ...) {
  if (!gEnabled.load(std::memory_order_relaxed) && !gHasSink.load(std::memory_order_relaxed))
    return;
  // Longer texts are cut to 2047 bytes, and a closing line end is then lost with the rest.
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  // Trace lines carry messenger and peer text: none of it may drive the operator's terminal.
  std::string text = escapeControls(buffer);
  std::lock_guard<std::mutex> lock(sinkMutex());
  // The sink runs under the mutex, which is not recursive: a sink that calls trace or setTraceSink
  // would lock itself out.
  if (sinkSlot()) {
    sinkSlot()(text);
    return;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void setTraceEnabled(bool enabled) {
  gEnabled.store(enabled);
}

void setTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  gHasSink.store(static_cast<bool>(sink));
  sinkSlot() = std::move(sink);
}

TraceCapture::TraceCapture() {
  setTraceSink([this](const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(s);
  });
}

// Clears whatever sink is set, so captures do not nest. Taking the sink mutex here also waits for
// a delivery still using lines_.
TraceCapture::~TraceCapture() {
  setTraceSink(nullptr);
}

std::vector<std::string> TraceCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string TraceCapture::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

int TraceCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) n += (l == text);
  return n;
}

int TraceCapture::countContaining(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) n += (l.find(text) != std::string::npos);
  return n;
}

void TraceCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace platform
