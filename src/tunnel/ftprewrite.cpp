/*
 * Recognizes an FTP passive reply or PORT command at the start of a payload and, for packets bound
 * for the local FTP program, swaps its address and port for those of a local data-link listener.
 * Both entry points share parse: findFtpAnnouncement just reports the result, while
 * rewriteFtpPayload goes on to announce, which has the manager open the listener first, because
 * the new text needs the port that listener got. A packet for which no new text is written keeps
 * its bytes and its size.
 */
#include "tunnel/ftprewrite.h"

#include <cstdio>
#include <cstring>

#include "platform/trace.h"
#include "support/qb_eventlog.h"
#include "tcp/qb_tcpmanager.h"
#include "wire/hextext.h"
#include "wire/packet.h"

namespace tunnel {
namespace {

// The most payload text parse looks at; its buffer has one byte more for the terminating zero.
constexpr std::size_t kMaxText = 10368;
// Both prefixes must stay upper case: startsWith raises only the payload's letters before it
// compares. They also begin the rewritten text.
constexpr const char kPassive[] = "227 ENTERING PASSIVE MODE (";
constexpr const char kPort[] = "PORT ";
// sizeof counts the terminating zero, hence the minus one; "PORT " gives 5.
constexpr std::size_t kPassiveLength = sizeof kPassive - 1;
constexpr std::size_t kPortLength = sizeof kPort - 1;
constexpr int kByteMax = 255;

// kTooLarge is kept apart from kMalformed for the trace line; the packet passes unchanged either
// way.
enum class Found { kNothing, kMalformed, kTooLarge, kAnnouncement };

// Compares the start of the payload with an upper-case prefix, ignoring the payload's case (ASCII
// letters only, whatever the locale).
bool startsWith(const unsigned char* payload, std::size_t length, const char* prefix,
                std::size_t prefixLength) {
  if (length < prefixLength) return false;
  for (std::size_t i = 0; i < prefixLength; ++i) {
    unsigned char c = payload[i];
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

// Digits are added up only while the value is still a byte, so no length of number overflows.
Found byteNumber(const char* word, int* value) {
  if (*word == '\0') return Found::kMalformed;
  int v = 0;
  bool tooLarge = false;
  for (const char* p = word; *p; ++p) {
    if (*p < '0' || *p > '9') return Found::kMalformed;
    // The scan goes on after the value is too large, so a later non-digit still counts: "300" is
    // too large, "300x" is malformed.
    if (tooLarge) continue;
    v = v * 10 + (*p - '0');
    tooLarge = v > kByteMax;
  }
  if (tooLarge) return Found::kTooLarge;
  *value = v;
  return Found::kAnnouncement;
}

// Reads six numbers: the first five ended by ',', the last by `last` (0: a blank or any
// punctuation).
Found readSix(const char* text, char last, int numbers[6]) {
  char word[256];
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    if (p == nullptr) return Found::kMalformed;
    char delimiter = i < 5 ? ',' : last;
    const char* next = nextToken(p, word, sizeof word, delimiter);
    Found found = byteNumber(word, &numbers[i]);
    if (found != Found::kAnnouncement) return found;
    // A delimited number must really be ended by its delimiter, not by a blank or the end.
    if (delimiter != 0 && (next == nullptr || next[-1] != delimiter)) return Found::kMalformed;
    p = next;
  }
  return Found::kAnnouncement;
}

Found parse(const unsigned char* payload, std::size_t length, FtpAnnouncement* out) {
  bool passive = startsWith(payload, length, kPassive, kPassiveLength);
  if (!passive && !startsWith(payload, length, kPort, kPortLength)) return Found::kNothing;
  char text[kMaxText + 1];
  std::size_t n = 0;
  // Stops at a zero byte, since the text is read as a C string from here on.
  while (n < length && n < kMaxText && payload[n] != 0) {
    text[n] = static_cast<char>(payload[n]);
    ++n;
  }
  text[n] = '\0';
  // Filled locally and copied to out only on success, so a failed parse leaves the caller's
  // structure untouched.
  FtpAnnouncement a;
  a.passive = passive;
  Found found =
      readSix(text + (passive ? kPassiveLength : kPortLength), passive ? ')' : 0, a.numbers);
  if (found != Found::kAnnouncement) return found;
  // High byte first: 4 and 1 give 4 * 256 + 1 = 1025. With both numbers at most 255 the port
  // cannot exceed 65535.
  a.port = a.numbers[4] * 256 + a.numbers[5];
  *out = a;
  return found;
}

std::size_t replacePayload(unsigned char* packet, std::size_t capacity, const char* text) {
  std::size_t n = std::strlen(text);
  // Checked before anything is written, so a text that does not fit leaves the packet whole.
  if (kHeaderLength + n > capacity) return 0;
  std::memcpy(packet + kHeaderLength, text, n);
  // The header must carry the new text's length, which may be shorter or longer than the old one.
  // The cast loses nothing, as the text comes from a 128-byte buffer.
  writeU16(packet, offset::payloadLength, static_cast<std::uint16_t>(n));
  return kHeaderLength + n;
}

// Opens the data link for port and rewrites the announcement. Returns the new size, or 0 when
// the packet stays as it is.
std::size_t announce(unsigned char* packet, std::size_t capacity, QB_TCPMANAGER& manager,
                     const char* user, const char* host, int port, bool passive,
                     std::uint32_t address) {
  int newPort = manager.openDataLinkServer(port);
  if (newPort == -1) {
    QB_EVENTLOG::getInstance()->writeLogFormat(2, "%sとのFTP接続:%sとのd-port=%d 作成失敗.", user,
                                               host, port);
    return 0;
  }
  if (newPort == port) return 0;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);  // network order
  // The longest text is the passive one: 27 characters of prefix, at most 23 for six numbers and
  // their commas, and 3 to close, 53 in all.
  char text[128];
  // The port is split as parse joins it: 50000 becomes 195,80, since 195 * 256 + 80 = 50000.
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

int findFtpAnnouncement(const unsigned char* payload, std::size_t length, FtpAnnouncement* out) {
  return parse(payload, length, out) == Found::kAnnouncement ? 1 : 0;
}

std::size_t rewriteFtpPayload(unsigned char* packet, std::size_t size, std::size_t capacity,
                              QB_TCPMANAGER& manager, const char* user, const char* host,
                              std::uint32_t announcedAddress) {
  // A packet without payload ends here, which also keeps the unsigned subtraction below from
  // wrapping.
  if (size <= kHeaderLength) return size;
  FtpAnnouncement a;
  switch (parse(packet + kHeaderLength, size - kHeaderLength, &a)) {
    case Found::kNothing:
      return size;
    case Found::kMalformed:
      platform::trace("A2AMODEL:FTP announcement without six numbers passed on\n");
      return size;
    case Found::kTooLarge:
      platform::trace("A2AMODEL:FTP announcement with a number above 255 passed on\n");
      return size;
    case Found::kAnnouncement:
      break;
  }
  if (a.passive) {
    platform::trace("A2AMODEL iport1=%d\n", a.numbers[4]);
    platform::trace("A2AMODEL iport2=%d\n", a.numbers[5]);
    platform::trace("A2AMODEL:find Entering Passive port=%d\n", a.port);
  } else {
    platform::trace("A2AMODEL:find Port Command port=%d\n", a.port);
  }
  std::size_t rewritten =
      announce(packet, capacity, manager, user, host, a.port, a.passive, announcedAddress);
  // A 0 from announce means the packet was not changed, so the old size still holds.
  return rewritten ? rewritten : size;
}

}  // namespace tunnel
