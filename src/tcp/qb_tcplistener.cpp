#include "tcp/qb_tcplistener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/sockerr.h"
#include "platform/trace.h"

namespace {

int socketError() {
  int wsa = platform::wsaErrorFromErrno(errno);
  platform::setLastSocketError(wsa);
  return wsa;
}

int openLoopbackListener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platform::trace("socket Error: %d\n", socketError());
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    platform::trace("bind Error: %d\n", socketError());
    close(fd);
    return -1;
  }
  // Local programs that come while every stream is busy wait in the system's queue.
  if (listen(fd, SOMAXCONN) != 0) {
    platform::trace("listen Error: %d\n", socketError());
    close(fd);
    return -1;
  }
  // Several endpoints wait on it: the one that loses a race for a connection must not block.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

}  // namespace

std::map<int, std::weak_ptr<QB_TCPLISTENER>>& QB_TCPLISTENER::registry() {
  static std::map<int, std::weak_ptr<QB_TCPLISTENER>> listeners;
  return listeners;
}

std::shared_ptr<QB_TCPLISTENER> QB_TCPLISTENER::acquire(int port, int group, bool* created) {
  if (created != nullptr) *created = false;
  auto& listeners = registry();
  auto found = listeners.find(port);
  if (found != listeners.end()) {
    if (std::shared_ptr<QB_TCPLISTENER> held = found->second.lock()) {
      if (held->group_ == group) return held;
      // Another entry's programs connect there: they must not reach this entry's service.
      platform::setLastSocketError(platform::WSAEADDRINUSE);
      platform::trace("bind Error: %d (port %d is another entry's)\n", platform::WSAEADDRINUSE,
                      port);
      return nullptr;
    }
    listeners.erase(found);
  }
  int fd = openLoopbackListener(port);
  if (fd < 0) return nullptr;
  platform::trace("サーバソケットを作成しました. port:%d\n", port);
  std::shared_ptr<QB_TCPLISTENER> listener(new QB_TCPLISTENER(fd, port, group));
  listeners[port] = listener;
  if (created != nullptr) *created = true;
  return listener;
}

QB_TCPLISTENER::~QB_TCPLISTENER() {
  auto& listeners = registry();
  auto found = listeners.find(port_);
  if (found != listeners.end() && found->second.expired()) listeners.erase(found);
  if (fd_ >= 0) close(fd_);
}

int QB_TCPLISTENER::hasWaitingConnection() const {
  pollfd poller = {fd_, POLLIN, 0};
  return poll(&poller, 1, 0) > 0 && (poller.revents & POLLIN) != 0 ? 1 : 0;
}
