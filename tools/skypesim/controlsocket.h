#pragma once
// skypesim's control socket: the shared one, with skypesim's name in its lines and errors.

#include <string>

#include "messenger/controlsocket.h"

namespace skypesim {

class ControlSocket : public messenger::ControlSocket {
 public:
  ControlSocket() : messenger::ControlSocket("skypesim") {}
  static int request(const std::string& path, const std::string& line, std::string* reply,
                     std::string* error) {
    return messenger::ControlSocket::request(path, line, reply, error, "skypesim");
  }
};

}  // namespace skypesim
