#include "tunnel/ftprewrite.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "wire/hextext.h"
#include "platform/trace.h"
#include "support/qb_eventlog.h"
#include "tcp/qb_sockettcp.h"
#include "tcp/qb_tcpmanager.h"
#include "wire/packet.h"

namespace tunnel {
namespace {

constexpr std::size_t kMaxText = 10368;
constexpr const char kPassive[] = "227 ENTERING PASSIVE MODE (";
constexpr const char kPort[] = "PORT ";

struct Announcement {
  int numbers[6];
};

bool isNumber(const char* word) {
  if (*word == '\0') return false;
  for (const char* p = word; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  return std::strlen(word) <= 9;
}

// Reads six numbers: the first five ended by ',', the last by `last` (0: a blank or any
// punctuation). False when a number is missing or is not a number.
bool readSix(const char* text, char last, Announcement* out) {
  char word[256];
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    if (p == nullptr) return false;
    char delimiter = i < 5 ? ',' : last;
    const char* next = nextToken(p, word, sizeof word, delimiter);
    if (!isNumber(word)) return false;
    // A delimited number must really be ended by its delimiter, not by a blank or the end.
    if (delimiter != 0 && (next == nullptr || next[-1] != delimiter)) return false;
    out->numbers[i] = std::atoi(word);
    p = next;
  }
  return true;
}

std::size_t replacePayload(unsigned char* packet, std::size_t capacity, const char* text) {
  std::size_t n = std::strlen(text);
  if (kHeaderLength + n > capacity) return 0;
  std::memcpy(packet + kHeaderLength, text, n);
  writeU16(packet, offset::payloadLength, static_cast<std::uint16_t>(n));
  return kHeaderLength + n;
}

// Opens the data link for port and rewrites the announcement. Returns the new size, or 0 when
// the packet stays as it is.
std::size_t announce(unsigned char* packet, std::size_t capacity, QB_TCPMANAGER& manager,
                     const char* user, const char* host, int port, bool passive,
                     LocalAddressFunction localAddress) {
  if (port > 65535) return 0;
  int newPort = manager.openDataLinkServer(port);
  if (newPort == -1) {
    QB_EVENTLOG::getInstance()->writeLogFormat(2, "%sとのFTP接続:%sとのd-port=%d 作成失敗.", user,
                                               host, port);
    return 0;
  }
  if (newPort == port) return 0;
  std::uint32_t a = localAddress ? localAddress() : QB_SOCKETTCP::getLocalAddress();
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);  // network order
  char text[128];
  std::snprintf(text, sizeof text, passive ? "%s%d,%d,%d,%d,%d,%d)\r\n" : "%s%d,%d,%d,%d,%d,%d\r\n",
                passive ? kPassive : kPort, b[0], b[1], b[2], b[3], newPort / 256, newPort % 256);
  std::size_t size = replacePayload(packet, capacity, text);
  if (size == 0) return 0;
  platform::trace(passive ? "A2AMODEL make string:%s" : "A2AMODEL: make string:%s", text);
  QB_EVENTLOG::getInstance()->writeLogFormat(2, "%sとのFTP接続:%sとのd-port=%d/%d 作成", user, host,
                                             newPort, port);
  return size;
}

}  // namespace

std::size_t rewriteFtpPayload(unsigned char* packet, std::size_t size, std::size_t capacity,
                              QB_TCPMANAGER& manager, const char* user, const char* host,
                              LocalAddressFunction localAddress) {
  if (size <= kHeaderLength) return size;
  std::size_t payload = size - kHeaderLength;
  char original[kMaxText + 1];
  std::size_t n = 0;
  while (n < payload && n < kMaxText && packet[kHeaderLength + n] != 0) {
    original[n] = static_cast<char>(packet[kHeaderLength + n]);
    ++n;
  }
  original[n] = '\0';
  char upper[kMaxText + 1];
  std::memcpy(upper, original, n + 1);
  toUpperText(upper);

  Announcement a;
  bool passive = std::strncmp(upper, kPassive, sizeof kPassive - 1) == 0;
  bool active = std::strncmp(upper, kPort, sizeof kPort - 1) == 0;
  std::size_t passiveLength = sizeof kPassive - 1;
  if (std::strncmp(upper, kPassive, passiveLength) == 0 &&
      readSix(original + passiveLength, ')', &a)) {
    int port = a.numbers[4] * 256 + a.numbers[5];
    platform::trace("A2AMODEL iport1=%d\n", a.numbers[4]);
    platform::trace("A2AMODEL iport2=%d\n", a.numbers[5]);
    platform::trace("A2AMODEL:find Entering Passive port=%d\n", port);
    std::size_t rewritten =
        announce(packet, capacity, manager, user, host, port, true, localAddress);
    return rewritten ? rewritten : size;
  }
  std::size_t portLength = sizeof kPort - 1;
  if (std::strncmp(upper, kPort, portLength) == 0 && readSix(original + portLength, 0, &a)) {
    int port = a.numbers[4] * 256 + a.numbers[5];
    platform::trace("A2AMODEL:find Port Command port=%d\n", port);
    std::size_t rewritten =
        announce(packet, capacity, manager, user, host, port, false, localAddress);
    return rewritten ? rewritten : size;
  }
  if (passive || active)
    platform::trace("A2AMODEL:FTP announcement without six numbers passed on\n");
  return size;
}

}  // namespace tunnel
