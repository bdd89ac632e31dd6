/*
 * Encrypts and decrypts one direction of a byte stream with libsodium's secretstream. The sealer
 * and the opener of a direction need the same directionKey() result, and the sealer's header has
 * to go out before its first frame. Both cipher states advance with each chunk, so frames must
 * arrive complete and in the order they were sealed. The opener takes bytes in pieces of whatever
 * size, buffers them until a frame is whole, and keeps its first error for good.
 */
#include "securechunks.h"

#include <sodium.h>

#include <cstring>

namespace xmpp {
namespace {

using SecretState = crypto_secretstream_xchacha20poly1305_state;
constexpr std::size_t kHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr std::size_t kOverhead = crypto_secretstream_xchacha20poly1305_ABYTES;
// The largest ciphertext is 65535 + 17 = 65552 bytes, too many for a 2-byte length.
constexpr std::size_t kLengthBytes = 4;
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "pontra5b";

bool sodiumReady() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

}  // namespace

struct ChunkSealer::State {
  SecretState s;
};
struct ChunkOpener::State {
  SecretState s;
  // Kept because the header it is combined with arrives later, in feed().
  unsigned char key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
};

std::string newStreamKey() {
  if (!sodiumReady()) return "";
  std::string key(kStreamKeyBytes, '\0');
  ::randombytes_buf(key.data(), key.size());
  return key;
}

// Both ends must pass the same flag for the same direction: subkey 1 is initiator to target, 2 the
// way back. A stream key of the wrong length gives an empty string, which the init methods then
// reject.
std::string directionKey(const std::string& streamKey, bool initiatorToTarget) {
  if (!sodiumReady() || streamKey.size() != crypto_kdf_KEYBYTES) return "";
  std::string key(crypto_secretstream_xchacha20poly1305_KEYBYTES, '\0');
  ::crypto_kdf_derive_from_key(reinterpret_cast<unsigned char*>(key.data()), key.size(),
                               initiatorToTarget ? 1 : 2, kKdfContext,
                               reinterpret_cast<const unsigned char*>(streamKey.data()));
  return key;
}

// Defined here since the header knows State only by name, and unique_ptr needs the full type to
// delete it.
ChunkSealer::ChunkSealer() = default;
ChunkSealer::~ChunkSealer() {
  if (state_) ::sodium_memzero(state_.get(), sizeof *state_);
}

int ChunkSealer::init(const std::string& key, std::string* header) {
  if (!sodiumReady() || key.size() != crypto_secretstream_xchacha20poly1305_KEYBYTES) return 0;
  state_ = std::make_unique<State>();
  header->assign(kHeaderBytes, '\0');
  ::crypto_secretstream_xchacha20poly1305_init_push(
      &state_->s, reinterpret_cast<unsigned char*>(header->data()),
      reinterpret_cast<const unsigned char*>(key.data()));
  return 1;
}

std::string ChunkSealer::seal(const std::string& message, bool final) {
  // An empty result means that nothing was sealed and the cipher state has not moved.
  if (!state_ || message.size() > kMaxChunkMessage) return "";
  const std::size_t cipher = message.size() + kOverhead;
  std::string frame(kLengthBytes + cipher, '\0');
  // A 100-byte message gives a cipher of 117 and the prefix 00 00 00 75, in a frame of 121 bytes.
  for (std::size_t i = 0; i < kLengthBytes; ++i)
    frame[i] = static_cast<char>((cipher >> (8 * (kLengthBytes - 1 - i))) & 0xff);
  ::crypto_secretstream_xchacha20poly1305_push(
      &state_->s, reinterpret_cast<unsigned char*>(frame.data() + kLengthBytes), nullptr,
      reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0,
      final ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
            : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
  return frame;
}

std::string ChunkSealer::nudge() {
  if (!state_) return "";
  const std::size_t cipher = kOverhead;
  std::string frame(kLengthBytes + cipher, '\0');
  frame[kLengthBytes - 1] = static_cast<char>(cipher);
  ::crypto_secretstream_xchacha20poly1305_push(
      &state_->s, reinterpret_cast<unsigned char*>(frame.data() + kLengthBytes), nullptr, nullptr,
      0, nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_PUSH);
  return frame;
}

ChunkOpener::ChunkOpener() = default;
ChunkOpener::~ChunkOpener() {
  if (state_) ::sodium_memzero(state_.get(), sizeof *state_);
}

int ChunkOpener::init(const std::string& key) {
  if (!sodiumReady() || key.size() != sizeof(State::key)) return 0;
  state_ = std::make_unique<State>();
  std::memcpy(state_->key, key.data(), key.size());
  return 1;
}

int ChunkOpener::fail(const std::string& why) {
  // Later calls end up here too and must not hide the first cause.
  if (error_.empty()) error_ = why;
  buffer_.clear();
  return 0;
}

int ChunkOpener::feed(const char* data, std::size_t size, std::deque<std::string>* out) {
  // init() does not clear error_, so feeding before it ruins the opener for good.
  if (failed() || !state_) return fail("the stream is not open");
  if (size == 0) return 1;
  if (finished_) return fail("data after the final chunk");
  buffer_.append(data, size);
  std::size_t at = 0;
  // Taken after the append, which may move the buffer. Consumed bytes are erased only once the
  // loop is done, so the pointer holds until then.
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
  if (!haveHeader_) {
    if (buffer_.size() < kHeaderBytes) return 1;
    if (::crypto_secretstream_xchacha20poly1305_init_pull(&state_->s, bytes, state_->key) != 0)
      return fail("bad stream header");
    haveHeader_ = true;
    at = kHeaderBytes;
  }
  while (buffer_.size() - at >= kLengthBytes) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) length = (length << 8) | bytes[at + i];
    // Checked before waiting for the body, so that an absurd length fails at once instead of
    // filling the buffer.
    if (length < kOverhead || length > kMaxChunkMessage + kOverhead)
      return fail("chunk " + std::to_string(chunks_ + 1) + " announces " + std::to_string(length) +
                  " bytes");
    if (buffer_.size() - at - kLengthBytes < length) break;
    if (finished_) return fail("data after the final chunk");
    if (!openOne(bytes + at + kLengthBytes, length, out)) return 0;
    at += kLengthBytes + length;
  }
  buffer_.erase(0, at);
  return 1;
}

