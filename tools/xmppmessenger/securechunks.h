#pragma once
// The bytes of a SOCKS5 bytestream, which travel outside the TLS of the XMPP connection:
// each application message is one secretstream message (XChaCha20-Poly1305), sent as a 4-byte
// big-endian length and the ciphertext, after the direction's 24-byte header. The stream's key
// is fresh per stream and comes over the signed-in XMPP connection; each direction has a key
// of its own derived from it, so bytes sent back to their sender never pass. A flipped,
// replayed, reordered or cut chunk fails authentication: the opener stops for good and hands
// out nothing more. An empty chunk tagged "push" carries no message: it only wakes a relay.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace xmpp {

constexpr std::size_t kStreamKeyBytes = 32;
// The largest message; a frame announcing more ends the stream.
constexpr std::size_t kMaxChunkMessage = 65535;

// A fresh random stream key.
std::string newStreamKey();
// The key of one direction: initiatorToTarget or the other way.
std::string directionKey(const std::string& streamKey, bool initiatorToTarget);

class ChunkSealer {
 public:
  ChunkSealer();
  ~ChunkSealer();
  // 1 with the header to send first in *header, or 0 (a key of the wrong size).
  int init(const std::string& key, std::string* header);
  // One frame for message (at most kMaxChunkMessage bytes); final marks the last one.
  std::string seal(const std::string& message, bool final);
  // A chunk that carries nothing (the opener skips it), to make a relay move what it holds.
  std::string nudge();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class ChunkOpener {
 public:
  ChunkOpener();
  ~ChunkOpener();
  // 1, or 0 for a key of the wrong size.
  int init(const std::string& key);
  // Bytes as they came from the socket; whole messages go to out. 1 while the stream is
  // sound, 0 once it is not (error() says why); nothing after the fault is delivered.
  int feed(const char* data, std::size_t size, std::deque<std::string>* out);
  // The far side's end of data: 1 when the final chunk came, 0 (truncated) otherwise.
  int end();
  // The far side's header came: it is there and speaking.
  bool started() const { return haveHeader_; }
  bool finished() const { return finished_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint64_t chunks() const { return chunks_; }

 private:
  int fail(const std::string& why);
  int openOne(const unsigned char* frame, std::size_t size, std::deque<std::string>* out);

  struct State;
  std::unique_ptr<State> state_;
  std::string buffer_;
  bool haveHeader_ = false;
  bool finished_ = false;
  std::string error_;
  std::uint64_t chunks_ = 0;
};

}  // namespace xmpp
