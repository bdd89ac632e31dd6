/*
 * Packs a message into a chunk whose first byte says how the rest is to be read: as plain text, or
 * as bytes to be spelled out again in lower-case hex. encodeFrame() picks the packed kind whenever
 * the text would come back identical, and decodeFrame() checks size and kind before it rebuilds
 * the message.
 */
#include "frame.h"

#include <array>

namespace xmpp {
namespace {

constexpr char kHex = 'h';
constexpr char kText = 't';
constexpr char kDigits[] = "0123456789abcdef";

constexpr std::array<signed char, 256> makeHexTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(i);
  // Lower case only: upper case would not come back the same.
  for (int i = 0; i < 6; ++i) t['a' + i] = static_cast<signed char>(10 + i);
  return t;
}
constexpr std::array<signed char, 256> kHexValue = makeHexTable();

int hexValue(char c) {
  return kHexValue[static_cast<unsigned char>(c)];
}

bool isPackedHex(std::string_view text) {
  // An odd number of digits has no whole-byte form, so "4a6" travels as text.
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text)
    if (hexValue(c) < 0) return false;
  return true;
}

}  // namespace

std::string encodeFrame(std::string_view message) {
  std::string chunk;
  if (!isPackedHex(message)) {
    chunk.reserve(message.size() + 1);
    chunk += kText;
    chunk += message;
    return chunk;
  }
  // "4a6f" becomes the kind byte plus 0x4A and 0x6F, three bytes rather than five. isPackedHex()
  // has already ruled out a -1 from hexValue().
  chunk.resize(message.size() / 2 + 1);
  chunk[0] = kHex;
  char* out = chunk.data() + 1;
  for (std::size_t i = 0; i < message.size(); i += 2)
    *out++ = static_cast<char>(hexValue(message[i]) << 4 | hexValue(message[i + 1]));
  return chunk;
}

bool decodeFrame(std::string_view chunk, std::string* message, std::string* error) {
  message->clear();
  // A kind byte with no body counts as empty too.
  if (chunk.size() < 2) {
    *error = "empty chunk";
    return false;
  }
  std::string_view body = chunk.substr(1);
  if (chunk[0] == kText) {
    if (body.size() > kMaxMessageBytes || body.find('\0') != std::string_view::npos) {
      *error = "text chunk too long or holding a NUL";
      return false;
    }
    message->assign(body);
    return true;
  }
  if (chunk[0] == kHex) {
    // The limit applies to the unpacked text, so a packed body may hold at most 32767 bytes.
    if (body.size() * 2 > kMaxMessageBytes) {
      *error = "packed chunk too long";
      return false;
    }
    message->resize(body.size() * 2);
    char* out = message->data();
    // The bytes must be unsigned, or values from 0x80 up could give a negative index into kDigits.
    for (unsigned char b : body) {
      *out++ = kDigits[b >> 4];
      *out++ = kDigits[b & 15];
    }
    return true;
  }
  *error = "unknown chunk kind";
  return false;
}

}  // namespace xmpp
