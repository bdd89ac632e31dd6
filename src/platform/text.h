#pragma once
// Byte-bounded UTF-8 text in fixed fields: limits on user data stay byte limits, but a cut
// never splits a character.

#include <cstddef>

namespace platform {

// Largest n <= maxBytes such that the first n bytes of text (up to its NUL) end on a character
// boundary.
std::size_t utf8Fit(const char* text, std::size_t maxBytes);

// Copies text into dest (capacity destSize, NUL included), cut at a character boundary.
// Returns the number of bytes copied (without the NUL).
std::size_t copyText(char* dest, std::size_t destSize, const char* text);

}  // namespace platform
