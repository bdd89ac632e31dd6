#include "ibbstream.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base64.h"
#include "frame.h"

namespace xmpp {
namespace {

// Records what a stream puts on the wire; ids are "1", "2", ...
class FakePort : public IbbPort {
 public:
  struct Stanza {
    std::string kind;  // open, data, close
    std::string id;
    // Stays -1 for open and close, a value no 16-bit sequence number can take.
    int seq = -1;
    std::string payload;
  };
  bool online() const override { return up; }
  std::string sendOpen(const std::string&, const std::string&, int, const std::string&) override {
    return add({"open", "", -1, ""});
  }
  std::string sendData(const std::string&, const std::string&, std::uint16_t seq,
                       const std::string& base64) override {
    return add({"data", "", seq, base64});
  }
  std::string sendClose(const std::string&, const std::string&) override {
    return add({"close", "", -1, ""});
  }
  void reply(const std::string&, const std::string& id, const std::string& condition) override {
    replies.emplace_back(id, condition);
    order.push_back("answer " + id);
  }
  std::int64_t nowMs() const override { return clock; }
  // The timer of the answers held back fires at once unless the test holds it.
  void acksWaiting(IbbStream& stream) override {
    ++ackWaits;
    if (!holdAcks) stream.flushAcks();
  }
  std::string add(Stanza s) {
    s.id = std::to_string(++next);
    sent.push_back(s);
    order.push_back(s.kind + " " + s.id);
    return s.id;
  }
  std::vector<Stanza> take() {
    std::vector<Stanza> out;
    out.swap(sent);
    return out;
  }

  bool up = true;
  bool holdAcks = false;
  int ackWaits = 0;
  std::int64_t clock = 0;
  int next = 0;
  std::vector<Stanza> sent;
  std::vector<std::pair<std::string, std::string>> replies;
  std::vector<std::string> order;  // "data 3", "answer in1", ... as they went
};

class FakeListener : public BytestreamListener {
 public:
  void bytestreamOpened(Bytestream&) override { ++opened; }
  void bytestreamChanged(Bytestream&) override { ++changed; }
  void bytestreamEnded(Bytestream&, const std::string& why) override { ended.push_back(why); }
  int opened = 0, changed = 0;
  std::vector<std::string> ended;
};

// Builds a payload as the far side would: the message is framed first, then encoded.
std::string chunk(const std::string& message) {
  return encodeBase64(encodeFrame(message));
}

// Undoes chunk(). The checks are EXPECT because ASSERT needs a function returning void, so after a
// failure the caller still gets a string, possibly empty.
std::string messageOf(const FakePort::Stanza& s) {
  std::string bytes, message, why;
  EXPECT_TRUE(decodeBase64(s.payload, &bytes));
  EXPECT_TRUE(decodeFrame(bytes, &message, &why)) << why;
  return message;
}

class IbbStreamTest : public ::testing::Test {
 protected:
  // The false marks the side that did not open the stream, which may send at once without waiting
  // for an open to be answered.
  IbbStream responder(int window = 3) {
    return IbbStream(port_, listener_, "bob@b.example/pontra", "s1", "App", false, window);
  }
  FakePort port_;
  FakeListener listener_;
};

TEST_F(IbbStreamTest, TheSenderKeepsAWindowInFlightAndEachAnswerFreesASlot) {
  IbbStream s = responder(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.canSend()) << i;
    s.send("0" + std::to_string(i));
  }
  EXPECT_FALSE(s.canSend());
  std::vector<FakePort::Stanza> sent = port_.take();
  ASSERT_EQ(3u, sent.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i, sent[i].seq);
    EXPECT_EQ("0" + std::to_string(i), messageOf(sent[i]));
  }
  // Answers may come in any order; each one frees its own slot.
  s.dataAnswered(sent[1].id, true, "");
  // The middle chunk was answered while the first is still outstanding, so slots are tracked by id
  // and not by a count of the oldest.
  EXPECT_TRUE(s.canSend());
  EXPECT_EQ(1, listener_.changed);
  s.dataAnswered(sent[1].id, true, "");  // a repeated answer frees nothing more
  EXPECT_EQ(2u, s.inFlight());
  s.dataAnswered("nonsense", true, "");
  EXPECT_EQ(2u, s.inFlight());
  // Two of the three slots are in use here, so the missing session alone makes canSend() false.
  port_.up = false;  // no session: nothing may go out
  EXPECT_FALSE(s.canSend());
}

