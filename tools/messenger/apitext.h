#pragma once
// Reading the words of a desktop API command: blank-separated words, keywords in any case,
// names byte for byte, stream references "peer:id".

#include <string_view>

namespace messenger {

bool isBlank(char c);
// The next word of rest (leading blanks skipped); rest moves past it.
std::string_view nextWord(std::string_view& rest);
bool onlyBlanks(std::string_view rest);
// word equals the upper-case keyword, letters in any case.
bool isKeyword(std::string_view word, std::string_view keyword);
// "peer:id" with a decimal id of at most 9 digits; the peer is everything before the last ':'.
bool parseRef(std::string_view ref, std::string_view* peer, int* id);

}  // namespace messenger
