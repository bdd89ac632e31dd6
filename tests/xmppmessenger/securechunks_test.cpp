/*
 * Seals messages into a header and a run of frames, feeds the bytes to an opener in pieces of a
 * chosen size, and checks which messages come out and which error ends the stream. seal() and
 * open() are the two halves, and the fault tests alter the bytes between them. A sealer or opener
 * takes its key through init() first, and both sides need the same direction key. Frames must
 * arrive in the order they were sealed, and the stream counts as complete only after a final one.
 */
#include "securechunks.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace xmpp {
namespace {

// A sealed direction: the header and then one frame per message, the last one final.
struct Sealed {
  std::string header;
  // Kept apart rather than joined, so that a test can drop, repeat or swap whole frames.
  std::vector<std::string> frames;
  std::string bytes() const {
    std::string all = header;
    for (const std::string& f : frames) all += f;
    return all;
  }
};

// Text and length both depend on n, so a lost or misplaced message shows: message(0) has 9 bytes,
// message(3) has 309.
std::string message(int n) {
  return "message " + std::to_string(n) + std::string(n * 100, 'x');
}

Sealed seal(const std::string& key, int count, bool withFinal = true) {
  Sealed s;
  ChunkSealer sealer;
  EXPECT_EQ(1, sealer.init(key, &s.header));
  for (int i = 0; i < count; ++i) s.frames.push_back(sealer.seal(message(i), false));
  // The final frame is an empty message with the flag set. A count of 4 therefore gives five
  // frames, with the final one at index 4.
  if (withFinal) s.frames.push_back(sealer.seal("", true));
  return s;
}

struct Opened {
  int fed = 1;
  // Stays -1 when end() was not called, so that it differs from a refusal, which is 0.
  int ended = -1;
  std::deque<std::string> out;
  std::string error;
};

// Fed in pieces of `piece` bytes, as a socket may hand them over.
Opened open(const std::string& key, const std::string& bytes, std::size_t piece, bool end) {
  Opened o;
  ChunkOpener opener;
  EXPECT_EQ(1, opener.init(key));
  // Stops at the first refused piece. The last piece may be shorter: 10 bytes in pieces of 4 go in
  // as 4, 4 and 2.
  for (std::size_t at = 0; at < bytes.size() && o.fed; at += piece)
    o.fed = opener.feed(bytes.data() + at, std::min(piece, bytes.size() - at), &o.out);
  // Called even after a refused feed, and before error() is read, because a cut stream is only
  // noticed at its end.
  if (end) o.ended = opener.end();
  o.error = opener.error();
  return o;
}

class SecureChunks : public ::testing::Test {
 protected:
  std::string key = directionKey(newStreamKey(), true);
};

TEST_F(SecureChunks, CarriesMessagesWhateverTheReadSizes) {
  Sealed s = seal(key, 5);
  // Pieces of 1 and 7 bytes split length fields and frames across reads, while the last size hands
  // over the whole stream at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, s.bytes().size()}) {
    Opened o = open(key, s.bytes(), piece, true);
    EXPECT_EQ(1, o.fed) << piece;
    EXPECT_EQ(1, o.ended) << piece << ": " << o.error;
    ASSERT_EQ(5u, o.out.size()) << piece;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(message(i), o.out[i]);
  }
}

TEST_F(SecureChunks, TheLargestMessagePassesAndALargerFrameEndsTheStream) {
  std::string header;
  ChunkSealer sealer;
  ASSERT_EQ(1, sealer.init(key, &header));
  // The limit itself is allowed: a message of exactly this size must pass.
  std::string big(kMaxChunkMessage, 'b');
  std::string bytes = header + sealer.seal(big, false);
  bytes += sealer.seal("", true);
  Opened o = open(key, bytes, 65536, true);
  ASSERT_EQ(1u, o.out.size());
  EXPECT_EQ(big, o.out[0]);
  EXPECT_EQ(1, o.ended);
  EXPECT_EQ("", sealer.seal(big + "!", false)) << "a sealer refuses a message over the limit";
}

