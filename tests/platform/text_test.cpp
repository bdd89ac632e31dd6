/*
 * Checks two UTF-8 helpers: one finds how many bytes of a text fit a limit without splitting a
 * character, the other copies under that rule and returns the bytes copied without the NUL.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Utf8Fit, CutsBeforeTheCharacterThatDoesNotFit) {
  // "aあ😀" is 1 + 3 + 4 bytes.
  const char* text = "a\xE3\x81\x82\xF0\x9F\x98\x80";
  struct Case {
    std::size_t maxBytes;
    std::size_t expected;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 4}, {7, 4}, {8, 8}, {100, 8}};
  for (const Case& c : cases)
    EXPECT_EQ(platform::utf8Fit(text, c.maxBytes), c.expected) << c.maxBytes;
}

TEST(CopyText, CopiesWholeTextThatFits) {
  char dest[16];
  std::memset(dest, 'X', sizeof dest);
  EXPECT_EQ(platform::copyText(dest, sizeof dest, "設定１"), 9u);
  EXPECT_STREQ(dest, "設定１");
  // Nine bytes of text and the NUL fill indexes 0 to 9, so 10 keeps its filler.
  EXPECT_EQ(dest[10], 'X');
}

TEST(CopyText, CutsOnBoundaryAndNeverWritesPastDestination) {
  char dest[12];
  std::memset(dest, 'X', sizeof dest);
  // Room for 7 bytes: the third 3-byte character is left out entirely.
  EXPECT_EQ(platform::copyText(dest, 8, "設定１"), 6u);
  EXPECT_STREQ(dest, "設定");
  // The NUL sits at index 6; the unused byte 7 is not padded.
  EXPECT_EQ(dest[7], 'X');
  EXPECT_EQ(dest[8], 'X');
}

TEST(CopyText, TinyDestinations) {
  char dest[2] = {'X', 'X'};
  // Size 0 has no room even for the NUL, so nothing is written.
  EXPECT_EQ(platform::copyText(dest, 0, "abc"), 0u);
  EXPECT_EQ(dest[0], 'X');
  EXPECT_EQ(platform::copyText(dest, 1, "abc"), 0u);
  EXPECT_EQ(dest[0], '\0');
  EXPECT_EQ(dest[1], 'X');
}

TEST(CopyText, OverlappingSourceIsSafe) {
  char buffer[16] = "abcdef";
  EXPECT_EQ(platform::copyText(buffer, sizeof buffer, buffer + 2), 4u);
  EXPECT_STREQ(buffer, "cdef");
}

}  // namespace
