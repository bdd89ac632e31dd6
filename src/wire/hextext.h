#pragma once
// The hex text codec of the wire and the word reader of the notification parsers.

#include <cstddef>

// Writes 2 * length lower-case hex digits and a NUL; text holds 2 * length + 1 bytes.
void encodeHex(int length, const unsigned char* bytes, char* text);

// Decodes a NUL-terminated hex text into bytes (capacity bytes of room). Returns the number of
// bytes written; 0 for an empty or odd-length text (traced) and for a text that would not fit
// (traced, nothing written).
int decodeHex(const char* text, unsigned char* bytes, std::size_t capacity);

int hexDigitValue(char c);

// Reads one word of text into word (wordSize bytes of room; a longer word is cut). delimiter 0
// means none: a blank or any punctuation ends the word; otherwise a blank or that character.
// Returns the position after the ending character, or nullptr when the word ran to the end.
const char* nextToken(const char* text, char* word, std::size_t wordSize, char delimiter);

void toUpperText(char* text);