// Each fault after two good chunks: the two arrive, nothing after them, and the opener
// names the fault. s holds four messages and the final chunk; two holds two and the final.
TEST_F(SecureChunks, AFaultEndsTheStreamAfterTheGoodPrefix) {
  using Alter = std::string (*)(const Sealed& s, const Sealed& two);
  struct Case {
    const char* name;
    Alter alter;
    const char* error;
  } cases[] = {
      {"flipped byte in chunk 3",
       [](const Sealed& s, const Sealed&) {
         // Errors count chunks from 1, so frames[2] is chunk 3. Byte 10 lies behind the four-byte
         // length, which stays intact, so the fault is left for the authentication to find.
         std::string f = s.frames[2];
         f[10] ^= 0x01;
         return s.header + s.frames[0] + s.frames[1] + f + s.frames[3] + s.frames[4];
       },
       "chunk 3 fails authentication"},
      {"chunk 2 replayed",
       [](const Sealed& s, const Sealed&) {
         // The second copy stands in third place, so the error names chunk 3 although the bytes
         // were sealed as chunk 2.
         return s.header + s.frames[0] + s.frames[1] + s.frames[1] + s.frames[2];
       },
       "chunk 3 fails authentication"},
      {"chunks 3 and 4 swapped",
       [](const Sealed& s, const Sealed&) {
         return s.header + s.frames[0] + s.frames[1] + s.frames[3] + s.frames[2] + s.frames[4];
       },
       "chunk 3 fails authentication"},
      {"the final chunk of another stream",
       [](const Sealed& s, const Sealed& two) {
         // This frame has the right key, the right position and the final mark; it only belongs to
         // a stream with another header.
         return s.header + s.frames[0] + s.frames[1] + two.frames[2];
       },
       "chunk 3 fails authentication"},
      {"length over the limit",
       [](const Sealed& s, const Sealed&) {
         // The length is big-endian: 0x00010012 is 65536 + 18 = 65554. The 70000 bytes behind it
         // are more than it announces, so the refusal is not for want of data. The explicit 4
         // keeps the zero bytes in the string.
         return s.header + s.frames[0] + s.frames[1] + std::string("\x00\x01\x00\x12", 4) +
                std::string(70000, 'z');
       },
       "chunk 3 announces 65554 bytes"},
      {"length under a tag",
       [](const Sealed& s, const Sealed&) {
         return s.header + s.frames[0] + s.frames[1] + std::string("\x00\x00\x00\x03", 4) + "abc";
       },
       "chunk 3 announces 3 bytes"},
      {"cut in chunk 3",
       [](const Sealed& s, const Sealed&) {
         // Twenty bytes are the length field and 16 bytes of the body, so the opener is left
         // waiting for the rest.
         return s.header + s.frames[0] + s.frames[1] + s.frames[2].substr(0, 20);
       },
       "cut off before its final chunk"},
      {"cut after chunk 2",
       [](const Sealed& s, const Sealed&) { return s.header + s.frames[0] + s.frames[1]; },
       "cut off before its final chunk"},
      {"data after the final chunk",
       [](const Sealed&, const Sealed& two) { return two.bytes() + two.frames[2]; },
       "data after the final chunk"},
  };
  for (const Case& c : cases) {
    // Both from the same key, as a replay from an earlier stream under it would be.
    Sealed s = seal(key, 4);
    Sealed two = seal(key, 2);
    // With 1 << 20 bytes the good chunks and the fault arrive in a single feed, and the good ones
    // must still be delivered.
    for (std::size_t piece : {std::size_t{3}, std::size_t{1 << 20}}) {
      Opened o = open(key, c.alter(s, two), piece, true);
      EXPECT_NE(1, o.ended) << c.name;
      EXPECT_NE(std::string::npos, o.error.find(c.error)) << c.name << ": " << o.error;
      ASSERT_EQ(2u, o.out.size()) << c.name << " (pieces of " << piece << ")";
      EXPECT_EQ(message(0), o.out[0]);
      EXPECT_EQ(message(1), o.out[1]);
    }
  }
}

TEST_F(SecureChunks, NudgesCarryNothingButStillCountInTheOrder) {
  std::string header;
  ChunkSealer sealer;
  ASSERT_EQ(1, sealer.init(key, &header));
  std::string one = sealer.seal("one", false);
  std::string nudge = sealer.nudge();
  std::string two = sealer.seal("two", false);
  std::string end = sealer.seal("", true);
  // The first nudge is chunk 2, so its copy stands where chunk 3 is due and fails. "two" lies
  // behind the fault and does not come out.
  Opened o = open(key, header + one + nudge + nudge + two + end, 5, true);
  EXPECT_EQ((std::deque<std::string>{"one"}), o.out) << "a replayed nudge is a replay too";
  EXPECT_NE(std::string::npos, o.error.find("chunk 3 fails authentication")) << o.error;
  // "two" was sealed after the nudge and opens in third place: the nudge takes a number but adds
  // no entry to the output.
  o = open(key, header + one + nudge + two + end, 5, true);
  EXPECT_EQ((std::deque<std::string>{"one", "two"}), o.out);
  EXPECT_EQ(1, o.ended) << o.error;
}

TEST_F(SecureChunks, AnotherKeyOrTheOtherDirectionOpensNothing) {
  std::string streamKey = newStreamKey();
  std::string there = directionKey(streamKey, true);
  std::string back = directionKey(streamKey, false);
  ASSERT_EQ(32u, there.size());
  EXPECT_NE(there, back);
  // The derivation must be repeatable, since each end computes the direction keys for itself from
  // the shared stream key.
  EXPECT_EQ(there, directionKey(streamKey, true));
  Sealed s = seal(there, 2);
  // Bytes reflected to their sender: they were sealed for the other direction.
  for (const std::string& wrong : {back, directionKey(newStreamKey(), true)}) {
    Opened o = open(wrong, s.bytes(), 4096, true);
    EXPECT_EQ(0, o.fed);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(std::string::npos, o.error.find("chunk 1 fails authentication")) << o.error;
  }
  ChunkOpener opener;
  // Five bytes are refused, where a direction key has 32.
  EXPECT_EQ(0, opener.init("short"));
  std::string header;
  EXPECT_EQ(0, ChunkSealer().init("short", &header));
}

TEST_F(SecureChunks, AStreamEndedBeforeItsHeaderIsNoCleanEnd) {
  Sealed s = seal(key, 1);
  Opened o = open(key, s.header.substr(0, 10), 4096, true);
  EXPECT_EQ(0, o.ended);
  EXPECT_NE(std::string::npos, o.error.find("cut off")) << o.error;
  ChunkOpener none;
  ASSERT_EQ(1, none.init(key));
  // Not one byte was fed. A connection that closes at once must not pass for an empty stream that
  // ended well.
  EXPECT_EQ(0, none.end());
  EXPECT_NE(std::string::npos, none.error().find("before its header")) << none.error();
}

}  // namespace
}  // namespace xmpp
