/*
 * Serves one-line commands over a Unix stream socket and holds the matching client side. open()
 * binds and watches the listener, accept() checks the peer's user and watches the new connection,
 * readFrom() gathers bytes until a line is complete, and finish() writes the handler's reply and
 * closes. Connections are keyed by descriptor, and each is unwatched before its descriptor is
 * closed, because the kernel may hand the same number out again. request() is static, uses its own
 * blocking socket and needs no loop.
 */
#include "controlsocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/loop.h"
#include "platform/trace.h"

namespace messenger {
namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr int kIoTimeoutMs = 5000;

bool makeAddress(const std::string& path, sockaddr_un* addr, socklen_t* length) {
  std::memset(addr, 0, sizeof(*addr));
  // The path needs room for a terminating NUL, which the memset supplies: with Linux's 108-byte
  // sun_path, 107 bytes fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Writes all of text, waiting up to the timeout for room.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process. MSG_DONTWAIT makes the blocking socket of request() report a full buffer too,
    // so the timed poll below covers both sides.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // The timeout bounds each wait for room, not the whole write; progress starts it afresh.
      if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

ControlSocket::~ControlSocket() {
  close();
}

int ControlSocket::open(const std::string& path, Handler handler, std::string* error) {
  sockaddr_un addr;
  socklen_t length;
  if (!makeAddress(path, &addr, &length)) {
    if (error) *error = "control socket path is empty or too long: " + path;
    return 0;
  }
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link counts as "not a socket" and is refused
  // rather than followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      if (error) *error = path + " exists and is not a socket";
      return 0;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting tells a live server from a leftover file: a socket file that nobody listens on
    // refuses the connection.
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), length);
    ::close(probe);
    if (rc == 0) {
      if (error) *error = "another program serves the control socket " + path;
      return 0;
    }
    ::unlink(path.c_str());  // left by a program that ended
  }
  // Bound and listening under a private name first, so the path appears ready to serve.
  std::string temp = path + ".new" + std::to_string(::getpid());
  sockaddr_un tempAddr;
  socklen_t tempLength;
  // The suffix can push a path that passed the first check over the limit: 100 bytes plus
  // ".new12345" make 109.
  if (!makeAddress(temp, &tempAddr, &tempLength)) {
    if (error) *error = "control socket path is too long: " + path;
    return 0;
  }
  ::unlink(temp.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The mask applies while bind creates the socket file, so group and others have no access at any
  // moment. It is process-wide, hence restored straight after.
  mode_t old = ::umask(0077);
  int rc = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr*>(&tempAddr), tempLength);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot bind control socket " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return 0;
  }
  path_ = path;
  fd_ = fd;
  handler_ = std::move(handler);
  watch_ = platform::loop().watchReadable(fd_, [this] { accept(); });
  return 1;
}

void ControlSocket::close() {
  for (auto& [fd, c] : connections_) {
    platform::loop().unwatch(c.watch);
    ::close(fd);
  }
  connections_.clear();
  // Past this point only after a successful open, so a failed open never unlinks a path that
  // another program serves, and a second close does nothing.
  if (fd_ < 0) return;
  platform::loop().unwatch(watch_);
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
}

void ControlSocket::accept() {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies the peer's user id, not the client; failing to read it counts as a
  // refusal.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    platform::trace("%s: control connection of another user refused\n", name_.c_str());
    ::close(fd);
    return;
  }
  connections_[fd].watch = platform::loop().watchReadable(fd, [this, fd] { readFrom(fd); });
}

void ControlSocket::readFrom(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  char chunk[1024];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n < 0) {  // a broken connection runs nothing
    platform::loop().unwatch(it->second.watch);
    connections_.erase(it);
    ::close(fd);
    return;
  }
  std::string& buffer = it->second.buffer;
  if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
  std::size_t eol = buffer.find('\n');
  // Measures the line, or the whole buffer while no newline has come, so a client that never ends
  // its line cannot grow the buffer without limit. 4096 bytes pass, 4097 do not.
  if ((eol == std::string::npos ? buffer.size() : eol) > kMaxLine) {
    finish(fd, "ERROR control line too long\n");
    return;
  }
  // At end of stream (n is 0) what has been gathered is taken as the line even without a newline.
  if (eol == std::string::npos && n > 0) return;  // more to come
  // With eol at npos, substr takes the whole buffer. "status\r\n" yields "status", and bytes after
  // the first newline are dropped.
  std::string line = buffer.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  finish(fd, handler_(line));
}

void ControlSocket::finish(int fd, const std::string& reply) {
  // Looked up again because the handler ran since readFrom found the entry, and a close() in it
  // would have removed the connection.
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  platform::loop().unwatch(it->second.watch);
  connections_.erase(it);
  if (!writeAll(fd, reply))
    platform::trace("%s: control reply could not be written\n", name_.c_str());
  ::close(fd);
}

int ControlSocket::request(const std::string& path, const std::string& line, std::string* reply,
                           std::string* error, const std::string& name) {
  sockaddr_un addr;
  socklen_t length;
  if (!makeAddress(path, &addr, &length)) {
    if (error) *error = "control socket path is empty or too long: " + path;
    return 0;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    if (error) *error = "cannot reach " + name + " at " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return 0;
  }
  std::string text = line + "\n";
  bool ok = writeAll(fd, text);
  ::shutdown(fd, SHUT_WR);
  reply->clear();
  // The server closes after its reply, so end of stream marks the reply as complete; there is no
  // length or end marker to look for.
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) {
      ok = false;
      break;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty reply counts as a failure, since a connection dropped without an answer looks the
  // same from here.
  if (!ok || reply->empty()) {
    if (error) *error = "no reply from " + name + " at " + path;
    return 0;
  }
  return 1;
}

}  // namespace messenger
