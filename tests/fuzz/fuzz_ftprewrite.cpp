// One main data packet of an FTP stream through the rewriting of the passive-mode reply and the
// PORT command. The first byte chooses how the manager answers (-1, the same port, or the port
// in bytes 1 and 2) and whether the event log writes; the rest is the payload. A text is
// rewritten only when it holds six numbers of 0 to 255, the manager is asked for exactly the
// port they name, and the new text names the address and the port the manager gave; anything
// else leaves the packet byte for byte as it was.

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/qb_eventlog.h"
#include "tcp/qb_tcpmanager.h"
#include "tunnel/ftprewrite.h"
#include "wire/packet.h"

namespace {

constexpr std::size_t kCapacity = 65792;  // what the stream hands over

class FuzzManager : public QB_TCPMANAGER {
 public:
  FuzzManager(int mode, int port) : QB_TCPMANAGER(21), mode_(mode), port_(port) {}
  int openDataLinkServer(int port) override {
    requested.push_back(port);
    return answerFor(port);
  }
  int answerFor(int port) const {
    if (mode_ == 0) return -1;
    if (mode_ == 1) return port;
    return port_;
  }
  std::vector<int> requested;

 private:
  int mode_;
  int port_;
};

std::string payloadOf(const unsigned char* packet, std::size_t size) {
  tunnel::PacketHeader h = tunnel::readHeader(packet, size);
  return std::string(reinterpret_cast<const char*>(packet) + tunnel::kHeaderLength,
                     h.payloadLength);
}

void checkRewritten(const std::vector<unsigned char>& packet, std::size_t size,
                    const tunnel::FtpAnnouncement& found, int newPort, std::uint32_t address) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  char text[128];
  std::snprintf(text, sizeof text,
                found.passive ? "227 ENTERING PASSIVE MODE (%d,%d,%d,%d,%d,%d)\r\n"
                              : "PORT %d,%d,%d,%d,%d,%d\r\n",
                b[0], b[1], b[2], b[3], newPort / 256, newPort % 256);
  std::string payload = payloadOf(packet.data(), size);
  FUZZ_CHECK(payload == text, "rewritten to '%s', expected '%s'", payload.c_str(), text);
  tunnel::FtpAnnouncement again;
  FUZZ_CHECK(tunnel::findFtpAnnouncement(packet.data() + tunnel::kHeaderLength, payload.size(),
                                         &again) == 1 &&
                 again.port == newPort && again.passive == found.passive,
             "the rewritten text does not name port %d", newPort);
}

}  // namespace

extern "C" int PONTRA_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::silenceTraces();
  if (size < 3) return 0;
  fuzzsupport::InWorkFolder inWorkFolder;
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance(fuzzsupport::workFolder().c_str(), "");
  log->setEnabled((data[0] & 0x04) ? 1 : 0);
  const int mode = data[0] & 0x03;
  const int answerPort = data[1] | (data[2] << 8);
  const unsigned char* payload = data + 3;
  const std::size_t length = std::min(size - 3, tunnel::kMaxPayload);

  std::vector<unsigned char> packet(kCapacity, 0);
  const std::size_t before =
      tunnel::buildData(packet.data(), tunnel::kMainData, 21, payload, length);
  FUZZ_CHECK(before == tunnel::kHeaderLength + length, "buildData gave %zu", before);
  const std::vector<unsigned char> original(packet.begin(), packet.begin() + before);

  tunnel::FtpAnnouncement found;
  const int announced = tunnel::findFtpAnnouncement(payload, length, &found);
  if (announced == 1) {
    for (int n : found.numbers) FUZZ_CHECK(n >= 0 && n <= 255, "number %d accepted", n);
    FUZZ_CHECK(found.port == found.numbers[4] * 256 + found.numbers[5], "port %d", found.port);
  }

  const std::uint32_t address = inet_addr("127.0.0.1");
  FuzzManager manager(mode, answerPort);
  const std::size_t after = tunnel::rewriteFtpPayload(packet.data(), before, packet.size(), manager,
                                                      "bob", "localhost", address);
  tunnel::PacketHeader h = tunnel::readHeader(packet.data(), after);
  FUZZ_CHECK(after == tunnel::kHeaderLength + h.payloadLength && after <= kCapacity,
             "size %zu for payloadLength %u", after, h.payloadLength);

  const bool unchanged =
      after == before && std::memcmp(packet.data(), original.data(), before) == 0;
  if (announced == 0) {
    FUZZ_CHECK(manager.requested.empty(), "manager asked without an announcement");
    FUZZ_CHECK(unchanged, "a packet without an announcement was changed");
  } else {
    FUZZ_CHECK(manager.requested == std::vector<int>{found.port}, "manager asked %zu times",
               manager.requested.size());
    const int newPort = manager.answerFor(found.port);
    if (newPort == -1 || newPort == found.port)
      FUZZ_CHECK(unchanged, "changed although the manager answered %d", newPort);
    else
      checkRewritten(packet, after, found, newPort, address);
  }
  QB_EVENTLOG::releaseInstance();
  return 0;
}
