/*
 * Cuts command text into words and references without copying, so each returned view lives only as
 * long as the caller's buffer.
 */
#include "apitext.h"

#include <algorithm>
#include <cctype>

namespace messenger {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The blank after the word stays in rest, which lets a caller keep what follows byte for byte. At
// the end both come back empty.
std::string_view nextWord(std::string_view& rest) {
  std::size_t b = 0;
  while (b < rest.size() && isBlank(rest[b])) ++b;
  std::size_t e = b;
  while (e < rest.size() && !isBlank(rest[e])) ++e;
  std::string_view word = rest.substr(b, e - b);
  rest = rest.substr(e);
  return word;
}

bool onlyBlanks(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), isBlank);
}

bool isKeyword(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
  return true;
}

// Writes the outputs only on success. "a:b:12" gives peer "a:b" and id 12.
bool parseRef(std::string_view ref, std::string_view* peer, int* id) {
  std::size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= ref.size()) return false;
  std::string_view digits = ref.substr(colon + 1);
  // Nine digits reach at most 999999999, which fits a 32-bit int.
  if (digits.size() > 9) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *peer = ref.substr(0, colon);
  *id = value;
  return true;
}

}  // namespace messenger
