#pragma once
// Ground for endpoint and manager tests: real loopback sockets, a trace recorder with times,
// and the tunnel's side of the queues (the test takes packets out of sendQueue and puts the
// peer's packets into receiveQueue).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace.h"
#include "support/qb_que.h"
#include "wire/packet.h"

namespace tcptest {

using Clock = std::chrono::steady_clock;

inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Every trace text with the moment it was written.
class TraceLog {
 public:
  struct Entry {
    Clock::time_point at;
    std::string text;
  };
  TraceLog() {
    platform::setTraceSink([this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back({Clock::now(), s});
    });
  }
  ~TraceLog() { platform::setTraceSink(nullptr); }
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Entry& e : entries_) n += e.text == text;
    return n;
  }
  int countContaining(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Entry& e : entries_) n += e.text.find(text) != std::string::npos;
    return n;
  }
  bool waitFor(const std::string& text, int timeoutMs = 10000) const {
    return tcptest::waitFor([&] { return count(text) > 0; }, timeoutMs);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

inline std::string fmt(const char* format, int value) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

inline std::string fmt2(const char* format, int a, int b) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

// A packet as the tunnel sees it after taking it out of a queue.
struct Packet {
  tunnel::PacketHeader header;
  std::string payload;
  bool isControl(int kind, int code) const {
    return header.kind == kind && header.code == code && header.payloadLength == 0;
  }
};

inline bool takePacket(QB_QUE* queue, Packet* out) {
  static thread_local std::vector<unsigned char> entry(QB_QUE::kEntrySize);
  if (queue->dequeue(entry.data()) == 0) return false;
  out->header = tunnel::readHeader(entry.data(), QB_QUE::kEntrySize);
  out->payload.assign(reinterpret_cast<const char*>(entry.data() + tunnel::kHeaderLength),
                      out->header.payloadLength);
  return true;
}

inline bool waitPacket(QB_QUE* queue, Packet* out, int timeoutMs = 10000) {
  return waitFor([&] { return takePacket(queue, out); }, timeoutMs);
}

// Everything in the queue now, in order.
inline std::vector<Packet> drain(QB_QUE* queue) {
  std::vector<Packet> packets;
  Packet p;
  while (takePacket(queue, &p)) packets.push_back(p);
  return packets;
}

inline void putData(QB_QUE* queue, int kind, int port, const std::string& bytes) {
  unsigned char buffer[tunnel::kMaxPacket];
  std::size_t size =
      tunnel::buildData(buffer, static_cast<std::uint16_t>(kind), static_cast<std::uint16_t>(port),
                        bytes.data(), bytes.size());
  ASSERT_EQ(1, queue->enqueue(buffer, static_cast<unsigned>(size)));
}

inline void putControl(QB_QUE* queue, int kind, int code, int port) {
  unsigned char buffer[tunnel::kHeaderLength];
  std::size_t size =
      tunnel::buildControl(buffer, static_cast<std::uint16_t>(kind),
                           static_cast<std::uint16_t>(code), static_cast<std::uint16_t>(port));
  ASSERT_EQ(1, queue->enqueue(buffer, static_cast<unsigned>(size)));
}

// A listener of the test's own on 127.0.0.1 with a system-chosen port.
class Listener {
 public:
  explicit Listener(int backlog = 8) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, backlog);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // The next connection, or -1 after timeoutMs.
  int accept(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port whose connects hang: its accept queue is full and nobody accepts, so the
// system drops further connection requests.
class BlackHole {
 public:
  BlackHole() : listener_(0) {
    for (int i = 0; i < 3; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(listener_.port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~BlackHole() {
    for (int fd : fillers_) ::close(fd);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  int port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::vector<int> fillers_;
};

// A port that was free a moment ago (bound, read back and released).
inline int freePort() {
  Listener l;
  return l.port();
}

// A connected client socket to 127.0.0.1:port, -1 on failure. receiveBuffer > 0 sets
// SO_RCVBUF before connecting.
inline int connectTo(int port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Finds this process's own end of the connection `client` is the other end of and gives it a
// small, fixed send buffer, so that a reader that stops stalls the writer within a few KB
// instead of after the megabyte the system would let the buffer grow to. True when found.
inline bool shrinkPeerSendBuffer(int client, int bytes = 4096) {
  sockaddr_in mine{}, theirs{};
  socklen_t length = sizeof mine;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return false;
  length = sizeof theirs;
  if (getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return false;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd == client) continue;
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) continue;
    if (local.sin_family != AF_INET || local.sin_port != theirs.sin_port ||
        peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)
      continue;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }
  return false;
}

inline bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until n bytes came, the connection ended or timeoutMs passed.
inline std::string readBytes(int fd, std::size_t n, int timeoutMs = 10000) {
  std::string got;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[65536];
  while (got.size() < n && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buffer, static_cast<std::size_t>(r));
  }
  return got;
}

// True when the peer closed the connection (EOF or reset) within timeoutMs.
inline bool closedByPeer(int fd, int timeoutMs = 10000) {
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) return true;
  }
  return false;
}

// Sends bytes on fd from a thread of its own; a test that stops early shuts the socket down
// so that the thread ends and is joined.
class BackgroundSender {
 public:
  BackgroundSender(int fd, std::string bytes)
      : fd_(fd), thread_([this, b = std::move(bytes)] { sendAll(fd_, b); }) {}
  ~BackgroundSender() {
    if (thread_.joinable()) {
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
  }
  BackgroundSender(const BackgroundSender&) = delete;
  BackgroundSender& operator=(const BackgroundSender&) = delete;
  void join() { thread_.join(); }

 private:
  int fd_;
  std::thread thread_;
};

inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace tcptest
