#include "frame.h"

namespace xmpp {
namespace {

constexpr char kHex = 'h';
constexpr char kText = 't';
constexpr char kDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case would not come back the same
}

bool isPackedHex(std::string_view text) {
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
  chunk.reserve(message.size() / 2 + 1);
  chunk += kHex;
  for (std::size_t i = 0; i < message.size(); i += 2)
    chunk += static_cast<char>(hexValue(message[i]) << 4 | hexValue(message[i + 1]));
  return chunk;
}

bool decodeFrame(std::string_view chunk, std::string* message, std::string* error) {
  message->clear();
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
    if (body.size() * 2 > kMaxMessageBytes) {
      *error = "packed chunk too long";
      return false;
    }
    message->reserve(body.size() * 2);
    for (unsigned char b : body) {
      *message += kDigits[b >> 4];
      *message += kDigits[b & 15];
    }
    return true;
  }
  *error = "unknown chunk kind";
  return false;
}

}  // namespace xmpp
