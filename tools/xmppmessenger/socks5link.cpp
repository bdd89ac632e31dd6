/*
 * Both ends of the SOCKS5 negotiation run here as small state machines driven by loop callbacks.
 * The dialer resolves a name, tries its addresses in turn and then sends greeting and CONNECT; the
 * greeter reads those two messages on an accepted socket and answers them. Received bytes gather
 * in in_ until a message is complete, so it may arrive split over several reads. Both sides end in
 * finish(), which removes watches and timer before it passes the socket or the error to a callback
 * that runs at most once.
 */
#include "socks5link.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "localaddress.h"

namespace xmpp {
namespace {

constexpr std::size_t kHashBytes = 40;

void sendAll(int fd, const std::string& bytes) {
  // Negotiation messages are a few dozen bytes: a fresh socket's buffer takes them whole.
  ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  (void)n;
}

std::string connectRequest(const std::string& hash) {
  // The explicit length keeps the zero byte: built from the bare literal, the string would end
  // after two bytes. With a 40-digit hash the request is 4 + 1 + 40 + 2 = 47 bytes, the last two
  // being a zero port.
  std::string r("\x05\x01\x00\x03", 4);
  r += static_cast<char>(hash.size());
  r += hash;
  r += std::string("\x00\x00", 2);
  return r;
}

}  // namespace

std::string streamHash(const std::string& sid, const std::string& requester,
                       const std::string& target) {
  std::string text = sid + requester + target;
  unsigned char digest[20];
  // A failed digest gives an empty string, not a hash of another length.
  if (::gnutls_hash_fast(GNUTLS_DIG_SHA1, text.data(), text.size(), digest) != 0) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // High nibble first: the byte 0xa7 becomes "a7".
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// ---- Socks5Dialer -------------------------------------------------------------------------

Socks5Dialer::Socks5Dialer(XmppLoop& loop, std::string host, int port, std::string hash,
                           int timeoutMs, Done done)
    : loop_(loop),
      host_(std::move(host)),
      port_(port),
      hash_(std::move(hash)),
      timeoutMs_(timeoutMs),
      done_(std::move(done)) {}

// Destroying an unfinished dialer is silent: done_ is not called, and the socket is closed unless
// finish() has handed it over.
Socks5Dialer::~Socks5Dialer() {
  stopWatches();
  if (fd_ >= 0) ::close(fd_);
}

void Socks5Dialer::stopWatches() {
  if (resolveWatch_ != 0) loop_.unwatch(resolveWatch_);
  if (readWatch_ != 0) loop_.unwatch(readWatch_);
  if (writeWatch_ != 0) loop_.unwatchWritable(writeWatch_);
  if (timer_ != 0) loop_.stopTimer(timer_);
  // Zeroed ids make a second call harmless, as when the destructor runs after finish().
  resolveWatch_ = readWatch_ = writeWatch_ = timer_ = 0;
}

void Socks5Dialer::start() {
  if (step_ != Step::kIdle) return;
  // One timer covers the lookup, the connects and the negotiation together. An earlier connect
  // error is reported in place of the bare timeout, as it says more.
  timer_ = loop_.startTimer(timeoutMs_, [this] {
    finish(lastError_.empty() ? "no answer within " + std::to_string(timeoutMs_) + " ms"
                              : lastError_);
  });
  resolve_ = ResolveJob::start(host_, port_);
  if (!resolve_) {
    finish("no pipe for the resolver");
    return;
  }
  step_ = Step::kResolving;
  resolveWatch_ = loop_.watchReadable(resolve_->pipe[0], [this] { resolved(); });
}

void Socks5Dialer::resolved() {
  loop_.unwatch(resolveWatch_);
  resolveWatch_ = 0;
  if (resolve_->addresses.empty()) {
    finish("cannot resolve " + host_ + ": " + resolve_->error);
    return;
  }
  tryNext();
}

void Socks5Dialer::tryNext() {
  // next_ survives between calls, so writable() can come back after a failed connect and go on
  // with the following address.
  while (next_ < resolve_->addresses.size()) {
    const auto& address = resolve_->addresses[next_];
    socklen_t length = resolve_->lengths[next_];
    ++next_;
    std::string refused =
        filter_ ? filter_(reinterpret_cast<const sockaddr*>(&address)) : std::string();
    if (!refused.empty()) {
      lastError_ = "not dialled: " + addressText(reinterpret_cast<const sockaddr*>(&address)) +
                   " is " + refused;
      continue;
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) continue;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    step_ = Step::kConnecting;
    // The socket is non-blocking, so EINPROGRESS is the normal case; an immediate success takes
    // the same way through writable().
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
        errno == EINPROGRESS) {
      writeWatch_ = loop_.watchWritable(fd_, [this] { writable(); });
      return;
    }
    lastError_ = std::string("connect: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
  finish(lastError_.empty() ? "no address to connect to" : lastError_);
}

void Socks5Dialer::writable() {
  // Taken off at once, because a connected socket stays writable and would keep waking the loop.
  loop_.unwatchWritable(writeWatch_);
  writeWatch_ = 0;
  // Writable only means that the connect has ended; SO_ERROR tells whether it worked. Only a
  // failure here moves on to the next address, while one during the negotiation ends the dialer.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    lastError_ = std::string("connect: ") + std::strerror(error);
    ::close(fd_);
    fd_ = -1;
    tryNext();
    return;
  }
  // Greeting and request each wait for their answer: proxies read them as separate messages.
  step_ = Step::kGreeting;
  readWatch_ = loop_.watchReadable(fd_, [this] { readable(); });
  sendAll(fd_, std::string("\x05\x01\x00", 3));
}

void Socks5Dialer::readable() {
  char buffer[512];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    finish(step_ == Step::kGreeting ? "the streamhost closed at the greeting"
                                    : "the streamhost refused the stream");
    return;
  }
  in_.append(buffer, static_cast<std::size_t>(n));
  if (step_ == Step::kGreeting) {
    if (in_.size() < 2) return;
    if (in_[0] != 0x05 || in_[1] != 0x00) {
      finish("the streamhost wants authentication");
      return;
    }
    in_.erase(0, 2);
    step_ = Step::kRequest;
    sendAll(fd_, connectRequest(hash_));
  }
  // Bytes that came right behind the greeting's answer are looked at here without another read.
  // Five bytes are needed because the fifth holds the length when the address is a name.
  if (step_ != Step::kRequest || in_.size() < 5) return;
  if (in_[0] != 0x05 || in_[1] != 0x00) {
    finish("the streamhost answered the request with code " +
           std::to_string(static_cast<unsigned char>(in_[1])));
    return;
  }
  std::size_t need = 0;
  // The answer's full length depends on its address type: 10 bytes for IPv4, 22 for IPv6, and for
  // a name of 40 characters 5 + 40 + 2 = 47.
  switch (in_[3]) {
    case 0x01:
      need = 4 + 4 + 2;
      break;
    case 0x03:
      need = 5 + static_cast<unsigned char>(in_[4]) + 2;
      break;
    case 0x04:
      need = 4 + 16 + 2;
      break;
    default:
      finish("a malformed answer from the streamhost");
      return;
  }
  if (in_.size() < need) return;
  if (in_.size() > need) {
    // Nobody may speak before the stream is ours: that would be someone else's bytes.
    finish("bytes from the streamhost before the stream started");
    return;
  }
  step_ = Step::kDone;
  finish("");
}

// On an error the socket stays in fd_ until the destructor closes it. The callback is moved out
// and cleared before the call, so a second finish() has nothing left to call.
void Socks5Dialer::finish(const std::string& error) {
  stopWatches();
  int fd = -1;
  if (error.empty()) {
    fd = fd_;
    fd_ = -1;
  }
  step_ = Step::kDone;
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(fd, error);
}

// ---- Socks5Greeter ------------------------------------------------------------------------

Socks5Greeter::Socks5Greeter(XmppLoop& loop, int fd, int timeoutMs, Known known, Done done)
    : loop_(loop), fd_(fd), known_(std::move(known)), done_(std::move(done)) {
  // Work begins in the constructor; there is no separate start.
  readWatch_ = loop_.watchReadable(fd_, [this] { readable(); });
  timer_ = loop_.startTimer(timeoutMs, [this] { finish("", "no request in time"); });
}

Socks5Greeter::~Socks5Greeter() {
  if (readWatch_ != 0) loop_.unwatch(readWatch_);
  if (timer_ != 0) loop_.stopTimer(timer_);
  if (fd_ >= 0) ::close(fd_);
}

void Socks5Greeter::readable() {
  char buffer[512];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    finish("", "closed before its request");
    return;
  }
  in_.append(buffer, static_cast<std::size_t>(n));
  // A well-formed exchange fits easily: at most 2 + 255 bytes of greeting and 47 of request, 304
  // in all.
  if (in_.size() > 600) {
    finish("", "too much before a request");
    return;
  }
  // Greeting and request may arrive in one read, so parsing goes on until bytes run short or the
  // greeter has ended.
  while (!finished_ && parse() > 0) {
  }
}

