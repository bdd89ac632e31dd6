/*
 * Pins down what the hex text codec and the token and upper-case helpers return, which bytes they
 * write and where they stop. Many buffers are filled with a marker first, so a write past the
 * given room shows up as a changed marker. Encoding is compared with printf output, and long
 * decodes with hexDigitValue, which is checked against the sixteen digits on its own. decodeHex
 * returns 0 for refused text as well as for empty text, so the tests tell the two apart by the
 * captured trace.
 */
#include "wire/hextext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/trace.h"

namespace {

const char kOddLine[] = "受信データの文字数が奇数です\n";

TEST(EncodeHex, LowerCaseHighHalfFirst) {
  const unsigned char bytes[] = {0x28, 0x00, 0xFF};
  char text[7];
  encodeHex(3, bytes, text);
  EXPECT_STREQ(text, "2800ff");
}

// Even with no bytes to encode the terminating NUL is written, so the caller needs one byte of
// room at any length.
TEST(EncodeHex, ZeroOrNegativeLengthGivesEmptyText) {
  const unsigned char bytes[] = {0x12};
  char text[4] = {'X', 'X', 'X', 'X'};
  encodeHex(0, bytes, text);
  EXPECT_STREQ(text, "");
  // Refilled so that the NUL left by the first call cannot satisfy the second check.
  std::memset(text, 'X', sizeof text);
  encodeHex(-5, bytes, text);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(text[1], 'X');
}

TEST(EncodeHex, EveryByteMatchesPrintfAndWritesExactlyItsRoom) {
  std::vector<unsigned char> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
  // 512 digits and the NUL take indexes 0 to 512; index 513 is the marker checked at the end.
  std::vector<char> text(2 * 256 + 2, 'X');
  encodeHex(256, bytes.data(), text.data());
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%2.2x", i);
    expected += pair;
  }
  EXPECT_EQ(std::string(text.data()), expected);
  EXPECT_EQ(text[2 * 256 + 1], 'X');
}

TEST(DecodeHex, MixedCaseDigits) {
  unsigned char bytes[4] = {0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(decodeHex("0aFf", bytes, sizeof bytes), 2);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0x55);
}

// A non-digit keeps its place as a zero nibble, so blanks are not skipped: "a 1\n" splits into "a
// " and "1\n", giving A0 and 10.
TEST(DecodeHex, NonDigitsCountAsZeroAndShiftNothing) {
  unsigned char bytes[3];
  EXPECT_EQ(decodeHex("zz", bytes, sizeof bytes), 1);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(decodeHex("a 1\n", bytes, sizeof bytes), 2);
  EXPECT_EQ(bytes[0], 0xA0);
  EXPECT_EQ(bytes[1], 0x10);
}

TEST(DecodeHex, OddLengthIsTracedOnceAndWritesNothing) {
  unsigned char bytes[4] = {1, 2, 3, 4};
  platform::TraceCapture trace;
  EXPECT_EQ(decodeHex("abc", bytes, sizeof bytes), 0);
  EXPECT_EQ(trace.count(kOddLine), 1);
  // The total is checked too, so no other line may accompany the odd-length one.
  EXPECT_EQ(trace.lines().size(), 1u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 2);
}

TEST(DecodeHex, EmptyTextGivesZeroSilently) {
  unsigned char bytes[1] = {7};
  platform::TraceCapture trace;
  EXPECT_EQ(decodeHex("", bytes, sizeof bytes), 0);
  EXPECT_TRUE(trace.lines().empty());
  EXPECT_EQ(bytes[0], 7);
}

// Ten characters need five bytes and there is room for four. The text is refused whole, not cut to
// the bytes that would fit.
TEST(DecodeHex, TextThatWouldNotFitIsRefusedAndWritesNothing) {
  unsigned char bytes[4] = {9, 9, 9, 9};
  platform::TraceCapture trace;
  EXPECT_EQ(decodeHex("0102030405", bytes, 4), 0);
  EXPECT_EQ(trace.countContaining("HEX TEXT TOO LONG"), 1);
  for (unsigned char b : bytes) EXPECT_EQ(b, 9);
  // Exactly the room is fine.
  EXPECT_EQ(decodeHex("01020304", bytes, 4), 4);
  EXPECT_EQ(bytes[3], 4);
}

