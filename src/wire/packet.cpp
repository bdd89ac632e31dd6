/*
 * Builds and parses tunnel packets in buffers the caller owns. A builder resets the whole header
 * through startHeader and fills in its own fields; the flow-control and sequence stamps then
 * overwrite theirs in place. Stamps must therefore come after the build, which would zero them
 * again. The builders are given no buffer size: there must be room for the header plus the
 * payload.
 */
#include "wire/packet.h"

#include <cstring>

#include "platform/trace.h"

namespace tunnel {
namespace {

constexpr std::uint16_t kFixedWord1 = 2;
constexpr std::uint16_t kFixedWord2 = 1;

// The memset clears the reserved bytes and whatever an earlier packet left in the buffer, so
// fields a builder does not set read as 0.
void startHeader(unsigned char* buffer) {
  std::memset(buffer, 0, kHeaderLength);
  writeU16(buffer, offset::headerLength, static_cast<std::uint16_t>(kHeaderLength));
  writeU16(buffer, offset::fixedWord1, kFixedWord1);
  writeU16(buffer, offset::fixedWord2, kFixedWord2);
}

}  // namespace

std::uint16_t readU16(const unsigned char* buffer, std::size_t at) {
  return static_cast<std::uint16_t>(buffer[at] | (buffer[at + 1] << 8));
}

std::uint32_t readU32(const unsigned char* buffer, std::size_t at) {
  // Widened before shifting: a byte of 0x80 or more shifted by 24 would not fit a signed int.
  return static_cast<std::uint32_t>(buffer[at]) |
         (static_cast<std::uint32_t>(buffer[at + 1]) << 8) |
         (static_cast<std::uint32_t>(buffer[at + 2]) << 16) |
         (static_cast<std::uint32_t>(buffer[at + 3]) << 24);
}

void writeU16(unsigned char* buffer, std::size_t at, std::uint16_t value) {
  buffer[at] = static_cast<unsigned char>(value & 0xFF);
  buffer[at + 1] = static_cast<unsigned char>(value >> 8);
}

void writeU32(unsigned char* buffer, std::size_t at, std::uint32_t value) {
  // Shifts of 0, 8, 16 and 24 store 0x01020304 as 04 03 02 01.
  for (int i = 0; i < 4; ++i) buffer[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

PacketHeader readHeader(const unsigned char* buffer, std::size_t available) {
  // The zeroed copy lets the reads below use their full offsets on a short packet: with 10 bytes
  // available, port (bytes 8 and 9) is real and kind (10 and 11) is 0.
  unsigned char h[kHeaderLength] = {};
  if (available > 0) std::memcpy(h, buffer, available < kHeaderLength ? available : kHeaderLength);
  PacketHeader out;
  out.headerLength = readU16(h, offset::headerLength);
  out.payloadLength = readU16(h, offset::payloadLength);
  out.fixedWord1 = readU16(h, offset::fixedWord1);
  out.fixedWord2 = readU16(h, offset::fixedWord2);
  out.port = readU16(h, offset::port);
  out.kind = readU16(h, offset::kind);
  out.code = readU16(h, offset::code);
  out.result = readU16(h, offset::result);
  out.errorNumber = readU16(h, offset::errorNumber);
  out.mainState = readU16(h, offset::mainState);
  out.mainFree = readU16(h, offset::mainFree);
  out.linkState = readU16(h, offset::linkState);
  out.linkFree = readU16(h, offset::linkFree);
  out.sequence = readU32(h, offset::sequence);
  return out;
}

// Takes headerLength and the fixed words from the given header, unlike the builders; a default
// PacketHeader therefore writes 40 zero bytes.
void writeHeader(unsigned char* buffer, const PacketHeader& header) {
  std::memset(buffer, 0, kHeaderLength);
  writeU16(buffer, offset::headerLength, header.headerLength);
  writeU16(buffer, offset::payloadLength, header.payloadLength);
  writeU16(buffer, offset::fixedWord1, header.fixedWord1);
  writeU16(buffer, offset::fixedWord2, header.fixedWord2);
  writeU16(buffer, offset::port, header.port);
  writeU16(buffer, offset::kind, header.kind);
  writeU16(buffer, offset::code, header.code);
  writeU16(buffer, offset::result, header.result);
  writeU16(buffer, offset::errorNumber, header.errorNumber);
  writeU16(buffer, offset::mainState, header.mainState);
  writeU16(buffer, offset::mainFree, header.mainFree);
  writeU16(buffer, offset::linkState, header.linkState);
  writeU16(buffer, offset::linkFree, header.linkFree);
  writeU32(buffer, offset::sequence, header.sequence);
}

std::size_t buildNull(unsigned char* buffer) {
  startHeader(buffer);
  writeU16(buffer, offset::kind, kNull);
  return kHeaderLength;
}

std::size_t buildControl(unsigned char* buffer, std::uint16_t kind, std::uint16_t code,
                         std::uint16_t port) {
  startHeader(buffer);
  writeU16(buffer, offset::port, port);
  writeU16(buffer, offset::kind, kind);
  writeU16(buffer, offset::code, code);
  return kHeaderLength;
}

std::size_t buildConnectReply(unsigned char* buffer, std::uint16_t kind, std::uint16_t port,
                              std::uint16_t result, int errorNumber) {
  // buildControl clears the header, so it has to run before the result is written.
  buildControl(buffer, kind, kConnectReply, port);
  writeU16(buffer, offset::result, result);
  // Only the low 16 bits travel: 111 stays 111, -1 arrives as 65535.
  writeU16(buffer, offset::errorNumber, static_cast<std::uint16_t>(errorNumber & 0xFFFF));
  return kHeaderLength;
}

std::size_t buildData(unsigned char* buffer, std::uint16_t kind, std::uint16_t port,
                      const void* payload, std::size_t length) {
  // The limit also keeps the 16-bit cast below exact. On refusal the buffer is left untouched, and
  // the 0 tells the caller that there is no packet.
  if (length > kMaxPayload) {
    // Refused rather than cut: a cut would pass half a TCP read off as the whole of it.
    platform::trace("PACKET PAYLOAD OVER:size=%zu\n", length);
    return 0;
  }
  startHeader(buffer);
  writeU16(buffer, offset::payloadLength, static_cast<std::uint16_t>(length));
  writeU16(buffer, offset::port, port);
  writeU16(buffer, offset::kind, kind);
  // With length 0 the payload pointer is not used, so it may be null.
  if (length > 0) std::memcpy(buffer + kHeaderLength, payload, length);
  return kHeaderLength + length;
}

// Touches bytes 20 to 27 only, so a finished packet can be stamped again with newer values.
void stampFlowControl(unsigned char* buffer, std::uint16_t mainState, std::uint16_t mainFree,
                      std::uint16_t linkState, std::uint16_t linkFree) {
  writeU16(buffer, offset::mainState, mainState);
  writeU16(buffer, offset::mainFree, mainFree);
  writeU16(buffer, offset::linkState, linkState);
  writeU16(buffer, offset::linkFree, linkFree);
}

void stampSequence(unsigned char* buffer, std::uint32_t sequence) {
  writeU32(buffer, offset::sequence, sequence);
}

}  // namespace tunnel
