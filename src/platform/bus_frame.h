#pragma once
// The datagram layout of the desktop bus. Private to the bus; tests use it to build frames that a
// well-behaved bus would never send.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::bus {

constexpr std::uint32_t kMagic = 0x42444251;  // "QBDB"
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kMaxNameBytes = 255;

enum Kind : std::uint16_t {
  kPost = 1,      // a posted message
  kSend = 2,      // copy-data; the sender waits for a kReply
  kPostCopy = 3,  // copy-data; no reply
  kReply = 4,     // the result of a kSend
};

struct Frame {
  std::uint16_t kind = kPost;
  std::uint64_t seq = 0;
  std::uint64_t to = 0;       // 0: every top-level window of the receiving process
  std::uint64_t from = 0;     // the window the sender claims; 0 for none
  std::uint32_t message = 0;  // 0 when name is set (registered messages travel by name)
  std::string name;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  std::uint64_t number = 0;  // copy-data dwData
  std::int64_t result = 0;   // kReply
  std::vector<unsigned char> data;
};

constexpr std::size_t kHeaderBytes = 80;

constexpr std::size_t kMaxHeadBytes = kHeaderBytes + kMaxNameBytes;

// Appends the wire form of frame to out; false when it would exceed the bound or the name is
// too long.
bool encode(const Frame& frame, std::vector<unsigned char>* out);
// The header and name of a frame whose dataLength bytes of data follow them on the wire
// (frame.data is not read), into head (kMaxHeadBytes of room). Returns the bytes written, or 0
// when encode would refuse the frame.
std::size_t encodeHead(const Frame& frame, std::size_t dataLength, unsigned char* head);
// Parses one datagram; false with a reason in *why when it is malformed.
bool decode(const unsigned char* bytes, std::size_t size, Frame* frame, std::string* why);
// As decode, but the data is left where it lies: frame->data stays as it was and *data,
// *dataLength name the data inside bytes.
bool decodeHead(const unsigned char* bytes, std::size_t size, Frame* frame,
                const unsigned char** data, std::size_t* dataLength, std::string* why);

}  // namespace platform::bus
