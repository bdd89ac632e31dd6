#include "base64.h"

#include <array>
#include <cstdint>

namespace xmpp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr std::array<std::int8_t, 256> kValue = makeTable();

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t v = b[i] << 16;
    if (left == 2) v |= b[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool decodeBase64(std::string_view text, std::string* bytes) {
  bytes->clear();
  bytes->reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int count = 0;    // characters in the current group
  int padding = 0;  // '=' seen
  for (char c : text) {
    if (isSpace(c)) continue;
    if (c == '=') {
      // Padding only closes the last group, after at least two characters of it.
      if (count < 2) return false;
      ++padding;
      group <<= 6;
      if (++count == 4) {
        bytes->push_back(static_cast<char>(group >> 16));
        if (padding == 1) bytes->push_back(static_cast<char>((group >> 8) & 0xff));
        count = 0;
      }
      continue;
    }
    int v = kValue[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) return false;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      bytes->push_back(static_cast<char>(group >> 16));
      bytes->push_back(static_cast<char>((group >> 8) & 0xff));
      bytes->push_back(static_cast<char>(group & 0xff));
      group = 0;
      count = 0;
    }
  }
  return count == 0;
}

}  // namespace xmpp
