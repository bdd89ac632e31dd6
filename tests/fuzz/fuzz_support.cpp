/*
 * Gives each fuzz target a private temp folder, a way to stop with a message, a trace sink that
 * only counts, and small file and line helpers. The folder is created on the first call of
 * workFolder() and the sink is set once, so both last for the process and are shared by its
 * inputs. InWorkFolder changes the current folder of the whole process and restores it on
 * destruction.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/trace.h"

namespace fuzzsupport {
namespace {

std::atomic<std::size_t> gTraces{0};

void removeWorkFolder() {
  // The error argument keeps a failed removal from throwing during exit.
  std::error_code error;
  std::filesystem::remove_all(workFolder(), error);
}

}  // namespace

void fail(const char* file, int line, const char* condition, const char* format, ...) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  ", file, line, condition);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

const std::string& workFolder() {
  static const std::string folder = [] {
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "pontra-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  // Registered after folder is constructed: exit work runs in reverse order, so the handler still
  // finds the string alive.
  static const bool registered = (std::atexit(removeWorkFolder), true);
  (void)registered;
  return folder;
}

// An open descriptor, not a path, remembers where to return.
InWorkFolder::InWorkFolder() : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  FUZZ_CHECK(previous_ >= 0 && ::chdir(workFolder().c_str()) == 0, "cannot enter %s",
             workFolder().c_str());
}

InWorkFolder::~InWorkFolder() {
  FUZZ_CHECK(::fchdir(previous_) == 0, "cannot return to the previous folder");
  ::close(previous_);
}

void silenceTraces() {
  static const bool done = [] {
    platform::setTraceSink([](const std::string&) { ++gTraces; });
    return true;
  }();
  (void)done;
}

std::size_t traceCount() {
  return gTraces.load();
}

void writeFile(const std::string& path, const void* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr, "cannot write %s", path.c_str());
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The views point into text, which must outlive them. "a\n\nb" gives "a", "" and "b", while "a\n"
// gives just "a".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace fuzzsupport
