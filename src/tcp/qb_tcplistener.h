#pragma once
// The client-mode listener of one service port on 127.0.0.1, shared by the managers of every
// stream of that port: each stream's endpoint accepts from it while it has no connection, so a
// local program is taken by whichever stream is free. Made by the first manager that asks and
// closed with the last one; window thread only (endpoints use a descriptor of their own).

#include <map>
#include <memory>

class QB_TCPLISTENER {
 public:
  ~QB_TCPLISTENER();
  QB_TCPLISTENER(const QB_TCPLISTENER&) = delete;
  QB_TCPLISTENER& operator=(const QB_TCPLISTENER&) = delete;

  // The listener of port for the streams of group (a tunnel entry), made now (*created set) or
  // shared with the managers of that group that hold it; nullptr when it cannot be made (the
  // socket error number is the thread's last) or another group holds the port.
  static std::shared_ptr<QB_TCPLISTENER> acquire(int port, int group, bool* created);

  int fd() const { return fd_; }
  int port() const { return port_; }
  // 1 when a local program's connection waits to be accepted; does not wait.
  int hasWaitingConnection() const;

 private:
  QB_TCPLISTENER(int fd, int port, int group) : fd_(fd), port_(port), group_(group) {}
  static std::map<int, std::weak_ptr<QB_TCPLISTENER>>& registry();

  int fd_;
  int port_;
  int group_;
};
