#pragma once
// The addresses a contact may not make this side dial: this machine itself (loopback, the
// unspecified address, the addresses of its own interfaces) and what only its own links reach
// (link-local, multicast, broadcast). A contact who could name them would reach local
// services or map them by the answer times.

#include <sys/socket.h>

#include <string>

namespace xmpp {

// What the address is ("a loopback address", "this machine's own address", ...), or "" when a
// contact's streamhost may be there.
std::string localAddressKind(const sockaddr* address);
// The address as text ("192.0.2.1", "::1").
std::string addressText(const sockaddr* address);

}  // namespace xmpp