TEST_F(IbbStreamTest, SequenceNumbersWrapAfter65535) {
  IbbStream s = responder(1);
  // The chunks are numbered 0 to 65535 and the 65537th starts again at 0. With a window of one,
  // each must be answered before the next; nothing is taken from the port, so index i holds the
  // i-th chunk.
  for (int i = 0; i < 65537; ++i) {
    s.send("aa");
    s.dataAnswered(port_.sent.back().id, true, "");
  }
  ASSERT_EQ(65537u, port_.sent.size());
  EXPECT_EQ(65535, port_.sent[65535].seq);
  EXPECT_EQ(0, port_.sent[65536].seq);
}

TEST_F(IbbStreamTest, AChunkIsAnsweredOnlyWhenTheOwnerTakesIt) {
  IbbStream s = responder();
  // An empty return means no error yet, not an answer: the reply goes through the port when
  // takeReceived() hands the message over.
  EXPECT_EQ("", s.incomingData("a", 0, chunk("0011")));
  EXPECT_EQ("", s.incomingData("b", 1, chunk("text with blanks")));
  EXPECT_EQ(2, listener_.changed);
  EXPECT_TRUE(port_.replies.empty());  // no room taken yet, no answer
  ASSERT_NE(nullptr, s.peekReceived());
  EXPECT_EQ("0011", *s.peekReceived());
  EXPECT_EQ("0011", s.takeReceived());
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"a", ""}}), port_.replies);
  EXPECT_EQ("text with blanks", s.takeReceived());
  EXPECT_EQ(nullptr, s.peekReceived());
  EXPECT_EQ(2u, port_.replies.size());
}

TEST_F(IbbStreamTest, BadChunksEndTheStreamWithTheRightError) {
  struct Case {
    std::uint16_t seq;
    std::string payload;
    std::string condition;
  } cases[] = {
      {5, chunk("00"), "unexpected-request"},  // seq 2 expected
      {2, "not*base64", "bad-request"},
      {2, encodeBase64("x"), "bad-request"},                      // no message in it
      {2, encodeBase64("q123"), "bad-request"},                   // unknown kind
      {2, encodeBase64(std::string(70000, 't')), "bad-request"},  // over the block size
  };
  for (const Case& c : cases) {
    FakeListener listener;
    IbbStream s(port_, listener, "bob@b.example/pontra", "s1", "App", false, 3);
    s.incomingData("early", 0, chunk("ff"));  // waits unanswered
    port_.replies.clear();
    EXPECT_EQ("", s.incomingData("ok", 1, chunk("ee")));
    EXPECT_EQ(c.condition, s.incomingData("bad", c.seq, c.payload)) << c.payload.substr(0, 20);
    ASSERT_EQ(1u, listener.ended.size()) << c.condition;
    EXPECT_TRUE(s.isDone());
    // The chunks before the bad one are still the owner's to take, and answered as taken.
    EXPECT_TRUE(port_.replies.empty());
    EXPECT_EQ((std::deque<std::string>{"ff", "ee"}), s.takeLeftovers());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"early", ""}, {"ok", ""}}),
              port_.replies);
    EXPECT_EQ("item-not-found", s.incomingData("late", 3, chunk("00")));
  }
}

TEST_F(IbbStreamTest, AFarSideThatIgnoresTheWindowIsCutOff) {
  IbbStream s = responder();
  // Chunks 0 to 63 are held unread although the window is 3; the 65th, numbered 64, exceeds what
  // the stream will hold and ends it.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ("", s.incomingData(std::to_string(i), static_cast<std::uint16_t>(i), chunk("ab")));
  EXPECT_EQ("resource-constraint", s.incomingData("x", 64, chunk("ab")));
  EXPECT_TRUE(s.isDone());
}

