#pragma once
// One application stream over a negotiated SOCKS5 bytestream: messages sealed as chunks
// (securechunks.h) on the TCP connection. The initiator speaks first (its header); the target
// sends nothing before that header came, so nothing reaches a proxy before it joined the two
// ends. Flow control is TCP's: at most a bounded amount waits unsent here (canSend), and the
// socket is not read while a quarter of `window` messages wait to be taken (TCP's buffers,
// sized by the kernel to the path, keep the line full), so a reader with no room holds the
// sender back through TCP. A chunk that
// fails to open ends the stream. Loop thread only.

#include <cstdint>
#include <deque>
#include <string>

#include "bytestream.h"
#include "securechunks.h"
#include "xmpploop.h"

namespace xmpp {

class Socks5Stream : public Bytestream {
 public:
  // What may wait unsent before canSend() says no.
  static constexpr std::size_t kMaxUnsent = 64 * 1024;

  // fd is connected and negotiated; the stream owns it from here.
  Socks5Stream(XmppLoop& loop, BytestreamListener& listener, int fd, std::string peer,
               std::string application, bool initiator, const std::string& streamKey, int window,
               std::string transport);
  ~Socks5Stream() override;
  Socks5Stream(const Socks5Stream&) = delete;
  Socks5Stream& operator=(const Socks5Stream&) = delete;

  // The kernel's buffers of each direction, asked before start(); 0 (the default) leaves them
  // to the kernel, which grows them with the path's rate times its round trip (up to its
  // net.ipv4.tcp_rmem and tcp_wmem).
  void setSocketBuffer(int bytes) { socketBuffer_ = bytes; }
  // Both ends said so: each message travels as a frame (frame.h), the gateway's hex packed
  // into bytes, half the size. Asked before start().
  void setPacked(bool on) { packed_ = on; }
  // 1, or 0 when the key cannot be used (the stream is then done).
  int start();
  // What the stream holds now, for the status: bytes waiting here to be written, in the
  // kernel's send queue and receive queue, its two buffer sizes, messages not taken.
  struct Held {
    std::size_t unsent = 0, sendQueue = 0, receiveQueue = 0;
    int sendBuffer = 0, receiveBuffer = 0;
    std::size_t messages = 0;
  };
  Held held() const;

  // Bytestream
  const std::string& peer() const override { return peer_; }
  const std::string& application() const override { return application_; }
  bool isOpen() const override { return state_ == State::kOpen; }
  bool canSend() const override;
  void send(const std::string& message) override;
  const std::string* peekReceived() const override;
  std::string takeReceived() override;
  std::deque<std::string> takeLeftovers() override;
  void finish(std::deque<std::string> unsent) override;
  void abort(const std::string& why) override;
  bool isDone() const override { return state_ == State::kDone; }
  std::string transport() const override { return transport_; }
  bool needsSession() const override { return false; }

  // Through a proxy: after sending, empty chunks follow for a moment, every millisecond
  // while nothing else waits. Prosody's proxy65 moves 4 KiB per read and, once it paused
  // for its other side, reads the rest of what it already took in only when new bytes come.
  void setNudging(bool on) { nudging_ = on; }

  // About once a second: a stream that cannot hand over its last bytes gives up.
  void tick(std::int64_t nowMs);

 private:
  enum class State { kOpen, kDraining, kDone };
  void readable();
  int readSome();
  void writable();
  void flush();
  void watchRead(bool on);
  std::string sealed(const std::string& message);
  int takeOpened(std::deque<std::string>& messages);
  void farSideFinished();
  void nudgeSoon();
  void nudged();
  int faulted(const std::string& why);
  void end(const std::string& why, bool tell);

  XmppLoop& loop_;
  BytestreamListener& listener_;
  int fd_;
  std::string peer_;
  std::string application_;
  bool initiator_;
  std::string streamKey_;
  std::size_t window_;
  int socketBuffer_ = 0;
  bool packed_ = false;
  std::string transport_;
  State state_ = State::kOpen;
  ChunkSealer sealer_;
  ChunkOpener opener_;
  bool mayWrite_ = false;  // the target waits for the initiator's header
  bool shutWrite_ = false;
  bool finalQueued_ = false;
  bool eof_ = false;
  std::string out_;
  std::size_t outSent_ = 0;
  std::deque<std::string> received_;
  int readWatch_ = 0, writeWatch_ = 0;
  std::int64_t deadlineMs_ = 0;
  bool endPosted_ = false;
  bool nudging_ = false;
  int nudgeTimer_ = 0;
  std::int64_t nudgeUntilMs_ = 0;
  std::string fault_;  // why the stream ends once what came before it is taken
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace xmpp