int ChunkOpener::openOne(const unsigned char* frame, std::size_t size,
                         std::deque<std::string>* out) {
  std::string message(size - kOverhead, '\0');
  unsigned char tag = 0;
  if (::crypto_secretstream_xchacha20poly1305_pull(&state_->s,
                                                   reinterpret_cast<unsigned char*>(message.data()),
                                                   nullptr, &tag, frame, size, nullptr, 0) != 0)
    return fail("chunk " + std::to_string(chunks_ + 1) +
                " fails authentication (altered, replayed or out of order)");
  ++chunks_;
  if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
    finished_ = true;
    if (!message.empty()) out->push_back(std::move(message));
    return 1;
  }
  // An empty chunk tagged as a message, by contrast, is delivered as an empty string.
  if (tag == crypto_secretstream_xchacha20poly1305_TAG_PUSH && message.empty()) return 1;
  if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE)
    return fail("chunk " + std::to_string(chunks_) + " has an unknown tag");
  out->push_back(std::move(message));
  return 1;
}

int ChunkOpener::end() {
  if (failed()) return 0;
  if (!finished_)
    return fail(buffer_.empty() && chunks_ == 0 && !haveHeader_
                    ? "the stream ended before its header"
                    : "the stream was cut off before its final chunk");
  // A few stray bytes or an incomplete frame that came in the same feed() as the final chunk get
  // past it and are caught here.
  if (!buffer_.empty()) return fail("data after the final chunk");
  return 1;
}

}  // namespace xmpp