TEST_F(IbbStreamTest, FinishSendsWhatIsLeftThenClosesOnceAllIsAnswered) {
  IbbStream s = responder(2);
  s.send("01");
  s.incomingData("in", 0, chunk("99"));
  // "01" already fills one of the two slots, so "02" goes out now while "03" and "04" wait for
  // answers.
  s.finish({"02", "03", "04"});
  // The unread chunk is refused at once; one more fits the window of two.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"in", "item-not-found"}}),
            port_.replies);
  std::vector<FakePort::Stanza> sent = port_.take();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("02", messageOf(sent[1]));
  EXPECT_FALSE(s.canSend());  // nothing new once finishing
  // Each answer lets one queued message go: the first releases "03", the second "04".
  s.dataAnswered(sent[0].id, true, "");
  s.dataAnswered(sent[1].id, true, "");
  sent = port_.take();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("03", messageOf(sent[0]));
  EXPECT_EQ("04", messageOf(sent[1]));
  s.dataAnswered(sent[0].id, true, "");
  EXPECT_TRUE(port_.take().empty());  // 04 still in flight: no close yet
  s.dataAnswered(sent[1].id, true, "");
  sent = port_.take();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("close", sent[0].kind);
  // Sending the close is not the end; the owner hears of it only once the close is answered.
  EXPECT_TRUE(listener_.ended.empty());
  s.closeAnswered();
  EXPECT_EQ(std::vector<std::string>{"closed"}, listener_.ended);
  EXPECT_TRUE(s.isDone());
}

TEST_F(IbbStreamTest, FinishWaitsForTheSessionAndForTheFarSide) {
  IbbStream s = responder(2);
  s.send("01");
  port_.take();
  port_.up = false;
  // A slot is free, but with no session the message has to stay queued until resume().
  s.finish({"02"});
  EXPECT_TRUE(port_.take().empty());
  port_.up = true;
  s.resume();
  ASSERT_EQ(1u, port_.sent.size());
  EXPECT_EQ("02", messageOf(port_.sent[0]));
  // The far side answers nothing more: after 30 s of silence the stream gives up.
  s.tick(1000);
  // The silence is counted from the tick at 1000: 30999 is 29999 ms later, still within the limit,
  // and 31001 is 30001 ms later, past it.
  s.tick(30999);
  EXPECT_FALSE(s.isDone());
  s.tick(31001);
  EXPECT_TRUE(s.isDone());
  // Giving up still sends a close, but the stream ends without waiting for its answer.
  EXPECT_EQ("close", port_.sent.back().kind);
  ASSERT_EQ(1u, listener_.ended.size());
}

TEST_F(IbbStreamTest, TheOpenerWaitsForTheAnswerAndHearsARefusal) {
  IbbStream s(port_, listener_, "bob@b.example/pontra", "s1", "App", true, 3);
  EXPECT_FALSE(s.canSend());
  s.open();
  ASSERT_EQ(1u, port_.sent.size());
  EXPECT_EQ("open", port_.sent[0].kind);
  // Sending the open is not enough; data has to wait until it is accepted.
  EXPECT_FALSE(s.canSend());
  s.openAnswered(true, "");
  EXPECT_EQ(1, listener_.opened);
  EXPECT_TRUE(s.canSend());

  FakeListener refused;
  IbbStream r(port_, refused, "bob@b.example/pontra", "s2", "App", true, 3);
  r.open();
  r.openAnswered(false, "not-acceptable");
  EXPECT_EQ(0, refused.opened);
  EXPECT_EQ(std::vector<std::string>{"refused by the far side (not-acceptable)"}, refused.ended);

  // A stream disconnected while its open is unanswered closes as soon as it is accepted.
  FakeListener early;
  IbbStream e(port_, early, "bob@b.example/pontra", "s3", "App", true, 3);
  e.open();
  port_.take();
  e.finish({"0a"});
  EXPECT_TRUE(port_.take().empty());
  e.openAnswered(true, "");
  std::vector<FakePort::Stanza> sent = port_.take();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("0a", messageOf(sent[0]));
  // The owner had already finished with this stream, so acceptance is not reported as an opening;
  // the queued message is sent and then the close.
  EXPECT_EQ(0, early.opened);
  e.dataAnswered(sent[0].id, true, "");
  EXPECT_EQ("close", port_.take().at(0).kind);
}

TEST_F(IbbStreamTest, AnErrorAnswerToDataEndsTheStream) {
  IbbStream s = responder();
  s.send("01");
  s.dataAnswered(port_.sent[0].id, false, "item-not-found");
  EXPECT_EQ(std::vector<std::string>{"the far side refused data (item-not-found)"},
            listener_.ended);
  EXPECT_FALSE(s.canSend());
}

