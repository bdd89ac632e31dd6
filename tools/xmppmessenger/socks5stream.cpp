/*
 * Carries sealed messages both ways over one connected socket. Outgoing messages are sealed onto
 * out_, and flush() writes what the socket takes, leaving the rest to a write watch. Incoming
 * bytes pass from readable() through readSome() and the opener into received_, where the owner
 * takes them and thereby lets reading go on. An orderly close goes from open through draining to
 * done, while an error goes straight to done once the messages before it are taken; end() alone
 * closes the socket.
 */
#include "socks5stream.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "frame.h"

namespace xmpp {
namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr int kReadsPerWake = 8;
constexpr std::int64_t kDrainMs = 30000;
// A mark, not a time: finish() is given no clock, so the next tick() replaces it with its own
// nowMs plus kDrainMs.
constexpr std::int64_t kSetAtNextTick = -1;
constexpr std::int64_t kNudgeMs = 100;

std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Reading pauses at a quarter of `window` messages but at no less than one: 64 gives 16, and 4 or
// less gives 1.
Socks5Stream::Socks5Stream(XmppLoop& loop, BytestreamListener& listener, int fd, std::string peer,
                           std::string application, bool initiator, const std::string& streamKey,
                           int window, std::string transport)
    : loop_(loop),
      listener_(listener),
      fd_(fd),
      peer_(std::move(peer)),
      application_(std::move(application)),
      initiator_(initiator),
      streamKey_(streamKey),
      window_(static_cast<std::size_t>(window > 4 ? window / 4 : 1)),
      transport_(std::move(transport)) {}

Socks5Stream::~Socks5Stream() {
  // The loop's callbacks hold a bare `this`, so the watches and the timer must go before the
  // members do.
  end("", false);
}

// Each direction has its own key, chosen by who initiated: what one end seals with
// directionKey(key, true) the other opens with the same, so both ends must disagree on initiator_.
int Socks5Stream::start() {
  std::string header;
  if (!sealer_.init(directionKey(streamKey_, initiator_), &header) ||
      !opener_.init(directionKey(streamKey_, !initiator_))) {
    end("the stream key cannot be used", false);
    return 0;
  }
  streamKey_.assign(streamKey_.size(), '\0');
  // Fixed buffers would bound the rate to buffer / round trip; the kernel's own sizing follows
  // the path and stays within its limits. A setting may still fix them.
  if (socketBuffer_ > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &socketBuffer_, sizeof socketBuffer_);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &socketBuffer_, sizeof socketBuffer_);
  }
  out_ = header;
  // For the target the flush() below writes nothing: its header stays at the front of out_ until
  // readable() has seen the initiator's.
  mayWrite_ = initiator_;
  watchRead(true);
  flush();
  return 1;
}

// A bound to ask about before send(), which does not check it: a message sent at 65535 unsent
// bytes is still queued whole. A pending fault also says no, though the state is still open.
bool Socks5Stream::canSend() const {
  return state_ == State::kOpen && fault_.empty() && out_.size() - outSent_ < kMaxUnsent;
}

void Socks5Stream::send(const std::string& message) {
  if (state_ != State::kOpen) return;
  std::string frame = sealed(message);
  if (frame.empty()) {
    end("a message over " + std::to_string(packed_ ? kMaxMessageBytes : kMaxChunkMessage) +
            " bytes",
        true);
    return;
  }
  out_ += frame;
  flush();
  nudgeSoon();
}

// Each send moves the end of the nudging to 100 ms from now; a timer already running is kept and
// simply runs longer.
void Socks5Stream::nudgeSoon() {
  if (!nudging_ || state_ != State::kOpen) return;
  nudgeUntilMs_ = steadyMs() + kNudgeMs;
  if (nudgeTimer_ == 0) nudgeTimer_ = loop_.startTimer(1, [this] { nudged(); });
}

void Socks5Stream::nudged() {
  if (state_ != State::kOpen || steadyMs() > nudgeUntilMs_) {
    loop_.stopTimer(nudgeTimer_);
    nudgeTimer_ = 0;
    return;
  }
  // Waiting bytes will wake the proxy themselves, so an empty chunk is added only when out_ is
  // fully written.
  if (mayWrite_ && outSent_ == out_.size()) {
    out_ += sealer_.nudge();
    flush();
  }
}

const std::string* Socks5Stream::peekReceived() const {
  return state_ == State::kOpen && !received_.empty() ? &received_.front() : nullptr;
}

