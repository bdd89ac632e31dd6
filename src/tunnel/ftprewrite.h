#pragma once
// Rewriting of the FTP announcements that come out of the tunnel: a passive-mode reply or a
// PORT command at the start of a main data packet names an address on the far side; it is
// replaced by a local data-link listener and this machine's own address.

#include <cstddef>
#include <cstdint>

class QB_TCPMANAGER;

namespace tunnel {

using LocalAddressFunction = std::uint32_t (*)();

// Rewrites the main data packet in place (capacity bytes of room) and returns its new size.
// The packet is left as it is when it holds no announcement, when the announcement does not
// hold six numbers, names a port above 65535, or the manager answers -1 or the same port.
std::size_t rewriteFtpPayload(unsigned char* packet, std::size_t size, std::size_t capacity,
                              QB_TCPMANAGER& manager, const char* user, const char* host,
                              LocalAddressFunction localAddress = nullptr);

}  // namespace tunnel