// 1 when a message was taken, 0 when more bytes are needed, -1 when it ended the greeter.
int Socks5Greeter::parse() {
  if (!greeted_) {
    if (in_.size() < 2) return 0;
    std::size_t methods = static_cast<unsigned char>(in_[1]);
    if (in_[0] != 0x05 || methods == 0) return finish("", "not a SOCKS5 greeting"), -1;
    if (in_.size() < 2 + methods) return 0;
    // The client lists the methods it offers, and 0 means no authentication. Without it the answer
    // 0xff says that none is acceptable.
    if (in_.substr(2, methods).find('\0') == std::string::npos) {
      sendAll(fd_, std::string("\x05\xff", 2));
      return finish("", "no method without authentication"), -1;
    }
    in_.erase(0, 2 + methods);
    greeted_ = true;
    sendAll(fd_, std::string("\x05\x00", 2));
    return 1;
  }
  if (in_.size() < 5) return 0;
  std::size_t length = static_cast<unsigned char>(in_[4]);
  if (in_.compare(0, 4, std::string("\x05\x01\x00\x03", 4)) != 0 || length != kHashBytes)
    return finish("", "not a CONNECT to a stream hash"), -1;
  if (in_.size() < 5 + length + 2) return 0;
  std::string hash = in_.substr(5, length);
  if (in_.size() > 5 + length + 2) return finish("", "bytes after the request"), -1;
  if (!known_ || !known_(hash)) return finish("", "unknown stream hash"), -1;
  // The success answer is the request itself with its second byte changed from 1 (CONNECT) to 0
  // (succeeded).
  sendAll(fd_, connectRequest(hash).replace(1, 1, 1, '\x00'));
  finish(hash, "");
  return -1;
}

void Socks5Greeter::finish(const std::string& hash, const std::string& error) {
  if (finished_) return;
  finished_ = true;
  if (readWatch_ != 0) loop_.unwatch(readWatch_);
  if (timer_ != 0) loop_.stopTimer(timer_);
  readWatch_ = timer_ = 0;
  int fd = -1;
  if (error.empty()) {
    fd = fd_;
    fd_ = -1;
  } else {
    ::close(fd_);
    fd_ = -1;
  }
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(fd, hash, error);
}

}  // namespace xmpp