TEST(DecodeHex, RoundTripOfEncode) {
  std::vector<unsigned char> in(10280);
  // 131 is odd, so the pattern passes through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 131 + 7);
  std::vector<char> text(2 * in.size() + 1);
  encodeHex(static_cast<int>(in.size()), in.data(), text.data());
  std::vector<unsigned char> out(in.size());
  ASSERT_EQ(decodeHex(text.data(), out.data(), out.size()), static_cast<int>(in.size()));
  EXPECT_EQ(out, in);
}

// Long texts go through in blocks: every pair of characters (NUL aside) must decode as the
// digit values say, and every length and start must agree with the short path.
TEST(DecodeHex, EveryCharacterPairInALongTextDecodesAsItsDigitValues) {
  // The text is 255 * 255 = 65025 pairs. NUL is left out because decodeHex gets a C string without
  // a length and would stop there.
  std::string text;
  std::vector<unsigned char> expected;
  for (int first = 1; first < 256; ++first)
    for (int second = 1; second < 256; ++second) {
      text += static_cast<char>(first);
      text += static_cast<char>(second);
      expected.push_back(static_cast<unsigned char>((hexDigitValue(static_cast<char>(first)) << 4) |
                                                    hexDigitValue(static_cast<char>(second))));
    }
  std::vector<unsigned char> out(expected.size());
  ASSERT_EQ(decodeHex(text.c_str(), out.data(), out.size()), static_cast<int>(expected.size()));
  EXPECT_EQ(out, expected);

  for (std::size_t start = 0; start < 3; ++start)
    for (std::size_t count = 1; count <= 50; ++count) {
      // The factor 2 keeps each part on a pair boundary, so pair start * 977 of the text matches
      // the same index in expected.
      std::string part = text.substr(2 * (start * 977), 2 * count);
      // One byte more than the room passed to decodeHex; the 0xAA there must survive.
      std::vector<unsigned char> got(count + 1, 0xAA);
      ASSERT_EQ(decodeHex(part.c_str(), got.data(), count), static_cast<int>(count));
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + count, expected.begin() + start * 977))
          << start << " " << count;
      EXPECT_EQ(got[count], 0xAA) << "wrote past its bytes";
    }
}

TEST(EncodeHex, EveryLengthWritesItsDigitsAndOneNul) {
  std::vector<unsigned char> bytes(80);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 5);
  for (int length = 1; length <= 70; ++length) {
    std::vector<char> text(2 * length + 8, '#');
    // Starts three bytes into the source, so the encoder cannot count on an aligned pointer. The
    // longest run ends at index 72 of 80.
    encodeHex(length, bytes.data() + 3, text.data());
    std::string expected;
    char pair[3];
    for (int i = 0; i < length; ++i) {
      std::snprintf(pair, sizeof pair, "%02x", bytes[3 + i]);
      expected += pair;
    }
    EXPECT_EQ(std::string(text.data()), expected) << length;
    EXPECT_EQ(text[2 * length + 1], '#') << "wrote past its room";
  }
}

TEST(HexDigitValue, DigitsAndEverythingElse) {
  const std::string digits = "0123456789abcdef";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hexDigitValue(digits[v]), v);
    EXPECT_EQ(hexDigitValue(static_cast<char>(std::toupper(digits[v]))), v);
  }
  // Includes the neighbours of the digit ranges: '/' and ':' around 0-9, '@' and 'G' around A-F,
  // '`' and 'g' around a-f.
  for (char c : std::string("gGzZ :/@`\x01\x7f")) EXPECT_EQ(hexDigitValue(c), 0) << int(c);
  // Bytes above 127 are negative where char is signed. 0xE3 is 'c' with the top bit set, so a
  // lookup that dropped that bit would give 12.
  EXPECT_EQ(hexDigitValue(static_cast<char>(0xE3)), 0);
  EXPECT_EQ(hexDigitValue(static_cast<char>(0xB1)), 0);  // 'a' + 0x80
}

