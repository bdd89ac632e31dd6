/*
 * Checks that control bytes in trace output become \x escapes, both in what a TraceCapture
 * collects and in what reaches standard output. Tabs and one final newline stay raw, so a text
 * passed as an argument cannot start a second line.
 */
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct Case {
  const char* text;
  const char* printed;
};

// Terminal controls a contact or a messenger could put into the texts a trace line carries.
const Case kCases[] = {
    {"plain text\n", "plain text\n"},
    {"title \x1b]0;owned\x07 end\n", "title \\x1b]0;owned\\x07 end\n"},
    {"clear \x1b[2J\x1b[H\n", "clear \\x1b[2J\\x1b[H\n"},
    {"forged\nsecond line\n", "forged\\x0asecond line\n"},
    {"cr\rback\n", "cr\\x0dback\n"},
    {"del\x7f nul-free\x01\n", "del\\x7f nul-free\\x01\n"},
    {"tab\tkept\n", "tab\tkept\n"},
    {"no line end", "no line end"},
    {"two ends\n\n", "two ends\\x0a\n"},
    {"C1 CSI \xc2\x9b"
     "2J\n",
     "C1 CSI \\xc2\\x9b2J\n"},
    {"日本語はそのまま ÄÖ\n", "日本語はそのまま ÄÖ\n"},
};

TEST(TraceTest, ControlBytesArePrintedEscapedAndTheLineEndStays) {
  for (const Case& c : kCases) {
    platform::TraceCapture capture;
    platform::trace("%s", c.text);
    EXPECT_EQ(capture.all(), c.printed) << c.printed;
  }
}

TEST(TraceTest, StandardOutputGetsTheEscapedText) {
  // Empties the stdio buffer first, or earlier output would end up in the temporary file.
  std::fflush(stdout);
  char path[] = "/tmp/pontra-trace-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  platform::trace("->(0): APPLICATION App READ bob:1 %s\n", "\x1b]2;pwned\x07\x1b[2J");
  // The line must leave the buffer while descriptor 1 still points at the file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string written(256, '\0');
  // Reads from offset 0 explicitly, because the writes moved the offset both descriptors share.
  ssize_t n = ::pread(file, written.data(), written.size(), 0);
  ::close(file);
  ::unlink(path);
  ASSERT_GT(n, 0);
  written.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(written, "->(0): APPLICATION App READ bob:1 \\x1b]2;pwned\\x07\\x1b[2J\n");
}

}  // namespace
