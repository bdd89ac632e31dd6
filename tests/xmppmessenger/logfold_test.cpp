// Log lines a flood would repeat: folded per kind, and bounded per period whatever the number
// of kinds (a flood from many senders).

#include "logfold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xmpp {
namespace {

TEST(LogFoldTest, OneSenderOrManyLeaveAFewLinesAndTheCount) {
  struct Case {
    const char* name;
    int senders;
    int each;
    std::size_t linesAtOnce;
    const char* tail;  // of the line told once the period is over
  } cases[] = {
      {"one sender, 1000 times", 1, 1000, 1, " (and 999 more like it in the last 10 s)"},
      {"1000 senders, once each", 1000, 1, LogFold::kMaxLinesPerPeriod,
       " (and 979 more lines held back in the last 10 s)"},
      {"10 senders, 100 times each", 10, 100, 10, " (and 99 more like it in the last 10 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    LogFold fold(10000, [&](const std::string& line) { lines.push_back(line); });
    for (int i = 0; i < c.each; ++i)
      for (int s = 0; s < c.senders; ++s)
        fold.note("refused " + std::to_string(s), "refused sender" + std::to_string(s), 1000);
    EXPECT_EQ(c.linesAtOnce, lines.size());
    fold.flush(5000);
    EXPECT_EQ(c.linesAtOnce, lines.size()) << "nothing more within the period";
    fold.flush(11000);
    ASSERT_GT(lines.size(), c.linesAtOnce);
    EXPECT_LE(lines.size(), c.linesAtOnce + LogFold::kMaxLinesPerPeriod + 1);
    const std::string& last = lines.back();
    EXPECT_EQ(last.size() - std::string(c.tail).size(), last.rfind(c.tail)) << last;
  }
}

}  // namespace
}  // namespace xmpp