// One call of nextToken and its result. With delimiter 0 a blank or ASCII punctuation ends the
// word; with another delimiter that character or a blank does, as "a-b c" with ',' shows. Leading
// blanks are skipped, and the returned position is one past the character that ended the word.
struct TokenCase {
  const char* text;
  char delimiter;
  const char* word;
  int rest;  // offset of the returned position in text, -1 for none
};

TEST(NextToken, Table) {
  const TokenCase cases[] = {
      {"  ALTER APPLICATION x", 0, "ALTER", 8},
      {"user.name:3", 0, "user", 5},
      {"user.name:3", ':', "user.name", 10},
      {"STREAMS", 0, "STREAMS", -1},
      {",5", ',', "", 1},
      {"", 0, "", -1},
      {" \t\r\n", 0, "", -1},
      {"a-b", 0, "a", 2},
      {"a_b", 0, "a", 2},
      {"a-b c", ',', "a-b", 4},
      {"bob:1 alice:2", ' ', "bob:1", 6},
      {"\tword\nnext", 0, "word", 6},
      {"名前.x", 0, "名前", 7},  // bytes above 127 are neither blanks nor punctuation
      {"x\x01y z", 0, "x\x01y", 4},
  };
  for (const TokenCase& c : cases) {
    char word[64];
    // No zero bytes are left in the buffer, so the comparison holds only if nextToken writes the
    // NUL itself.
    std::memset(word, 'X', sizeof word);
    const char* rest = nextToken(c.text, word, sizeof word, c.delimiter);
    EXPECT_STREQ(word, c.word) << c.text;
    if (c.rest < 0) {
      EXPECT_EQ(rest, nullptr) << c.text;
    } else {
      EXPECT_EQ(rest, c.text + c.rest) << c.text;
    }
  }
}

// Room for 4 bytes keeps three letters and the NUL. The position still counts all ten letters and
// the blank, hence 11, so the cut tail is not read as the next word.
TEST(NextToken, LongWordIsCutButPositionIsAfterItsRealEnd) {
  const char* text = "abcdefghij rest";
  char word[8];
  std::memset(word, 'X', sizeof word);
  const char* rest = nextToken(text, word, 4, 0);
  EXPECT_STREQ(word, "abc");
  EXPECT_EQ(word[4], 'X');  // nothing past the 4 bytes given
  EXPECT_EQ(rest, text + 11);
  // The cut word at the end of the text still gives none.
  EXPECT_EQ(nextToken("abcdefghij", word, 4, 0), nullptr);
  EXPECT_STREQ(word, "abc");
}

// Cutting at five bytes would leave the first byte of the second kana behind, so the word shrinks
// to four. The position is 7 bytes of word plus the colon.
TEST(NextToken, CutWordEndsOnCharacterBoundary) {
  char word[8];
  // "aあい" is 1 + 3 + 3 bytes; room for 5 bytes keeps "aあ".
  const char* text = "aあい:x";
  const char* rest = nextToken(text, word, 6, ':');
  EXPECT_STREQ(word, "aあ");
  EXPECT_EQ(rest, text + 8);
}

// Room 0 must not even get a NUL, while room 1 gets just that. The position is the same in both
// cases, so a caller can skip a word without storing it.
TEST(NextToken, NoRoomWritesNothing) {
  char word[2] = {'X', 'X'};
  const char* text = "ab c";
  EXPECT_EQ(nextToken(text, word, 0, 0), text + 3);
  EXPECT_EQ(word[0], 'X');
  EXPECT_EQ(nextToken(text, word, 1, 0), text + 3);
  EXPECT_EQ(word[0], '\0');
  EXPECT_EQ(word[1], 'X');
}

TEST(ToUpperText, OnlyAsciiLettersChange) {
  char text[] = "port 1,2;abc-xyz é{}";
  toUpperText(text);
  EXPECT_STREQ(text, "PORT 1,2;ABC-XYZ é{}");
  char empty[] = "";
  toUpperText(empty);
  EXPECT_STREQ(empty, "");
}

}  // namespace
