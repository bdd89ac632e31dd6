/*
 * Converts between bytes and Base64 text, three bytes to four characters, using one alphabet for
 * both directions: the encoder indexes it and the decoder uses a reverse table built from it at
 * compile time.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace xmpp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  // -1 marks characters outside the alphabet, '=' and white space among them, which decodeBase64()
  // then sorts out itself.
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
  // Filled with '=' up front, so positions the tail below leaves alone are already padding. Four
  // bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    // A single byte 0x4D becomes 0x4D0000, whose top two sextets are 19 and 16, giving "TQ==".
    std::uint32_t v = b[i] << 16;
    if (left == 2) v |= b[i + 1] << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (left == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool decodeBase64(std::string_view text, std::string* bytes) {
  // An upper bound that is trimmed at the end; the contents of *bytes count only when the result
  // is true.
  bytes->resize(text.size() / 4 * 3 + 3);
  char* out = bytes->data();
  std::uint32_t group = 0;
  int count = 0;    // characters in the current group
  int padding = 0;  // '=' seen
  for (char c : text) {
    int v = kValue[static_cast<unsigned char>(c)];
    // Once a '=' was seen, a further alphabet character falls through to the check below and
    // fails.
    if (v >= 0 && padding == 0) {
      group = (group << 6) | static_cast<std::uint32_t>(v);
      if (++count == 4) {
        out[0] = static_cast<char>(group >> 16);
        out[1] = static_cast<char>((group >> 8) & 0xff);
        out[2] = static_cast<char>(group & 0xff);
        out += 3;
        group = 0;
        count = 0;
      }
      continue;
    }
    if (isSpace(c)) continue;
    // Padding only closes the last group, after at least two characters of it.
    if (c != '=' || count < 2) return false;
    ++padding;
    // Padding shifts in zero bits, so "TQ==" ends as 0x4D0000 and yields one byte, while a single
    // '=' yields two.
    group <<= 6;
    if (++count == 4) {
      *out++ = static_cast<char>(group >> 16);
      if (padding == 1) *out++ = static_cast<char>((group >> 8) & 0xff);
      count = 0;
    }
  }
  bytes->resize(static_cast<std::size_t>(out - bytes->data()));
  // A leftover count means a cut group, such as "TQ=" or "TWE". Empty text decodes to no bytes.
  return count == 0;
}

}  // namespace xmpp
