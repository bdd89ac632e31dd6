#include "platform/text.h"

#include <cstring>

namespace platform {

std::size_t utf8Fit(const char* text, std::size_t maxBytes) {
  std::size_t len = strnlen(text, maxBytes + 1);
  if (len <= maxBytes) return len;
  std::size_t n = maxBytes;
  // Step back over continuation bytes to the start of the character that does not fit.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::size_t copyText(char* dest, std::size_t destSize, const char* text) {
  if (destSize == 0) return 0;
  std::size_t n = utf8Fit(text, destSize - 1);
  std::memmove(dest, text, n);
  dest[n] = '\0';
  return n;
}

}  // namespace platform
