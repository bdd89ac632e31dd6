/*
 * Pins down the Base64 codec, the message frame and the escaping of log lines, mostly by round
 * trips and by malformed input that must be refused. A frame is one letter and its payload: h for
 * hex digits packed two to a byte, t for text as it is.
 */
#include <gtest/gtest.h>

#include "base64.h"
#include "frame.h"
#include "xmppmessenger.h"

namespace xmpp {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  // Lengths 0 to 6 meet every remainder by three, so two, one and no padding signs all occur.
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, encodeBase64(c.bytes));
    std::string back;
    EXPECT_TRUE(decodeBase64(c.text, &back)) << c.text;
    EXPECT_EQ(c.bytes, back);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  ASSERT_TRUE(decodeBase64(encodeBase64(all), &back));
  EXPECT_EQ(all, back);
  // Line breaks as some senders put them are skipped.
  EXPECT_TRUE(decodeBase64("Zm9v\r\nYmFy\n", &back));
  EXPECT_EQ("foobar", back);
}

TEST(Base64, RefusesWhatIsNotBase64) {
  // Covers incomplete groups of four, misplaced padding, data after padding, a foreign character
  // and the URL variant's - and _.
  for (const char* bad : {"Zm9", "Zm9vY", "Z===", "=m9v", "Zm=v", "Zg==Zg==", "Zm9v!", "Zm9v-_"}) {
    std::string out;
    EXPECT_FALSE(decodeBase64(bad, &out)) << bad;
  }
}

TEST(Frame, PacketsTravelAsTheirBytesAndComeBackAsTheSameText) {
  struct Case {
    std::string message;
    // Counts the leading letter: 20560 hex digits pack into 10280 bytes, which makes 10281.
    std::size_t chunkBytes;
  } cases[] = {
      {"00ff10", 4},                     // lower-case hex: packed to half
      {std::string(20560, 'a'), 10281},  // a full packet's hex text
      {"00FF10", 7},                     // upper case would not come back the same: as text
      {"abc", 4},                        // odd length: as text
      {"ALTER 1 2", 10},
      {"\xe3\x81\x82", 4},  // any bytes but NUL
  };
  for (const Case& c : cases) {
    std::string chunk = encodeFrame(c.message);
    EXPECT_EQ(c.chunkBytes, chunk.size()) << c.message.substr(0, 10);
    std::string back, why;
    ASSERT_TRUE(decodeFrame(chunk, &back, &why)) << why;
    EXPECT_EQ(c.message, back);
  }
}

TEST(Frame, RefusesChunksThatHoldNoMessage) {
  for (const std::string& bad :
       {std::string(""), std::string("h"), std::string("t"), std::string("x12"),
        std::string("t\0a", 3), "t" + std::string(65535, 'a'), "h" + std::string(32768, 'a')}) {
    std::string back, why;
    EXPECT_FALSE(decodeFrame(bad, &back, &why)) << bad.size();
    EXPECT_FALSE(why.empty());
  }
  std::string back, why;
  // The longest payloads accepted. Both stand for 65534 characters, as 1 x 65534 and 2 x 32767;
  // one payload byte more is refused above.
  EXPECT_TRUE(decodeFrame("t" + std::string(65534, 'a'), &back, &why));
  EXPECT_TRUE(decodeFrame("h" + std::string(32767, 'a'), &back, &why));
}

TEST(LogLine, ShowsControlBytesAndStaysOneLine) {
  EXPECT_EQ("app\\x0a\\x1b[2Jx\\x7f", XmppMessenger::printable("app\n\x1b[2Jx\x7f", 100));
  // The limit counts the text kept, not the dots added after it.
  EXPECT_EQ("abc...", XmppMessenger::printable("abcdef", 3));
  EXPECT_EQ("caf\xc3\xa9", XmppMessenger::printable("caf\xc3\xa9", 100));  // UTF-8 stays
}

}  // namespace
}  // namespace xmpp
