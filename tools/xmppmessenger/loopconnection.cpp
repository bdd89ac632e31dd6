/*
 * Gives gloox a TCP connection driven by the event loop. connect() starts the name lookup,
 * tryNextAddress() walks the results until a non-blocking connect succeeds, and connected()
 * reports to the handler at once or, with direct TLS, after the handshake. From then on readable()
 * hands bytes to the handler, through tls_ where that is used, and outgoing bytes collect in out_,
 * which flush() empties as the socket takes them. fail() closes the socket immediately but tells
 * the handler later, from the loop.
 */
#include "loopconnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace xmpp {

namespace {

std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr std::size_t kReadChunk = 65536;
// One wake reads at most 8 * 65536 = 524288 bytes, so a busy far side cannot keep the loop from
// its other work.
constexpr int kReadsPerWake = 8;

}  // namespace

LoopConnection::LoopConnection(gloox::ConnectionDataHandler* handler, XmppLoop& loop,
                               Options options)
    : gloox::ConnectionBase(handler),
      loop_(loop),
      options_(std::move(options)),
      tls_(options_.domain, options_.caFile) {
  m_server = options_.host;
  m_port = options_.port;
  // Guarantees an outcome to write to, so later code uses the pointer without a check.
  if (!options_.outcome) options_.outcome = std::make_shared<TlsOutcome>();
}

// IPv4 only: an IPv6 socket, or none, gives an empty string.
std::string LoopConnection::localAddress() const {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  char text[INET_ADDRSTRLEN] = "";
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
      sa.sin_family != AF_INET || !::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text))
    return "";
  return text;
}

LoopConnection::~LoopConnection() {
  closeSocket();
}

gloox::ConnectionError LoopConnection::connect() {
  if (m_state != gloox::StateDisconnected) return gloox::ConnNoError;
  // The object can be connected again after a disconnect, so whatever the last attempt left is
  // cleared first.
  closeSocket();
  out_.clear();
  outSent_ = 0;
  failing_ = false;
  dropReason_.clear();
  tls_.reset();
  *options_.outcome = TlsOutcome{};
  m_state = gloox::StateConnecting;
  // One timer covers the lookup and all address attempts together; connected() stops it.
  timeoutTimer_ = loop_.startTimer(options_.connectTimeoutMs, [this] {
    loop_.stopTimer(timeoutTimer_);
    timeoutTimer_ = 0;
    fail(gloox::ConnConnectionRefused);
  });
  // Even if this fails at once, connect() returns ConnNoError, and the handler hears of the
  // failure from the loop.
  startResolve();
  return gloox::ConnNoError;
}

void LoopConnection::startResolve() {
  resolve_ = ResolveJob::start(options_.host, options_.port);
  if (!resolve_) {
    fail(gloox::ConnDnsError);
    return;
  }
  resolveWatch_ = loop_.watchReadable(resolve_->pipe[0], [this] { resolved(); });
}

void LoopConnection::resolved() {
  loop_.unwatch(resolveWatch_);
  resolveWatch_ = 0;
  if (!resolve_) return;
  if (resolve_->addresses.empty()) {
    fail(gloox::ConnDnsError);
    return;
  }
  nextAddress_ = 0;
  tryNextAddress();
}

void LoopConnection::tryNextAddress() {
  while (resolve_ && nextAddress_ < resolve_->addresses.size()) {
    const auto& address = resolve_->addresses[nextAddress_];
    socklen_t length = resolve_->lengths[nextAddress_];
    // Advanced before the attempt, so that when a pending connect fails, writable() comes back
    // here and goes on with the following address.
    ++nextAddress_;
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) continue;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length);
    if (rc == 0) {
      connected();
      return;
    }
    if (errno == EINPROGRESS) {
      writeWatch_ = loop_.watchWritable(fd_, [this] { writable(); });
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  fail(gloox::ConnConnectionRefused);
}

void LoopConnection::writable() {
  // The write watch serves both a pending connect and a full send buffer. The state alone cannot
  // tell them apart, as it stays StateConnecting during the TLS handshake; readWatch_ is set only
  // once TCP is up.
  if (m_state == gloox::StateConnecting && readWatch_ == 0) {
    loop_.unwatchWritable(writeWatch_);
    writeWatch_ = 0;
    // A writable socket only means that the connect has finished; SO_ERROR says whether it
    // succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      ::close(fd_);
      fd_ = -1;
      tryNextAddress();
      return;
    }
    connected();
    return;
  }
  flush();
}

void LoopConnection::connected() {
  if (timeoutTimer_ != 0) loop_.stopTimer(timeoutTimer_);
  timeoutTimer_ = 0;
  // Drops the remaining addresses: a failure after this point, such as in the handshake, does not
  // try another one.
  resolve_.reset();
  lastReceive_ = steadyMs();
  readWatch_ = loop_.watchReadable(fd_, [this] { readable(); });
  if (!options_.directTls) {
    m_state = gloox::StateConnected;
    if (m_handler) m_handler->handleConnect(this);
    return;
  }
  TlsSession::Callbacks cb;
  cb.send = [this](const std::string& bytes) { sendRaw(bytes); };
  cb.received = [this](const std::string& bytes) { deliver(bytes); };
  // The outcome is filled in before success or failure is passed on, so it is complete when the
  // handler hears of either.
  cb.handshakeDone = [this](bool ok) {
    options_.outcome->handshaking = false;
    options_.outcome->certificateRefused = tls_.certificateRefused();
    options_.outcome->failure = tls_.failure();
    options_.outcome->description = tls_.description();
    options_.outcome->secure = ok;
    if (!ok) {
      fail(gloox::ConnTlsFailed);
      return;
    }
    m_state = gloox::StateConnected;
    if (m_handler) m_handler->handleConnect(this);
  };
  cb.failed = [this](const std::string& why) { drop(why); };
  options_.outcome->handshaking = true;
  if (!tls_.start(std::move(cb))) {
    options_.outcome->handshaking = false;
    // Marks a failure of start() itself, as opposed to one reported by handshakeDone.
    options_.outcome->local = true;
    options_.outcome->certificateRefused = tls_.certificateRefused();
    options_.outcome->failure = tls_.failure();
    fail(gloox::ConnTlsFailed);
  }
}

