#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp/qb_ftplinereader.h"

namespace {

// Each line as text|end, a line too long as text|LONG.
std::vector<std::string> linesOf(QB_FTPLINEREADER& reader, const std::vector<std::string>& parts) {
  std::vector<std::string> lines;
  for (const std::string& part : parts) {
    reader.feed(reinterpret_cast<const unsigned char*>(part.data()), part.size(),
                [&](const QB_FTPLINEREADER::Line& line) {
                  std::string end = line.tooLong ? "LONG" : std::string(line.end);
                  lines.push_back(std::string(line.text) + "|" + end);
                });
  }
  return lines;
}

TEST(FtpLineReader, LinesAcrossAndWithinPackets) {
  struct Case {
    const char* name;
    QB_FTPLINEREADER::Ends ends;
    std::vector<std::string> parts;
    std::vector<std::string> lines;
    std::size_t held;
  };
  using R = QB_FTPLINEREADER;
  const Case cases[] = {
      {"twoInOnePacket", R::kLineFeed, {"NOOP\r\nPORT 1\r\n"}, {"NOOP|\r\n", "PORT 1|\r\n"}, 0},
      {"splitWord", R::kLineFeed, {"PO", "RT 1\r\n"}, {"PORT 1|\r\n"}, 0},
      {"splitEnd", R::kLineFeed, {"PORT 1\r", "\n"}, {"PORT 1|\r\n"}, 0},
      {"bareLineFeed", R::kLineFeed, {"A\nB\n"}, {"A|\n", "B|\n"}, 0},
      {"bareCarriageReturnIsText", R::kLineFeed, {"A\rB\r\n"}, {"A\rB|\r\n"}, 0},
      {"unendedIsHeld", R::kLineFeed, {"PORT 1,2"}, {}, 8},
      {"carriageReturnEnds", R::kCarriageReturnOrLineFeed, {"A\rB\r\n"}, {"A|\r", "B|\r\n"}, 0},
      {"carriageReturnAtAPacketsEnd",
       R::kCarriageReturnOrLineFeed,
       {"A\r", "\nB\r", "C\n"},
       {"A|\r\n", "B|\r", "C|\n"},
       0},
      {"lastCarriageReturnWaits", R::kCarriageReturnOrLineFeed, {"A\r"}, {}, 2},
      {"emptyLines", R::kCarriageReturnOrLineFeed, {"\n\r\n"}, {"|\n", "|\r\n"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QB_FTPLINEREADER reader(c.ends);
    EXPECT_EQ(linesOf(reader, c.parts), c.lines);
    EXPECT_EQ(reader.held(), c.held);
  }
}

// A line too long is given once with its first kMaxLine bytes; the rest of it, its end
// included, is skipped, and the next line is read as usual.
TEST(FtpLineReader, LineTooLongIsGivenOnceAndSkipped) {
  const std::size_t max = QB_FTPLINEREADER::kMaxLine;
  for (auto ends : {QB_FTPLINEREADER::kLineFeed, QB_FTPLINEREADER::kCarriageReturnOrLineFeed}) {
    SCOPED_TRACE(ends);
    QB_FTPLINEREADER reader(ends);
    const std::string longest(max, 'a');
    EXPECT_EQ(linesOf(reader, {longest + "\r\n"}), std::vector<std::string>{longest + "|\r\n"});
    std::vector<std::string> lines = linesOf(
        reader, {std::string(max - 1, 'b'), "cc", std::string(3000, 'd'), "\r", "\nOK\r\n"});
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(max - 1, 'b') + "c|LONG", "OK|\r\n"}));
    EXPECT_EQ(reader.held(), 0u);
  }
}

TEST(FtpLineReader, ResetForgetsWhatWasBegun) {
  QB_FTPLINEREADER reader(QB_FTPLINEREADER::kCarriageReturnOrLineFeed);
  linesOf(reader, {std::string(QB_FTPLINEREADER::kMaxLine + 1, 'x')});
  linesOf(reader, {"PO"});
  reader.reset();
  EXPECT_EQ(reader.held(), 0u);
  EXPECT_EQ(linesOf(reader, {"RT 1\r\n"}), std::vector<std::string>{"RT 1|\r\n"});
}

}  // namespace
