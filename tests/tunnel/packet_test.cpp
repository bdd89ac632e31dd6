/*
 * Checks the tunnel's packet layout byte for byte: a 40-byte little-endian header, then the
 * payload. The tests build a packet in a raw buffer, stamp flow control and sequence number into
 * the finished header, and then compare the bytes as hex text or read them back through
 * readHeader. Several buffers are filled with 0xAA or 0xEE first, so that a byte the builder skips
 * or overruns shows up.
 */
#include "wire/packet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "wire/hextext.h"
#include "platform/trace.h"

namespace {

using namespace tunnel;

// Two digits per byte plus a terminator, so a 40-byte packet needs 81 chars. The returned string
// ends at the first NUL.
std::string hexOf(const unsigned char* packet, std::size_t size) {
  std::vector<char> text(2 * size + 1);
  encodeHex(static_cast<int>(size), packet, text.data());
  return text.data();
}

TEST(PacketFormat, NullPacketFromIdleEndpointMatchesWire) {
  unsigned char packet[kMaxPacket];
  std::size_t size = buildNull(packet);
  // Stamps go on after the build, because building zeroes the header. Here 30 lands at offset 22
  // as 1e00 and sequence 3 at offset 28 as 03000000.
  stampFlowControl(packet, 0, 30, 0, 0);
  stampSequence(packet, 3);
  ASSERT_EQ(size, 40u);
  EXPECT_EQ(hexOf(packet, size),
            "280000000200010000000000000000000000000000001e0000000000030000000000000000000000");
}

TEST(PacketFormat, ConnectReplyOkFromConnectedEndpointMatchesWire) {
  unsigned char packet[kMaxPacket];
  // Port 2401 is 0x0961 and appears as 6109 at offset 8. Kind 1 and code 2 follow, then a two-byte
  // gap, then result 1 at offset 16.
  std::size_t size = buildConnectReply(packet, kMainControl, 2401, kResultOk, 0);
  stampFlowControl(packet, 2, 30, 0, 0);
  stampSequence(packet, 7);
  ASSERT_EQ(size, 40u);
  EXPECT_EQ(hexOf(packet, size),
            "280000000200010061090100020000000100000002001e0000000000070000000000000000000000");
}

TEST(PacketFormat, DataPacketCarriesItsPayload) {
  unsigned char packet[kMaxPacket];
  std::memset(packet, 0xAA, sizeof packet);
  std::size_t size = buildData(packet, kMainData, 2401, "hello", 5);
  ASSERT_EQ(size, 45u);
  EXPECT_EQ(hexOf(packet, size).size(), 90u);
  PacketHeader h = readHeader(packet, size);
  EXPECT_EQ(h.headerLength, 40);
  EXPECT_EQ(h.payloadLength, 5);
  EXPECT_EQ(h.fixedWord1, 2);
  EXPECT_EQ(h.fixedWord2, 1);
  EXPECT_EQ(h.port, 2401);
  EXPECT_EQ(h.kind, kMainData);
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(std::memcmp(packet + 40, "hello", 5), 0);
  // Nothing past the packet is touched.
  EXPECT_EQ(packet[45], 0xAA);
}

TEST(PacketFormat, BuildersClearTheHeaderOnly) {
  unsigned char packet[64];
  std::memset(packet, 0xAA, sizeof packet);
  ASSERT_EQ(buildControl(packet, kLinkControl, kDisconnect, 20021), 40u);
  // Offsets 14, 32 and 39 belong to no header field. The others start result, errorNumber,
  // mainState, sequence, which buildControl takes no arguments for, so they must come out as zero
  // and not as leftover 0xAA.
  for (std::size_t i : {14u, 16u, 18u, 20u, 28u, 32u, 39u}) EXPECT_EQ(packet[i], 0) << i;
  EXPECT_EQ(packet[40], 0xAA);
  PacketHeader h = readHeader(packet, 40);
  EXPECT_EQ(h.kind, kLinkControl);
  EXPECT_EQ(h.code, kDisconnect);
  EXPECT_EQ(h.port, 20021);
  EXPECT_EQ(h.payloadLength, 0);
}

TEST(PacketFormat, ConnectReplyNgKeepsLow16BitsOfErrorNumber) {
  unsigned char packet[kHeaderLength];
  buildConnectReply(packet, kMainControl, 2401, kResultNg, 10061);
  PacketHeader h = readHeader(packet, sizeof packet);
  EXPECT_EQ(h.code, kConnectReply);
  EXPECT_EQ(h.result, kResultNg);
  EXPECT_EQ(h.errorNumber, 10061);
  // The field is 16 bits wide: 0x12345 loses its top digit and reads back as 0x2345, while 10061
  // above fits whole.
  buildConnectReply(packet, kMainControl, 2401, kResultNg, 0x12345);
  EXPECT_EQ(readHeader(packet, sizeof packet).errorNumber, 0x2345);
}

TEST(PacketFormat, FieldsAreLittleEndianAtFixedOffsets) {
  // The fields are given differing bytes, so a swapped byte order or a shifted offset changes the
  // hex text.
  PacketHeader in;
  in.headerLength = 0x0102;
  in.payloadLength = 0x0304;
  in.fixedWord1 = 0x0506;
  in.fixedWord2 = 0x0708;
  in.port = 0x090A;
  in.kind = 0x0B0C;
  in.code = 0x0D0E;
  in.result = 0x1112;
  in.errorNumber = 0x1314;
  in.mainState = 0x1516;
  in.mainFree = 0x1718;
  in.linkState = 0x191A;
  in.linkFree = 0x1B1C;
  in.sequence = 0x1D1E1F20;
  unsigned char packet[kHeaderLength];
  // The fill shows that writeHeader itself zeroes bytes 14-15 and 32-39, which no field covers.
  std::memset(packet, 0xEE, sizeof packet);
  writeHeader(packet, in);
  EXPECT_EQ(hexOf(packet, sizeof packet),
            "0201040306050807"
            "0a090c0b0e0d0000"
            "1211141316151817"
            "1a191c1b201f1e1d"
            "0000000000000000");
  PacketHeader out = readHeader(packet, sizeof packet);
  EXPECT_EQ(out.payloadLength, in.payloadLength);
  EXPECT_EQ(out.errorNumber, in.errorNumber);
  EXPECT_EQ(out.linkFree, in.linkFree);
  EXPECT_EQ(out.sequence, in.sequence);
  EXPECT_EQ(readU32(packet, offset::sequence), 0x1D1E1F20u);
  EXPECT_EQ(readU16(packet, offset::port), 0x090A);
}

TEST(PacketFormat, CutPacketReadsMissingBytesAsZero) {
  unsigned char packet[kHeaderLength];
  buildConnectReply(packet, kMainControl, 2401, kResultOk, 0);
  stampFlowControl(packet, 2, 30, 1, 29);
  stampSequence(packet, 0xFFFFFFFF);
  // Twenty bytes end right after errorNumber, so mainState at offset 20 and the fields behind it
  // read as zero although the buffer holds stamped values.
  PacketHeader h = readHeader(packet, 20);
  EXPECT_EQ(h.headerLength, 40);
  EXPECT_EQ(h.port, 2401);
  EXPECT_EQ(h.result, kResultOk);
  EXPECT_EQ(h.mainState, 0);
  EXPECT_EQ(h.mainFree, 0);
  EXPECT_EQ(h.linkFree, 0);
  EXPECT_EQ(h.sequence, 0u);
  // A field split by the cut keeps only its first byte.
  h = readHeader(packet, 29);
  // linkFree sits at offsets 26-27 and survives whole; sequence starts at 28, so one byte of
  // 0xFFFFFFFF is left.
  EXPECT_EQ(h.linkFree, 29);
  EXPECT_EQ(h.sequence, 0xFFu);
  EXPECT_EQ(readHeader(packet, 0).headerLength, 0);
}

TEST(PacketFormat, UnknownKindDecodesWithFlowControlAndSequence) {
  unsigned char packet[kHeaderLength];
  buildControl(packet, 5, 9, 0);
  stampFlowControl(packet, 2, 17, 1, 30);
  stampSequence(packet, 12);
  std::string text = hexOf(packet, sizeof packet);
  // decodeHex must accept upper-case digits too. The unsigned char cast keeps the argument within
  // the range toupper allows.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned char received[65792] = {};
  ASSERT_EQ(decodeHex(text.c_str(), received, sizeof received), 40);
  PacketHeader h = readHeader(received, 40);
  EXPECT_EQ(h.kind, 5);
  EXPECT_EQ(h.code, 9);
  EXPECT_EQ(h.mainState, 2);
  EXPECT_EQ(h.mainFree, 17);
  EXPECT_EQ(h.linkState, 1);
  EXPECT_EQ(h.linkFree, 30);
  EXPECT_EQ(h.sequence, 12u);
}

TEST(PacketFormat, PayloadAboveLimitIsRefusedAndBufferUntouched) {
  std::vector<unsigned char> payload(kMaxPayload + 1, 0x42);
  std::vector<unsigned char> packet(kMaxPacket + 8, 0xAA);
  platform::TraceCapture trace;
  // One byte over the limit of 10240: the builder returns 0 and traces the refused size once.
  EXPECT_EQ(buildData(packet.data(), kMainData, 2401, payload.data(), payload.size()), 0u);
  EXPECT_EQ(trace.count("PACKET PAYLOAD OVER:size=10241\n"), 1);
  // This has to run before the next build overwrites the buffer. ASSERT stops at the first changed
  // byte.
  for (unsigned char b : packet) ASSERT_EQ(b, 0xAA);
  // Exactly the limit is accepted: 40 + 10240 gives 10280 bytes, and the marker right behind them
  // must survive.
  EXPECT_EQ(buildData(packet.data(), kLinkData, 20, payload.data(), kMaxPayload), kMaxPacket);
  EXPECT_EQ(readHeader(packet.data(), kMaxPacket).payloadLength, kMaxPayload);
  EXPECT_EQ(packet[kMaxPacket], 0xAA);
}

}  // namespace