void LoopConnection::readable() {
  std::string chunk(kReadChunk, '\0');
  // fd_ is tested on each pass because the handler may close the connection while it is given
  // data.
  for (int i = 0; i < kReadsPerWake && fd_ >= 0; ++i) {
    ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      totalIn_ += n;
      lastReceive_ = steadyMs();
      std::string bytes(chunk.data(), static_cast<std::size_t>(n));
      if (options_.directTls)
        tls_.feed(bytes);
      else
        deliver(bytes);
      // A short read means the socket was most likely emptied, which saves a call that would only
      // return EAGAIN.
      if (static_cast<std::size_t>(n) < chunk.size()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fail(n == 0 ? gloox::ConnStreamClosed : gloox::ConnIoError);
    return;
  }
}

void LoopConnection::deliver(const std::string& bytes) {
  // If the handler closed the socket during an earlier piece, later pieces of the same read are
  // dropped.
  if (m_handler && fd_ >= 0) m_handler->handleReceivedData(this, bytes);
}

// True means the data was accepted for sending, not that it has left. Until the connection is
// reported, TLS handshake included, it returns false.
bool LoopConnection::send(const std::string& data) {
  if (m_state != gloox::StateConnected || fd_ < 0) return false;
  if (options_.directTls) return tls_.sendPlain(data);
  sendRaw(data);
  return true;
}

void LoopConnection::sendRaw(const std::string& bytes) {
  if (fd_ < 0) return;
  out_ += bytes;
  totalOut_ += static_cast<long int>(bytes.size());
  // A set watch means the kernel's buffer was full; the new bytes wait behind the old ones until
  // writable() flushes them in order.
  if (writeWatch_ == 0) flush();
}

void LoopConnection::flush() {
  while (fd_ >= 0 && outSent_ < out_.size()) {
    ssize_t n =
        ::send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      outSent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (writeWatch_ == 0) writeWatch_ = loop_.watchWritable(fd_, [this] { writable(); });
      // The sent part is cut off only past 1 MiB (1048576 bytes), since each erase moves all the
      // bytes that remain.
      if (outSent_ > (1u << 20)) {
        out_.erase(0, outSent_);
        outSent_ = 0;
      }
      return;
    }
    fail(gloox::ConnIoError);
    return;
  }
  out_.clear();
  outSent_ = 0;
  if (writeWatch_ != 0) loop_.unwatchWritable(writeWatch_);
  writeWatch_ = 0;
}

// The handler hears of it from the loop: a failure found inside one of gloox's own calls must
// not run gloox's disconnect handling under that call.
void LoopConnection::fail(gloox::ConnectionError reason) {
  // One attempt reports at most one failure; connect() clears the flag.
  if (failing_) return;
  failing_ = true;
  closeSocket();
  m_state = gloox::StateDisconnected;
  // The connection may be destroyed before the posted call runs; the expired token then keeps it
  // from touching this.
  std::weak_ptr<int> token = alive_;
  loop_.post([this, token, reason] {
    if (!token.expired() && m_handler) m_handler->handleDisconnect(this, reason);
  });
}

void LoopConnection::drop(const std::string& why) {
  // Keeps the reason of an earlier drop once the connection is down.
  if (m_state == gloox::StateDisconnected) return;
  dropReason_ = why;
  fail(gloox::ConnIoError);
}

// Data arrives through readable(), so gloox's polling call reads nothing and only reports the
// state.
gloox::ConnectionError LoopConnection::recv(int) {
  return m_state == gloox::StateConnected ? gloox::ConnNoError : gloox::ConnNotConnected;
}

gloox::ConnectionError LoopConnection::receive() {
  return gloox::ConnNotConnected;
}

void LoopConnection::disconnect() {
  if (fd_ >= 0 && writeWatch_ == 0) flush();  // the stream's closing tag, if the kernel takes it
  closeSocket();
  m_state = gloox::StateDisconnected;
}

void LoopConnection::cleanup() {
  closeSocket();
  out_.clear();
  outSent_ = 0;
  tls_.reset();
  m_state = gloox::StateDisconnected;
}

// Can be called repeatedly, as the ids and fd_ are reset. Watches go before the close, because the
// system may give the same descriptor number to the next socket.
void LoopConnection::closeSocket() {
  if (readWatch_ != 0) loop_.unwatch(readWatch_);
  if (writeWatch_ != 0) loop_.unwatchWritable(writeWatch_);
  if (resolveWatch_ != 0) loop_.unwatch(resolveWatch_);
  if (timeoutTimer_ != 0) loop_.stopTimer(timeoutTimer_);
  readWatch_ = writeWatch_ = resolveWatch_ = timeoutTimer_ = 0;
  resolve_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoopConnection::getStatistics(long int& totalIn, long int& totalOut) {
  totalIn = totalIn_;
  totalOut = totalOut_;
}

// The new connection shares the loop and, through the copied options, the same TlsOutcome; the
// caller owns it.
gloox::ConnectionBase* LoopConnection::newInstance() const {
  return new LoopConnection(m_handler, loop_, options_);
}

}  // namespace xmpp
