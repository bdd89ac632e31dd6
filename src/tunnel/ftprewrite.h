#pragma once
// Rewriting of the FTP announcements that come out of the tunnel: a passive-mode reply or a
// PORT command at the start of a main data packet names an address on the far side; it is
// replaced by a local data-link listener and the address that listener is bound to. Also finds
// the announcements this side's own FTP program sends out. Window thread only.

#include <cstddef>
#include <cstdint>

class QB_TCPMANAGER;

namespace tunnel {

// A passive-mode reply or a PORT command with its six numbers, each 0 to 255.
struct FtpAnnouncement {
  bool passive = false;
  int numbers[6] = {};
  int port = 0;  // numbers[4] * 256 + numbers[5]
};

// 1 when the payload (length bytes, read up to its first zero byte) begins with a passive-mode
// reply or a PORT command that holds six numbers of 0 to 255; 0 otherwise. Writes no trace.
int findFtpAnnouncement(const unsigned char* payload, std::size_t length, FtpAnnouncement* out);

// Rewrites the main data packet in place (capacity bytes of room) and returns its new size. The
// new text names announcedAddress (network byte order). The packet is left as it is when it
// holds no announcement, when the announcement does not hold six numbers of 0 to 255 (with a
// trace line), or when the manager answers -1 or the same port.
std::size_t rewriteFtpPayload(unsigned char* packet, std::size_t size, std::size_t capacity,
                              QB_TCPMANAGER& manager, const char* user, const char* host,
                              std::uint32_t announcedAddress);

}  // namespace tunnel