// A request and its reply cross the server once: the answer to the request's chunk waits for
// the reply's chunk and goes right behind it, never just before it (the server's TCP would
// hold the reply until the answer was acknowledged). Without a reply the answers go after the
// delay, or at once when kAckBatch wait.
TEST_F(IbbStreamTest, TheAnswerToAChunkGoesBehindTheReply) {
  port_.holdAcks = true;
  IbbStream s = responder();
  ASSERT_EQ("", s.incomingData("req", 0, chunk("0a0a")));
  EXPECT_EQ("0a0a", s.takeReceived());
  EXPECT_TRUE(port_.replies.empty());
  EXPECT_EQ(1, port_.ackWaits);
  s.send("0b0b");
  EXPECT_EQ((std::vector<std::string>{"data 1", "answer req"}), port_.order);
  // No reply: the port's timer sends it.
  ASSERT_EQ("", s.incomingData("lone", 1, chunk("0c")));
  s.takeReceived();
  EXPECT_EQ(1u, s.acksHeld());
  s.flushAcks();
  EXPECT_EQ((std::pair<std::string, std::string>{"lone", ""}), port_.replies.back());
  // A batch goes at once.
  for (int i = 0; i < static_cast<int>(IbbStream::kAckBatch); ++i)
    ASSERT_EQ("", s.incomingData("b" + std::to_string(i), static_cast<std::uint16_t>(2 + i),
                                 chunk("0d")));
  port_.replies.clear();
  while (s.peekReceived()) s.takeReceived();
  EXPECT_EQ(IbbStream::kAckBatch, port_.replies.size());
  EXPECT_EQ(0u, s.acksHeld());
}

// Two streams joined by a loop-back port: what one side sends the other receives, and the
// answer goes back only when the reader takes it.
class Link : public IbbPort {
 public:
  bool online() const override { return true; }
  std::string sendOpen(const std::string&, const std::string&, int, const std::string&) override {
    return "";
  }
  std::string sendData(const std::string&, const std::string&, std::uint16_t seq,
                       const std::string& base64) override {
    std::string id = std::to_string(++next);
    wire.push_back({id, seq, base64});
    return id;
  }
  std::string sendClose(const std::string&, const std::string&) override { return ""; }
  void reply(const std::string&, const std::string& id, const std::string&) override {
    answers.push_back(id);
  }
  void acksWaiting(IbbStream& stream) override { stream.flushAcks(); }
  std::int64_t nowMs() const override { return 0; }
  struct Chunk {
    std::string id;
    std::uint16_t seq;
    std::string base64;
  };
  int next = 0;
  std::deque<Chunk> wire;
  std::deque<std::string> answers;
};

TEST(IbbLink, ASlowReaderHoldsTheSenderBackAndLosesNothing) {
  Link ab, ba;  // ab carries a's stanzas to b, ba carries b's answers to a
  FakeListener la, lb;
  IbbStream a(ab, la, "b", "s", "App", false, 4);
  IbbStream b(ba, lb, "a", "s", "App", false, 4);
  std::deque<std::string> toSend, got;
  // Lengths run from 2 to 14 in even steps: message 0 is "00", message 1 is "1111". The pattern
  // first repeats at message 112, so a lost or swapped neighbour shows up in the comparison.
  for (int i = 0; i < 200; ++i)
    toSend.push_back(std::string(2 + (i % 7) * 2, "0123456789abcdef"[i % 16]));
  std::vector<std::string> expected(toSend.begin(), toSend.end());
  int held = 0;
  // One message is read every third round, so 200 need about 600 rounds; the cap only stops a
  // stalled link from looping forever.
  for (int round = 0; round < 2000 && got.size() < expected.size(); ++round) {
    while (!toSend.empty() && a.canSend()) {
      a.send(toSend.front());
      toSend.pop_front();
    }
    EXPECT_LE(a.inFlight(), 4u);
    while (!ab.wire.empty()) {
      Link::Chunk c = ab.wire.front();
      ab.wire.pop_front();
      ASSERT_EQ("", b.incomingData(c.id, c.seq, c.base64));
    }
    // The reader takes one message every third round only.
    if (round % 3 == 0 && b.peekReceived()) got.push_back(b.takeReceived());
    // Counted before the answers are passed back, so a round in which the reader took a message
    // still finds the window full.
    if (!toSend.empty() && !a.canSend()) ++held;
    while (!ba.answers.empty()) {
      // This frees the sender's slot, which it can use in the next round.
      a.dataAnswered(ba.answers.front(), true, "");
      ba.answers.pop_front();
    }
  }
  EXPECT_EQ(expected, std::vector<std::string>(got.begin(), got.end()));
  EXPECT_GT(held, 100);  // the sender spent most rounds held back
  // A chunk is answered only when taken, so the reader can never hold more than the sender's
  // window of four.
  EXPECT_LE(b.waiting(), 4u);
}

}  // namespace
}  // namespace xmpp
