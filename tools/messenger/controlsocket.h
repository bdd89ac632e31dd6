#pragma once
// A Unix stream socket for the control line protocol: one line per connection, the reply is
// written back and the connection closed. Only connections of the same user are served.
// name (the program's) opens its trace lines and error texts.

#include <functional>
#include <map>
#include <string>

namespace messenger {

class ControlSocket {
 public:
  using Handler = std::function<std::string(const std::string& line)>;

  explicit ControlSocket(std::string name = "messenger") : name_(std::move(name)) {}
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Binds path (mode 0600) and watches it on platform::loop(). 1, or 0 with *error.
  int open(const std::string& path, Handler handler, std::string* error);
  void close();

  // Client side: sends one line and returns the whole reply. 1, or 0 with *error.
  static int request(const std::string& path, const std::string& line, std::string* reply,
                     std::string* error, const std::string& name = "messenger");

 private:
  struct Connection {
    int watch = 0;
    std::string buffer;
  };
  void accept();
  void readFrom(int fd);
  void finish(int fd, const std::string& reply);

  std::string name_;
  std::string path_;
  int fd_ = -1;
  int watch_ = 0;
  Handler handler_;
  std::map<int, Connection> connections_;
};

}  // namespace messenger
