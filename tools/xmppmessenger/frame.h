#pragma once
// One application message (exactly what one WRITE sent) as the bytes of one bytestream chunk.
// The packets the gateway writes are lower-case hex text; they travel as their bytes, half the
// size, and come back as the same text. Any other text travels as it is.

#include <string>
#include <string_view>

namespace xmpp {

// The longest message a WRITE can carry.
constexpr std::size_t kMaxMessageBytes = 65534;
// The largest chunk: one kind byte and the longest message.
constexpr std::size_t kMaxChunkBytes = kMaxMessageBytes + 1;

std::string encodeFrame(std::string_view message);
// false (with *error) for an empty chunk, an unknown kind, an empty or oversized message.
bool decodeFrame(std::string_view chunk, std::string* message, std::string* error);

}  // namespace xmpp