std::string Socks5Stream::takeReceived() {
  if (received_.empty()) return "";
  std::string m = std::move(received_.front());
  received_.pop_front();
  // With a limit of 16, taking one of 16 messages leaves 15 and reading resumes. After the far
  // side's end or a fault there is nothing more to read, so the watch stays off.
  if (received_.size() < window_ && !eof_ && !opener_.finished() && fault_.empty()) watchRead(true);
  if (received_.empty() && (opener_.finished() || !fault_.empty())) farSideFinished();
  return m;
}

// A query that fails, or a socket already closed, leaves its figure at 0.
Socks5Stream::Held Socks5Stream::held() const {
  Held h;
  h.unsent = out_.size() - outSent_;
  h.messages = received_.size();
  if (fd_ < 0) return h;
  int n = 0;
  if (::ioctl(fd_, SIOCOUTQ, &n) == 0) h.sendQueue = static_cast<std::size_t>(n);
  if (::ioctl(fd_, SIOCINQ, &n) == 0) h.receiveQueue = static_cast<std::size_t>(n);
  socklen_t length = sizeof n;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &n, &length) == 0) h.sendBuffer = n;
  length = sizeof n;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &n, &length) == 0) h.receiveBuffer = n;
  return h;
}

std::deque<std::string> Socks5Stream::takeLeftovers() {
  // end() leaves received_ alone, so messages not yet taken can still be fetched here after the
  // stream is done.
  return std::exchange(received_, {});
}

void Socks5Stream::watchRead(bool on) {
  if (on && readWatch_ == 0 && fd_ >= 0)
    readWatch_ = loop_.watchReadable(fd_, [this] { readable(); });
  if (!on && readWatch_ != 0) {
    loop_.unwatch(readWatch_);
    readWatch_ = 0;
  }
}

void Socks5Stream::readable() {
  // Reading can call the listener, which may destroy this stream; the token shows that without
  // touching a member.
  std::weak_ptr<int> token = alive_;
  std::size_t before = received_.size();
  int rc = readSome();
  if (token.expired() || state_ == State::kDone) return;
  // The state may still be open here: faulted() keeps it so while good messages wait, and has told
  // the listener already.
  if (rc < 0) return;
  if (state_ == State::kOpen && received_.size() >= window_) watchRead(false);
  if (!mayWrite_ && opener_.started()) {
    mayWrite_ = true;
    flush();
    if (state_ == State::kDone) return;
  }
  if (state_ == State::kDraining) {
    if (eof_ && shutWrite_) end("closed", true);
    return;
  }
  if (received_.empty() && opener_.finished()) {
    farSideFinished();
    return;
  }
  if (received_.size() != before) listener_.bytestreamChanged(*this);
}

// 1 after reading, -1 when the stream ended.
int Socks5Stream::readSome() {
  char buffer[kReadChunk];
  // At most 8 reads of 64 KiB, so 512 KiB per wake, then the loop's other work gets its turn.
  for (int i = 0; i < kReadsPerWake; ++i) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
    if (n < 0) {
      end(std::string("the connection broke: ") + std::strerror(errno), true);
      return -1;
    }
    if (n == 0) {
      eof_ = true;
      watchRead(false);
      // An end of the connection counts as orderly only if the opener had its final chunk;
      // otherwise the data may have been cut short on the way.
      if (state_ == State::kOpen && !opener_.end())
        return faulted(opener_.error().find("cut off") != std::string::npos
                           ? "the connection ended before the stream's final chunk"
                           : "refused the stream's data: " + opener_.error());
      return 1;
    }
    if (state_ == State::kDraining) continue;  // nobody reads it any more
    std::deque<std::string> messages;
    int ok = opener_.feed(buffer, static_cast<std::size_t>(n), &messages);
    // Messages are kept before the result of feed() is looked at, so those that opened ahead of a
    // bad chunk still reach the owner. One read may hold several, so received_ can pass window_.
    if (!takeOpened(messages)) return -1;
    if (!ok) return faulted("refused the stream's data: " + opener_.error());
    if (received_.size() >= window_ || opener_.finished()) return 1;
  }
  return 1;
}

// An empty result stands for a message that is too long; send() ends the stream on it.
std::string Socks5Stream::sealed(const std::string& message) {
  if (!packed_) return sealer_.seal(message, false);
  if (message.size() > kMaxMessageBytes) return "";
  return sealer_.seal(encodeFrame(message), false);
}

// 1, or 0 when a packed frame does not open (the stream then ends after what came before).
int Socks5Stream::takeOpened(std::deque<std::string>& messages) {
  for (std::string& m : messages) {
    if (!packed_) {
      received_.push_back(std::move(m));
      continue;
    }
    std::string message, why;
    if (!decodeFrame(m, &message, &why)) {
      faulted("refused the stream's data: " + why);
      return 0;
    }
    received_.push_back(std::move(message));
  }
  return 1;
}

