#pragma once
// Ground shared by the fuzz targets: an entry-point name that the replay test can rename, a check
// that stops the run with a message, and one private work folder per process.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The replay test links every target into one binary and gives each entry its own name.
#ifndef PONTRA_FUZZ_ENTRY
#define PONTRA_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

#define FUZZ_CHECK(condition, ...)                                                    \
  do {                                                                                \
    if (!(condition)) fuzzsupport::fail(__FILE__, __LINE__, #condition, __VA_ARGS__); \
  } while (0)

namespace fuzzsupport {

[[noreturn]] void fail(const char* file, int line, const char* condition, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// A folder of this process under the system's temp folder, removed at exit.
const std::string& workFolder();

// Makes the work folder the current one while it lives (the settings live in the current
// folder); libFuzzer's own relative paths keep working outside.
class InWorkFolder {
 public:
  InWorkFolder();
  ~InWorkFolder();
  InWorkFolder(const InWorkFolder&) = delete;
  InWorkFolder& operator=(const InWorkFolder&) = delete;

 private:
  int previous_;
};

// Trace lines go nowhere (they would cost more than the code under test); counted for checks.
void silenceTraces();
std::size_t traceCount();

void writeFile(const std::string& path, const void* data, std::size_t size);
std::string readFile(const std::string& path);

// The input cut into lines at '\n' (a last line without '\n' counts).
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace fuzzsupport
