/*
 * Drives one stream by hand and checks both directions of its traffic. Outgoing packets leave as
 * WRITE commands that the recorder captures and writes() filters; incoming ones enter as hex text
 * through read(), and those the stream accepts land in received. Time passes only when a test
 * calls intervalTimer(). Readiness links the tests: a successful write uses it up, and queued
 * packets and idle counting then wait until setSendReady() is called. Sequence numbers run from 0
 * in each direction, so every earlier packet in a test shifts the numbers expected later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ap2ap/qb_skypestream.h"
#include "ap2ap/stream_fixture.h"
#include "support/qb_que.h"

using namespace tunneltest;

namespace {

struct Received {
  std::vector<unsigned char> bytes;
  int size;
};

class StreamTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    stream = std::make_unique<QB_SKYPESTREAM>();
    stream->setUser("bob");
    stream->setId(1);
    stream->setApplicationName("App");
    stream->setHost("localhost");
    stream->setServerPort(2401);
    stream->setClientPort(2401);
    // The stream takes ownership of the manager, so the raw pointer is kept first for adding
    // endpoints. It is valid only as long as the stream.
    auto owned = std::make_unique<TestManager>();
    manager = owned.get();
    stream->setTcpManager(std::move(owned));
    stream->setPacketHandler([this](QB_SKYPESTREAM&, unsigned char* packet, int size, int) {
      // The bytes are copied because the stream reuses its receive buffer for the next packet.
      received.push_back({std::vector<unsigned char>(packet, packet + size), size});
    });
  }
  void TearDown() override {
    // The stream goes before the base fixture is torn down, so its destructor still runs with the
    // fixture in place. From here on manager dangles.
    stream.reset();
    TunnelTest::TearDown();
  }

  // Feeds a packet in as the messenger would deliver it. The "bob:1 " prefix must match the user
  // and id given in SetUp, or the stream skips the text.
  void read(const std::vector<unsigned char>& packet) {
    stream->repRead(("bob:1 " + hexOf(packet)).c_str());
  }
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    // rfind with position 0 matches at the start only, so other commands, such as DISCONNECT, are
    // left out.
    for (const auto& c : recorder.commands)
      if (c.rfind("ALTER APPLICATION App WRITE bob:1 ", 0) == 0) out.push_back(c);
    return out;
  }

  std::unique_ptr<QB_SKYPESTREAM> stream;
  TestManager* manager = nullptr;
  std::vector<Received> received;
};

TEST_F(StreamTest, FirstNullPacketOnThe601stIdleTickCarriesTheNextSequence) {
  manager->addMain();
  // The two replies use up sequence numbers 0 and 1, which is why the null packet below must carry
  // 2.
  ASSERT_EQ(stream->sendConnectReply(2401, 1, 0), 1);
  ASSERT_EQ(stream->sendConnectReply(2401, 1, 0), 1);
  stream->setSendReady();
  recorder.commands.clear();

  // The idle limit is tested on both sides: 600 ready ticks write nothing, and the next one writes
  // the null packet and sets the count back to 0.
  for (int tick = 1; tick <= 600; ++tick) stream->intervalTimer();
  EXPECT_TRUE(writes().empty());
  stream->intervalTimer();
  ASSERT_EQ(writes().size(), 1u);

  std::vector<unsigned char> packet = packetOfWrite(writes()[0]);
  // A null packet is a bare 40-byte header without payload.
  ASSERT_EQ(packet.size(), 40u);
  tunnel::PacketHeader h = tunnel::readHeader(packet.data(), packet.size());
  EXPECT_EQ(h.kind, tunnel::kNull);
  EXPECT_EQ(h.sequence, 2u);
  EXPECT_EQ(h.mainState, 0);
  EXPECT_EQ(h.mainFree, 30);
  EXPECT_EQ(stream->getIdleTicks(), 0);
  EXPECT_EQ(stream->getSendReady(), 0);
}

TEST_F(StreamTest, WhileNotReadyQueuedPacketsWaitAndIdleTicksAreNotCounted) {
  QB_SOCKETTCP* main = manager->addMain();
  ASSERT_EQ(stream->sendNullPacket(), 1);  // leaves the stream waiting for SENDING to clear
  recorder.commands.clear();
  auto first = dataPacket(tunnel::kMainData, 2401, "hello", 0);
  auto second = dataPacket(tunnel::kMainData, 2401, "world!", 0);
  ASSERT_EQ(main->sendQueue()->enqueue(first.data(), first.size()), 1);
  ASSERT_EQ(main->sendQueue()->enqueue(second.data(), second.size()), 1);

  // 700 ticks is more than the 601 that would bring out a null packet, so this also shows that
  // waiting ticks do not add up towards one.
  for (int i = 0; i < 700; ++i) stream->intervalTimer();
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(stream->getIdleTicks(), 0);
  // Both packets are still queued: 30 entries less 2 leaves 28.
  EXPECT_EQ(main->sendQueue()->freeEntries(), 28);

  stream->setSendReady();
  // One all-clear covers one packet: the first tick sends "hello" and uses up the readiness, so
  // the second tick sends nothing.
  stream->intervalTimer();
  stream->intervalTimer();
  ASSERT_EQ(writes().size(), 1u);  // the second waits for the next all-clear
  std::vector<unsigned char> sent = packetOfWrite(writes()[0]);
  // 40 header bytes and the 5 of "hello"; the second packet below is 40 + 6 = 46.
  ASSERT_EQ(sent.size(), 45u);
  EXPECT_EQ(std::string(sent.begin() + 40, sent.end()), "hello");
  // The number is given in order of sending. The null packet took 0, so the first queued packet
  // goes out as 1.
  EXPECT_EQ(tunnel::readU32(sent.data(), tunnel::offset::sequence), 1u);
  EXPECT_EQ(trace.count("QB_SKYPESTREAM::intervalTimer():Send A2A packet deque port=2401,kind=3\n"),
            1);

  stream->setSendReady();
  stream->intervalTimer();
  ASSERT_EQ(writes().size(), 2u);
  EXPECT_EQ(packetOfWrite(writes()[1]).size(), 46u);
  EXPECT_EQ(stream->getIdleTicks(), 0);
  // Only payload of data packets counts: 5 + 6 = 11, without headers or the null packet.
  EXPECT_EQ(stream->getSentBytes(), 11u);
}

TEST_F(StreamTest, ConnectReplyIsWrittenAtOnceEvenWhileNotReady) {
  ASSERT_EQ(stream->sendNullPacket(), 1);
  ASSERT_EQ(stream->getSendReady(), 0);
  // Connect replies do not go through the queue and do not wait for readiness, so with the null
  // packet before them there are three writes with sequence numbers 0, 1 and 2.
  ASSERT_EQ(stream->sendConnectReply(2401, 2, 10061), 1);
  ASSERT_EQ(stream->sendDataLinkConnectReply(3000, 1, 0), 1);
  ASSERT_EQ(writes().size(), 3u);
  // The temporary vector lives only to the end of this statement, so the header is read out of it
  // into a value here.
  tunnel::PacketHeader reply = tunnel::readHeader(packetOfWrite(writes()[1]).data(), 40);
  EXPECT_EQ(reply.kind, tunnel::kMainControl);
  EXPECT_EQ(reply.code, tunnel::kConnectReply);
  EXPECT_EQ(reply.port, 2401);
  EXPECT_EQ(reply.result, 2);
  EXPECT_EQ(reply.errorNumber, 10061);
  EXPECT_EQ(reply.sequence, 1u);
  tunnel::PacketHeader link = tunnel::readHeader(packetOfWrite(writes()[2]).data(), 40);
  EXPECT_EQ(link.kind, tunnel::kLinkControl);
  EXPECT_EQ(link.port, 3000);
}

TEST_F(StreamTest, FailedWriteKeepsReadinessButUsesTheSequenceNumber) {
  // Makes the recorder answer the command with failure. The stream stays ready, since no write is
  // under way, but number 0 is spent and the next packet would carry 1.
  recorder.result = 0;
  EXPECT_EQ(stream->sendNullPacket(), 0);
  EXPECT_EQ(stream->getSendReady(), 1);
  EXPECT_EQ(stream->getSendSequence(), 1u);
}

TEST_F(StreamTest, ReadReplyIsTakenOnlyByTheStreamItNames) {
  QB_SKYPESTREAM other;
  other.setUser("bob");
  // Ids 1 and 12 are chosen because "bob:1" is a prefix of "bob:12": a comparison by prefix alone
  // would let a stream take the other one's text.
  other.setId(12);
  other.setApplicationName("App");
  std::vector<int> otherGot;
  other.setPacketHandler(
      [&](QB_SKYPESTREAM&, unsigned char*, int size, int) { otherGot.push_back(size); });
  std::string hex = hexOf(controlPacket(tunnel::kMainControl, tunnel::kConnectReply, 2401, 0));

  stream->repRead(("bob:1 " + hex).c_str());
  other.repRead(("bob:1 " + hex).c_str());
  EXPECT_EQ(received.size(), 1u);
  EXPECT_TRUE(otherGot.empty());
  // The trace names the stream that skipped the text, not the one addressed.
  EXPECT_EQ(trace.count("QB_SKYPESTREAM::repRead() SKIP NOT user=bob, id=12\n"), 1);

  stream->repRead(("bob:12 " + hex).c_str());
  other.repRead(("bob:12 " + hex).c_str());
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(otherGot.size(), 1u);
  EXPECT_EQ(trace.count("QB_SKYPESTREAM::repRead() SKIP NOT user=bob, id=1\n"), 1);
}

TEST_F(StreamTest, SequenceGapDisconnectsAndStillHandlesThePacket) {
  // Number 2 is left out, so the third packet arrives with 3 where 2 is expected.
  for (std::uint32_t seq : {0u, 1u, 3u})
    read(controlPacket(tunnel::kMainControl, tunnel::kConnectReply, 2401, seq));
  EXPECT_EQ(trace.count("SEQ NO Error headerSEQ=3, thisSEQ=2\n"), 1);
  EXPECT_EQ(recorder.count("ALTER APPLICATION App DISCONNECT bob:1"), 1);
  EXPECT_EQ(received.size(), 3u);
  // The expected number goes up by one per packet and does not jump to the peer's: after 0, 1 and
  // 3 it is 3, not 4.
  EXPECT_EQ(stream->getReceiveSequence(), 3u);
}

TEST_F(StreamTest, PeerFlowControlFieldsAreTakenOver) {
  auto packet = controlPacket(tunnel::kNull, 0, 0, 0);
  // Four different values, so that two fields swapped in reading would show.
  tunnel::stampFlowControl(packet.data(), 2, 17, 1, 9);
  read(packet);
  EXPECT_EQ(stream->getPeerMainState(), 2);
  EXPECT_EQ(stream->getPeerMainFree(), 17);
  EXPECT_EQ(stream->getPeerLinkState(), 1);
  EXPECT_EQ(stream->getPeerLinkFree(), 9);
  EXPECT_EQ(stream->isPeerTcpConnected(), 1);
}

TEST_F(StreamTest, DataLinkPacketsWaitWhileThePeerMainQueueIsNearlyFull) {
  QB_SOCKETTCP* link = manager->addLink();
  auto data = dataPacket(tunnel::kLinkData, 3000, "xyz", 0);
  ASSERT_EQ(link->sendQueue()->enqueue(data.data(), data.size()), 1);

  auto peer = controlPacket(tunnel::kNull, 0, 0, 0);
  // The limit lies between 20 and 21 free entries in the peer's main queue: at 20 link data is
  // held back, at 21 it goes out.
  tunnel::stampFlowControl(peer.data(), 2, 20, 0, 0);
  read(peer);
  stream->intervalTimer();
  stream->intervalTimer();
  // Each of the two ticks tries the held packet anew and traces the skip; the packet stays queued
  // for the later send.
  EXPECT_EQ(trace.count("SKIP SEND A2A data-link data\n"), 2);
  EXPECT_TRUE(writes().empty());

  // This is the second packet from the peer, so it needs sequence 1 to avoid a gap.
  peer = controlPacket(tunnel::kNull, 0, 0, 1);
  tunnel::stampFlowControl(peer.data(), 2, 21, 0, 0);
  read(peer);
  stream->intervalTimer();
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(packetOfWrite(writes()[0]).size(), 43u);
}

TEST_F(StreamTest, EmptyAndOddReadTextsHaveNoPacket) {
  stream->repRead("bob:1 ");
  // Three hex digits do not form whole bytes, so this text is treated like the empty one before
  // it: no packet, and no sequence number counted.
  stream->repRead("bob:1 280");
  EXPECT_EQ(trace.count("●●●●DATA NASHI headerSize=0\n"), 2);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(stream->getReceiveSequence(), 0u);
}

TEST_F(StreamTest, ReadLargerThanTheReceiveBufferIsDroppedAndCountsItsSequenceNumber) {
  // A sound header (sequence 0) in front of more hex text than the buffer holds.
  std::string header = hexOf(controlPacket(tunnel::kMainData, 0, 2401, 0));
  // Two hex digits make one byte, so the filler alone decodes to kBufferSize bytes and the 40-byte
  // header pushes the total over the limit.
  std::string huge = "bob:1 " + header + std::string(QB_SKYPESTREAM::kBufferSize * 2, 'a');
  stream->repRead(huge.c_str());
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(trace.countContaining("QB_SKYPESTREAM::repRead() DROP TOO LONG"), 1);
  // The dropped packet still counts. Otherwise the next one, number 1, would look like a gap and
  // cut the connection.
  EXPECT_EQ(stream->getReceiveSequence(), 1u);

  // The stream goes on: the next packet is in sequence and handled.
  read(controlPacket(tunnel::kMainControl, tunnel::kConnectReply, 2401, 1));
  EXPECT_EQ(trace.countContaining("SEQ NO Error"), 0);
  EXPECT_EQ(recorder.count("ALTER APPLICATION App DISCONNECT"), 0);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(stream->getReceiveSequence(), 2u);

  // One out of sequence is still a gap, oversized or not.
  std::string late = "bob:1 " + hexOf(controlPacket(tunnel::kMainData, 0, 2401, 7)) +
                     std::string(QB_SKYPESTREAM::kBufferSize * 2, 'a');
  // The sequence is checked before the size drop hides the packet: 7 against an expected 2 is
  // traced, and the count moves on to 3.
  stream->repRead(late.c_str());
  EXPECT_EQ(trace.count("SEQ NO Error headerSEQ=7, thisSEQ=2\n"), 1);
  EXPECT_EQ(stream->getReceiveSequence(), 3u);
}

TEST_F(StreamTest, PeerLengthsDecideNothingBeyondTheDecodedBytes) {
  // One packet with the payload length its header claims, the payload really sent, and whether it
  // should reach the handler.
  struct Case {
    int payloadClaimed;
    int payloadSent;
    bool handled;
  };
  // A payload shorter than claimed, a claim above a queue entry, an exact one, a control packet.
  const Case cases[] = {
      {100, 10, false}, {40000 - 40, 40000 - 40, false}, {10, 10, true}, {0, 0, true}};
  std::uint32_t seq = 0;
  for (const Case& c : cases) {
    received.clear();
    std::vector<unsigned char> packet(40 + c.payloadSent, 'p');
    tunnel::buildControl(packet.data(), tunnel::kMainData, 0, 2401);
    // Written after buildControl so that the claimed length replaces whatever that call put in the
    // field.
    tunnel::writeU16(packet.data(), tunnel::offset::payloadLength,
                     static_cast<std::uint16_t>(c.payloadClaimed));
    // The number goes up for dropped packets too, since the stream counts them; reusing it would
    // cause a gap.
    tunnel::stampSequence(packet.data(), seq++);
    read(packet);
    ASSERT_EQ(received.size(), c.handled ? 1u : 0u) << c.payloadClaimed;
    if (c.handled) {
      EXPECT_EQ(received[0].size, 40 + c.payloadClaimed);
    }
  }
  EXPECT_EQ(trace.countContaining("QB_SKYPESTREAM::repRead() DROP"), 2);
}

TEST_F(StreamTest, CutHeaderReadsMissingFieldsAsZero) {
  auto packet = controlPacket(tunnel::kMainControl, tunnel::kConnectReply, 2401, 0);
  // Byte 20 is where mainFree begins, so this cut ends just before it. The handler still gets a
  // full 40-byte header, with the lost fields as zero.
  packet.resize(20);
  read(packet);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size, 40);
  EXPECT_EQ(tunnel::readU16(received[0].bytes.data(), tunnel::offset::mainFree), 0);
}

// The receive buffer is reused: what a longer packet left behind never shows in a shorter one.
TEST_F(StreamTest, CutHeaderAfterALongerPacketReadsMissingFieldsAsZero) {
  // Filled with 0xee so that leftovers in the reused buffer differ from the zeros expected later.
  std::vector<unsigned char> longer(40 + 200, 0xee);
  tunnel::buildControl(longer.data(), tunnel::kMainData, 0, 2401);
  // The length must match the 200 bytes sent, or this packet would be dropped and never reach the
  // handler.
  tunnel::writeU16(longer.data(), tunnel::offset::payloadLength, 200);
  tunnel::stampSequence(longer.data(), 0);
  read(longer);
  // Sequence 0 comes a second time where 1 is expected. That counts as a gap, but a gap does not
  // keep the packet from the handler.
  auto cut = controlPacket(tunnel::kMainControl, tunnel::kConnectReply, 2401, 0);
  cut.resize(21);  // the header ends inside mainFree
  read(cut);
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(received[1].size, 40);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), received[1].bytes.begin()));
  for (std::size_t i = cut.size(); i < 40; ++i) EXPECT_EQ(received[1].bytes[i], 0) << i;
}

TEST_F(StreamTest, CanReceiveOnlyWhileEveryEndpointHasRoom) {
  EXPECT_EQ(stream->canReceive(), 1);  // no endpoint
  QB_SOCKETTCP* main = manager->addMain();
  QB_SOCKETTCP* link = manager->addLink();
  unsigned char packet[40] = {};
  // One full receive queue is enough to refuse, though the main endpoint is still empty.
  for (int i = 0; i < QB_QUE::kEntries; ++i) link->receiveQueue()->enqueue(packet, 40);
  EXPECT_EQ(stream->canReceive(), 0);
  link->receiveQueue()->reset();
  // Leaves exactly one entry free, which still counts as room; the single enqueue below takes it
  // and turns the answer to 0.
  for (int i = 0; i < QB_QUE::kEntries - 1; ++i) main->receiveQueue()->enqueue(packet, 40);
  EXPECT_EQ(stream->canReceive(), 1);
  main->receiveQueue()->enqueue(packet, 40);
  EXPECT_EQ(stream->canReceive(), 0);
}

}  // namespace
