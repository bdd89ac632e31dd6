#include "platform/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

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

void trace(const char* format, ...) {
  if (!gEnabled.load(std::memory_order_relaxed) && !gHasSink.load(std::memory_order_relaxed))
    return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sinkSlot()) {
    sinkSlot()(std::string(buffer));
    return;
  }
  std::fputs(buffer, stdout);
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