// The good messages before a fault may still be taken; the stream ends after them.
int Socks5Stream::faulted(const std::string& why) {
  fault_ = why;
  watchRead(false);
  if (received_.empty()) {
    end(why, true);
    return -1;
  }
  listener_.bytestreamChanged(*this);
  return -1;
}

void Socks5Stream::flush() {
  if (fd_ < 0 || !mayWrite_) return;
  // The listener hears only of the change from full to room: 70000 bytes waiting and 10000 written
  // leaves 60000, under the 65536 limit, so it is told below.
  bool wasFull = out_.size() - outSent_ >= kMaxUnsent;
  while (outSent_ < out_.size()) {
    // Without MSG_NOSIGNAL a write to a connection the peer has closed would raise SIGPIPE and
    // could kill the process.
    ssize_t n = ::send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      end(std::string("the connection broke: ") + std::strerror(errno), true);
      return;
    }
    outSent_ += static_cast<std::size_t>(n);
  }
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
    if (writeWatch_ != 0) loop_.unwatchWritable(writeWatch_);
    writeWatch_ = 0;
    // Our direction is shut only after the final chunk is written out; the socket itself closes
    // once the far side's end has come too.
    if (finalQueued_ && !shutWrite_) {
      ::shutdown(fd_, SHUT_WR);
      shutWrite_ = true;
      if (eof_) {
        end("closed", true);
        return;
      }
    }
  } else {
    // Dropping the written part moves the rest of the string, so it waits until more than 64 KiB
    // can go at once.
    if (outSent_ > kMaxUnsent) {
      out_.erase(0, outSent_);
      outSent_ = 0;
    }
    if (writeWatch_ == 0) writeWatch_ = loop_.watchWritable(fd_, [this] { writable(); });
  }
  if (wasFull && canSend()) listener_.bytestreamChanged(*this);
}

void Socks5Stream::writable() {
  flush();
}

// Seals the last messages and then an empty final chunk, which must be the last thing sealed. From
// here the owner can neither send nor receive, and the stream lives on only to empty out_ and see
// the far side's end.
void Socks5Stream::finish(std::deque<std::string> unsent) {
  if (state_ != State::kOpen) return;
  for (const std::string& m : unsent) {
    std::string frame = sealed(m);
    if (!frame.empty()) out_ += frame;
  }
  out_ += sealer_.seal("", true);
  finalQueued_ = true;
  state_ = State::kDraining;
  received_.clear();
  deadlineMs_ = kSetAtNextTick;
  // What comes now is read and dropped, until the far side's end.
  if (!eof_) watchRead(true);
  flush();
}

// The far side's last chunk (or a fault) came and everything before it was taken: our end
// follows.
void Socks5Stream::farSideFinished() {
  if (state_ != State::kOpen || endPosted_) return;
  // Several paths can arrive here before the posted call runs; the flag lets one through.
  endPosted_ = true;
  std::weak_ptr<int> token = alive_;
  // Not inside the owner's own reading of this stream.
  loop_.post([this, token] {
    if (token.expired() || state_ != State::kOpen) return;
    if (!fault_.empty()) {
      end(fault_, true);
      return;
    }
    finish({});
    // finish() can run right through to end(), which has then told the listener itself.
    if (state_ != State::kDone) listener_.bytestreamEnded(*this, "closed by the far side");
  });
}

void Socks5Stream::tick(std::int64_t nowMs) {
  if (deadlineMs_ == kSetAtNextTick) deadlineMs_ = nowMs + kDrainMs;
  if (state_ == State::kDraining && deadlineMs_ > 0 && nowMs >= deadlineMs_)
    end("the far side took nothing more for 30 s", true);
}

// The state changes first, so a second call returns at once. The listener comes last because it
// may destroy the stream, and no member is used after it.
void Socks5Stream::end(const std::string& why, bool tell) {
  if (state_ == State::kDone) return;
  state_ = State::kDone;
  if (nudgeTimer_ != 0) loop_.stopTimer(nudgeTimer_);
  nudgeTimer_ = 0;
  watchRead(false);
  if (writeWatch_ != 0) loop_.unwatchWritable(writeWatch_);
  writeWatch_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
  outSent_ = 0;
  if (tell) listener_.bytestreamEnded(*this, why);
}

void Socks5Stream::abort(const std::string& why) {
  end(why, false);
}

}  // namespace xmpp
