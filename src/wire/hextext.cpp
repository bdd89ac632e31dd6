/*
 * Turns bytes into lower-case hex text and back, and cuts notification text into words. Both codec
 * directions take sixteen bytes at a time with SSE2 where the build has it, then finish the rest
 * through lookup tables, so the two paths must agree for every input. Characters that are not hex
 * digits decode as 0 and are not reported. The word reader hands back a position that feeds the
 * next call until it is nullptr.
 */
#include "wire/hextext.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/trace.h"

namespace {

// Two digit characters per byte value, in memory order.
constexpr std::array<char, 512> makePairs() {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs[2 * b] = digits[b >> 4];
    pairs[2 * b + 1] = digits[b & 15];
  }
  return pairs;
}

// Entries not set here stay 0, so 'g' and '0' both give 0.
constexpr std::array<unsigned char, 256> makeValues() {
  std::array<unsigned char, 256> values{};
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<unsigned char>(c - 'A' + 10);
  return values;
}

constexpr std::array<char, 512> kPairs = makePairs();
constexpr std::array<unsigned char, 256> kValues = makeValues();

// Byte value of every two-character pair, indexed by the pair as it lies in memory.
const std::array<unsigned char, 65536>& pairValues() {
  // Built once, on the first call. Copying the pair into the index with memcpy, here and in
  // decodeHex, keeps the table right for either byte order: "4f" finds 0x4f on both.
  static const std::array<unsigned char, 65536> table = [] {
    std::array<unsigned char, 65536> t{};
    for (int first = 0; first < 256; ++first) {
      for (int second = 0; second < 256; ++second) {
        unsigned char pair[2] = {static_cast<unsigned char>(first),
                                 static_cast<unsigned char>(second)};
        std::uint16_t index;
        std::memcpy(&index, pair, 2);
        t[index] = static_cast<unsigned char>((kValues[first] << 4) | kValues[second]);
      }
    }
    return t;
  }();
  return table;
}

bool isBlank(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Printable ASCII that is neither a letter, a digit nor a space.
bool isPunct(unsigned char c) {
  return c > ' ' && c < 0x7F && !isAlnum(c);
}

// A given delimiter replaces the punctuation rule: "a-b:1" ends after "a-b" with ':' and after "a"
// with 0. Bytes from 0x80 up are not punctuation, so UTF-8 letters stay inside a word.
bool endsWord(unsigned char c, char delimiter) {
  if (isBlank(c)) return true;
  if (delimiter != 0) return c == static_cast<unsigned char>(delimiter);
  return isPunct(c);
}

}  // namespace

#if defined(__SSE2__)
namespace {

// Sixteen nibbles (0-15, one per byte) as their lower-case digits.
__m128i nibbleDigits(__m128i n) {
  // Values above 9 get 39 more to skip from '9' to 'a': 11 + 48 + 39 is 98, 'b'.
  __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
  return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
}

// Sixteen characters as the values the pair table gives them: 0-15 for digits in either case,
// 0 for anything else.
__m128i digitValues(__m128i c) {
  __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  // SSE2 has no unsigned byte compare, so min(x, 9) == x stands for x <= 9. Characters below '0'
  // have wrapped to large values and fail it: '/' becomes 255.
  __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
  // Setting bit 0x20 folds the case, so 'B' and 'b' both give 1 here and 11 below.
  __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
  __m128i letterValue = _mm_add_epi8(letter, _mm_set1_epi8(10));
  return _mm_or_si128(_mm_and_si128(isDigit, digit), _mm_and_si128(isLetter, letterValue));
}

// Sixteen bytes into 32 digits; returns the bytes done (a multiple of 16).
std::size_t encodeBlocks(const unsigned char* bytes, std::size_t length, char* out) {
  std::size_t i = 0;
  const __m128i low = _mm_set1_epi8(0x0f);
  for (; i + 16 <= length; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // The shift works on 16-bit lanes and drags bits in from the neighbouring byte; the mask
    // removes them.
    __m128i high = nibbleDigits(_mm_and_si128(_mm_srli_epi16(x, 4), low));
    __m128i second = nibbleDigits(_mm_and_si128(x, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(high, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(high, second));
  }
  return i;
}

// 32 digits into sixteen bytes; returns the bytes done (a multiple of 16).
std::size_t decodeBlocks(const char* text, std::size_t count, unsigned char* bytes) {
  std::size_t i = 0;
  const __m128i lowByte = _mm_set1_epi16(0x00ff);
  for (; i + 16 <= count; i += 16) {
    __m128i a = digitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i)));
    __m128i b = digitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i + 16)));
    // Each 16-bit lane holds one pair: its first digit in the low byte.
    __m128i pa = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(a, lowByte), 4), _mm_srli_epi16(a, 8));
    __m128i pb = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, lowByte), 4), _mm_srli_epi16(b, 8));
    // Each lane is at most 0xff, so the saturating pack only drops the zero high bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(pa, pb));
  }
  return i;
}

}  // namespace
#endif

void encodeHex(int length, const unsigned char* bytes, char* text) {
  std::size_t count = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  i = encodeBlocks(bytes, count, text);
#endif
  char* out = text + 2 * i;
  for (; i < count; ++i) {
    std::memcpy(out, &kPairs[2 * bytes[i]], 2);
    out += 2;
  }
  *out = '\0';
}

int decodeHex(const char* text, unsigned char* bytes, std::size_t capacity) {
  std::size_t length = std::strlen(text);
  if (length % 2 != 0) {
    platform::trace("受信データの文字数が奇数です\n");
    return 0;
  }
  if (length == 0) return 0;
  std::size_t count = length / 2;
  // Checked before any write; the INT32_MAX bound keeps the int result from overflowing.
  if (count > capacity || count > static_cast<std::size_t>(INT32_MAX)) {
    platform::trace("HEX TEXT TOO LONG:chars=%zu room=%zu\n", length, capacity);
    return 0;
  }
  std::size_t i = 0;
#if defined(__SSE2__)
  i = decodeBlocks(text, count, bytes);
#endif
  const std::array<unsigned char, 65536>& table = pairValues();
  for (; i < count; ++i) {
    std::uint16_t pair;
    std::memcpy(&pair, text + 2 * i, 2);
    bytes[i] = table[pair];
  }
  return static_cast<int>(count);
}

int hexDigitValue(char c) {
  return kValues[static_cast<unsigned char>(c)];
}

// Leading blanks are skipped but only one ending character is, so "a,,b" read with ',' gives "a",
// an empty word and "b". A null text gives an empty word, so calls can be chained past the end.
const char* nextToken(const char* text, char* word, std::size_t wordSize, char delimiter) {
  if (text == nullptr) {
    if (wordSize > 0) word[0] = '\0';
    return nullptr;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0 && isBlank(*p)) ++p;
  const unsigned char* start = p;
  while (*p != 0 && !endsWord(*p, delimiter)) ++p;
  if (wordSize > 0) {
    std::size_t length = static_cast<std::size_t>(p - start);
    // Room for the NUL is kept. With wordSize 4, the four bytes of "abé" start at n = 3, inside
    // the é, and are cut back to "ab".
    std::size_t n = length < wordSize ? length : wordSize - 1;
    // A cut word ends on a character boundary.
    if (n < length) {
      while (n > 0 && (start[n] & 0xC0) == 0x80) --n;
    }
    std::memcpy(word, start, n);
    word[n] = '\0';
  }
  if (*p == 0) return nullptr;
  return reinterpret_cast<const char*>(p + 1);
}

void toUpperText(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != 0; ++p) {
    // Only ASCII letters change, so the length and any UTF-8 bytes stay as they are.
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
}
