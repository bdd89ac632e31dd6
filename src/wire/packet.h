#pragma once
// The tunnel packet: a 40-byte little-endian header and a payload. Fields are read and written
// at their fixed offsets byte by byte, whatever the host's byte order.

#include <cstddef>
#include <cstdint>

namespace tunnel {

constexpr std::size_t kHeaderLength = 40;
constexpr std::size_t kMaxPayload = 10240;
constexpr std::size_t kMaxPacket = kHeaderLength + kMaxPayload;

enum Kind : std::uint16_t {
  kNull = 0,
  kMainControl = 1,
  kLinkControl = 2,
  kMainData = 3,
  kLinkData = 4,
};

enum Code : std::uint16_t {
  kNoCode = 0,
  kConnectRequest = 1,
  kConnectReply = 2,
  kDisconnect = 3,
};

enum Result : std::uint16_t {
  kResultOk = 1,
  kResultNg = 2,
};

// Byte offsets of the header fields.
namespace offset {
constexpr std::size_t headerLength = 0;
constexpr std::size_t payloadLength = 2;
constexpr std::size_t fixedWord1 = 4;
constexpr std::size_t fixedWord2 = 6;
constexpr std::size_t port = 8;
constexpr std::size_t kind = 10;
constexpr std::size_t code = 12;
constexpr std::size_t result = 16;
constexpr std::size_t errorNumber = 18;
constexpr std::size_t mainState = 20;
constexpr std::size_t mainFree = 22;
constexpr std::size_t linkState = 24;
constexpr std::size_t linkFree = 26;
constexpr std::size_t sequence = 28;
}  // namespace offset

struct PacketHeader {
  std::uint16_t headerLength = 0;
  std::uint16_t payloadLength = 0;
  std::uint16_t fixedWord1 = 0;
  std::uint16_t fixedWord2 = 0;
  std::uint16_t port = 0;
  std::uint16_t kind = 0;
  std::uint16_t code = 0;
  std::uint16_t result = 0;
  std::uint16_t errorNumber = 0;
  std::uint16_t mainState = 0;
  std::uint16_t mainFree = 0;
  std::uint16_t linkState = 0;
  std::uint16_t linkFree = 0;
  std::uint32_t sequence = 0;
};

std::uint16_t readU16(const unsigned char* buffer, std::size_t at);
std::uint32_t readU32(const unsigned char* buffer, std::size_t at);
void writeU16(unsigned char* buffer, std::size_t at, std::uint16_t value);
void writeU32(unsigned char* buffer, std::size_t at, std::uint32_t value);

// Reads the header of a packet of which only `available` bytes exist; missing bytes read as 0.
PacketHeader readHeader(const unsigned char* buffer, std::size_t available);
// Writes every header field (the 40 bytes, reserved ones 0).
void writeHeader(unsigned char* buffer, const PacketHeader& header);

// Builders: clear the 40-byte header (and nothing past it but the payload they copy), set
// headerLength 40, fixedWord1 2, fixedWord2 1 and their kind's fields. They return the packet's
// size (40 + payload).
std::size_t buildNull(unsigned char* buffer);
std::size_t buildControl(unsigned char* buffer, std::uint16_t kind, std::uint16_t code,
                         std::uint16_t port);
std::size_t buildConnectReply(unsigned char* buffer, std::uint16_t kind, std::uint16_t port,
                              std::uint16_t result, int errorNumber);
std::size_t buildData(unsigned char* buffer, std::uint16_t kind, std::uint16_t port,
                      const void* payload, std::size_t length);  // length <= kMaxPayload

// Stamps applied by the stream when it sends a packet.
void stampFlowControl(unsigned char* buffer, std::uint16_t mainState, std::uint16_t mainFree,
                      std::uint16_t linkState, std::uint16_t linkFree);
void stampSequence(unsigned char* buffer, std::uint32_t sequence);

}  // namespace tunnel
