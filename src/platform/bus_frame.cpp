/*
 * Turns a Frame into one datagram and back: a fixed header, the name, then the data. encodeHead
 * and decodeHead do the checking and leave the data where it lies, so a large payload need not be
 * copied; encode and decode build on them and copy it. Numbers travel in the host's own byte
 * order.
 */
#include "platform/bus_frame.h"

#include <cstring>

#include "platform/desktopbus.h"

namespace platform::bus {
namespace {

// The fields are ordered so that the 64-bit ones fall on multiples of 8, and the reserved ones
// fill the gaps: 8 + 24 + 8 + 32 + 8 = 80 bytes.
struct Header {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t kind;
  std::uint64_t seq;
  std::uint64_t to;
  std::uint64_t from;
  std::uint32_t message;
  std::uint16_t nameLength;
  std::uint16_t reserved;
  std::uint64_t wParam;
  std::int64_t lParam;
  std::uint64_t number;
  std::int64_t result;
  std::uint32_t dataLength;
  std::uint32_t reserved2;
};
static_assert(sizeof(Header) == kHeaderBytes);

}  // namespace

std::size_t encodeHead(const Frame& frame, std::size_t dataLength, unsigned char* head) {
  if (frame.name.size() > kMaxNameBytes) return 0;
  if (kHeaderBytes + frame.name.size() + dataLength > kMaxFrameBytes) return 0;
  // Zeroed first, so the reserved fields go out as 0.
  Header h{};
  h.magic = kMagic;
  h.version = kVersion;
  h.kind = frame.kind;
  h.seq = frame.seq;
  h.to = frame.to;
  h.from = frame.from;
  h.message = frame.message;
  h.nameLength = static_cast<std::uint16_t>(frame.name.size());
  h.wParam = frame.wParam;
  h.lParam = frame.lParam;
  h.number = frame.number;
  h.result = frame.result;
  h.dataLength = static_cast<std::uint32_t>(dataLength);
  std::memcpy(head, &h, kHeaderBytes);
  std::memcpy(head + kHeaderBytes, frame.name.data(), frame.name.size());
  return kHeaderBytes + frame.name.size();
}

bool encode(const Frame& frame, std::vector<unsigned char>* out) {
  unsigned char head[kMaxHeadBytes];
  std::size_t headBytes = encodeHead(frame, frame.data.size(), head);
  if (headBytes == 0) return false;
  // The frame is appended, and a refused one has returned before out is touched.
  std::size_t at = out->size();
  out->resize(at + headBytes + frame.data.size());
  std::memcpy(out->data() + at, head, headBytes);
  if (!frame.data.empty())
    std::memcpy(out->data() + at + headBytes, frame.data.data(), frame.data.size());
  return true;
}

bool decodeHead(const unsigned char* bytes, std::size_t size, Frame* frame,
                const unsigned char** data, std::size_t* dataLength, std::string* why) {
  if (size < kHeaderBytes) {
    *why = "short frame";
    return false;
  }
  if (size > kMaxFrameBytes) {
    *why = "oversized frame";
    return false;
  }
  Header h;
  // Copied out rather than read through a cast, as bytes need not be aligned for 64-bit fields.
  std::memcpy(&h, bytes, kHeaderBytes);
  if (h.magic != kMagic) {
    *why = "bad magic";
    return false;
  }
  if (h.version != kVersion) {
    *why = "unknown version";
    return false;
  }
  if (h.kind < kPost || h.kind > kReply) {
    *why = "unknown kind";
    return false;
  }
  // The sizes must match exactly: a 10-byte name and 100 bytes of data need a datagram of 190, so
  // both missing and trailing bytes are refused.
  if (h.nameLength > kMaxNameBytes ||
      kHeaderBytes + std::size_t{h.nameLength} + std::size_t{h.dataLength} != size) {
    *why = "length mismatch";
    return false;
  }
  const char* name = reinterpret_cast<const char*>(bytes + kHeaderBytes);
  // The receiver passes the name on as a C string, which a NUL would cut short.
  if (std::memchr(name, 0, h.nameLength) != nullptr) {
    *why = "NUL in message name";
    return false;
  }
  if (h.message != 0 && h.nameLength != 0) {
    *why = "message id and name disagree";
    return false;
  }
  // Written after the last check, so a refused datagram leaves the frame as it was.
  frame->kind = h.kind;
  frame->seq = h.seq;
  frame->to = h.to;
  frame->from = h.from;
  frame->message = h.message;
  frame->name.assign(name, h.nameLength);
  frame->wParam = h.wParam;
  frame->lParam = h.lParam;
  frame->number = h.number;
  frame->result = h.result;
  *data = bytes + kHeaderBytes + h.nameLength;
  *dataLength = h.dataLength;
  return true;
}

bool decode(const unsigned char* bytes, std::size_t size, Frame* frame, std::string* why) {
  const unsigned char* data = nullptr;
  std::size_t dataLength = 0;
  if (!decodeHead(bytes, size, frame, &data, &dataLength, why)) return false;
  frame->data.assign(data, data + dataLength);
  return true;
}

}  // namespace platform::bus
