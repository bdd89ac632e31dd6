#pragma once
// Base64 (RFC 4648, standard alphabet, padded) for bytestream chunks. The decoder is strict
// about the alphabet and the padding; it skips the line breaks some senders put in.

#include <string>
#include <string_view>

namespace xmpp {

std::string encodeBase64(std::string_view bytes);
// false for any character outside the alphabet, a misplaced '=' or a cut group.
bool decodeBase64(std::string_view text, std::string* bytes);

}  // namespace xmpp
