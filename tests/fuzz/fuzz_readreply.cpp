// One READ reply into a stream whose TCP manager has live endpoints: hex decoding, the sequence
// check, the tunnel model's handling of the packet and the endpoints' queues. The first byte
// holds flags, the second how many packets the stream has already taken; the rest is either the
// packet itself (flag kRaw; the messenger's hex is made from it) or the reply text as it follows
// "READ ". A packet that deserves a queue lands there unchanged, a connect request is answered,
// a sequence gap disconnects the stream, and nothing else reaches a queue.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wire/hextext.h"
#include "ap2ap/qb_skypestream.h"
#include "ap2ap/skypecommand.h"
#include "fuzz_support.h"
#include "platform/sockerr.h"
#include "skype/qb_skypecom.h"
#include "support/cpontrapropaty.h"
#include "support/qb_eventlog.h"
#include "support/qb_que.h"
#include "tcp/qb_sockettcp.h"
#include "tcp/qb_tcpmanager.h"
#include "wire/packet.h"
#include "tunnel/qb_a2amodel.h"

namespace {

// Bits of the first input byte, free to combine. kMainFull has an effect only together with kMain,
// since it fills the main socket's queue: 0x19 is a raw packet sent to a full main endpoint.
constexpr std::uint8_t kMain = 0x01;
constexpr std::uint8_t kLink = 0x02;
constexpr std::uint8_t kConnects = 0x04;
constexpr std::uint8_t kRaw = 0x08;
constexpr std::uint8_t kMainFull = 0x10;
constexpr std::uint8_t kFtp = 0x20;
constexpr std::uint8_t kLog = 0x40;

// The DISCONNECT and WRITE texts compared after repRead() spell this name out, so a change here
// must be made there too.
constexpr const char* kApplication = "PontraForZev2000";

class FuzzSettings : public CPontraPropaty {
 public:
  explicit FuzzSettings(std::uint8_t flags) : flags_(flags) {}
  int getEnableUser() override { return 0; }
  void setEnableUser(int) override {}
  int getAppMode() override { return 0; }
  void setAppMode(int) override {}
  int getAutoConnect() override { return 0; }
  void setAutoConnect(int) override {}
  std::string getAutoConnectUser() override { return ""; }
  void setAutoConnectUser(const char*) override {}
  void setSoundMode(int) override {}
  int getSoundMode() override { return 0; }
  // With kFtp the name equals the stream's own application name, the case that expect() treats as
  // FTP; otherwise it is empty.
  std::string getFtpApplicationName() override { return (flags_ & kFtp) ? kApplication : ""; }

 private:
  std::uint8_t flags_;
};

// Endpoints without sockets; connect requests answered without the network.
class FuzzManager : public QB_TCPMANAGER {
 public:
  // expect() compares a disconnect's port with this same 2401 in the FTP case.
  explicit FuzzManager(std::uint8_t flags) : QB_TCPMANAGER(2401), flags_(flags) {
    if (flags & kMain) mainSocket_ = new QB_SOCKETTCP();
    if (flags & kLink) {
      dataLinkSocket_ = new QB_SOCKETTCP();
      dataLinkSocket_->setMainLink(0);
    }
  }
  int notifyTcpConnectRequest(int port, const char* host) override { return answer(); }
  int notifyDataLinkConnectRequest(int port, const char* host) override { return answer(); }
  int requests = 0;

 private:
  // Both kinds of request end here, so requests counts them together, and one connect packet must
  // raise it by exactly one. A refusal also sets the socket error before returning 0.
  int answer() {
    ++requests;
    if (flags_ & kConnects) return 1;
    platform::setLastSocketError(10061);
    return 0;
  }
  std::uint8_t flags_;
};

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  // The extra byte leaves room for a terminator and is trimmed off afterwards. An empty body gives
  // an empty string.
  std::string text(size * 2 + 1, '\0');
  encodeHex(static_cast<int>(size), bytes, text.data());
  text.resize(size * 2);
  return text;
}

// The hex is the last word of the command. Text that does not decode gives an empty vector, which
// then fails the size check on WRITE packets, since even a packet without payload has
// kHeaderLength bytes.
std::vector<unsigned char> packetOfWrite(const std::string& command) {
  std::string hex = command.substr(command.rfind(' ') + 1);
  std::vector<unsigned char> bytes(hex.size() / 2 + 1);
  int n = decodeHex(hex.c_str(), bytes.data(), bytes.size());
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// Empties the queue. dequeue() reports no length, so each entry's size is rebuilt from the payload
// length at offset 2 of its header; the check keeps the copy inside the buffer.
std::vector<std::vector<unsigned char>> takeAll(QB_QUE* queue) {
  std::vector<std::vector<unsigned char>> entries;
  std::vector<unsigned char> buffer(QB_QUE::kEntrySize);
  while (queue->dequeue(buffer.data()) == 1) {
    std::size_t size = tunnel::kHeaderLength + tunnel::readU16(buffer.data(), 2);
    FUZZ_CHECK(size <= QB_QUE::kEntrySize, "queued packet of %zu bytes", size);
    entries.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(size));
  }
  return entries;
}

// What one reply should cause, worked out before it is delivered. The defaults mean that nothing
// happens; with examine false only the general limits are checked, such as at most one disconnect
// and one WRITE.
struct Expectation {
  bool examine = false;  // the reply was made here from a known packet
  bool counted = false;  // the header was read: the sequence moves
  bool gap = false;
  int mainEntries = 0;
  int linkEntries = 0;
  bool answered = false;
  std::vector<unsigned char> entry;
};

Expectation expect(std::uint8_t flags, const std::vector<unsigned char>& packet,
                   std::uint32_t sequence, bool mainRoom, bool mainLive) {
  Expectation e;
  e.examine = true;
  tunnel::PacketHeader h = tunnel::readHeader(packet.data(), packet.size());
  // Without a readable header the packet must leave no trace: examine is already true, so the zero
  // defaults are enforced.
  if (packet.empty() || h.headerLength == 0) return e;
  e.counted = true;
  // A gap does not end the prediction. The packet is still expected in its queue or answered, and
  // the disconnect comes on top.
  e.gap = h.sequence != sequence;
  std::size_t size = tunnel::kHeaderLength + h.payloadLength;
  // A payload length of 10 with 4 bytes present asks for more than arrived, so nothing is queued,
  // although the sequence still moves. The max() admits a packet shorter than kHeaderLength whose
  // header can be read and whose payload length is 0.
  if (size > std::max(packet.size(), tunnel::kHeaderLength) || size > QB_QUE::kEntrySize) return e;
  e.entry.assign(packet.begin(), packet.begin() + static_cast<long>(std::min(size, packet.size())));
  // Pads such a short packet with zeros to a whole header; bytes beyond the declared payload were
  // left out by the assign above.
  e.entry.resize(size, 0);
  bool ftp = (flags & kFtp) != 0;
  // Main data waits only for a connection that can still write it.
  if (h.kind == tunnel::kMainData && (flags & kMain) && mainRoom && mainLive && !ftp)
    e.mainEntries = 1;
  if (h.kind == tunnel::kMainData && ftp) e.examine = false;  // rewritten: its own target's work
  // Room is not asked for here, because the setup fills the main queue alone.
  if (h.kind == tunnel::kLinkData && (flags & kLink)) e.linkEntries = 1;
  if ((h.kind == tunnel::kMainControl || h.kind == tunnel::kLinkControl) &&
      h.code == tunnel::kConnectRequest)
    e.answered = true;
  // Unlike main data, a disconnect does not need a live connection, just a free entry. In the FTP
  // case it counts for the main endpoint only when its port is 2401.
  if (h.kind == tunnel::kMainControl && h.code == tunnel::kDisconnect && (flags & kMain) &&
      mainRoom && !(ftp && h.port != 2401))
    e.mainEntries = 1;
  if (h.kind == tunnel::kLinkControl && h.code == tunnel::kDisconnect && (flags & kLink))
    e.linkEntries = 1;
  return e;
}

}  // namespace

extern "C" int PONTRA_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::silenceTraces();
  if (size < 2) return 0;
  const std::string& folder = fuzzsupport::workFolder();
  fuzzsupport::InWorkFolder inWorkFolder;
  std::uint8_t flags = data[0];
  int taken = data[1] % 4;
  std::vector<unsigned char> body(data + 2, data + size);

  FuzzSettings settings(flags);
  std::vector<std::string> commands;
  // The sink holds a reference to commands, so it must be taken out before this function returns.
  ap2ap::setCommandSink([&commands](const char* text) {
    commands.emplace_back(text);
    return 1;
  });
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance(folder.c_str(), "");
  log->setEnabled((flags & kLog) ? 1 : 0);
  QB_A2AMODEL* model = QB_A2AMODEL::getInstance();
  {
    // The inner block destroys the stream, with its manager and packet handler, before the model
    // that the handler points to is released.
    QB_SKYPESTREAM stream;
    stream.setUser("bob");
    stream.setId(1);
    stream.setApplicationName(kApplication);
    stream.setHost("localhost");
    stream.setClientPort(2401);
    stream.setServerPort(2401);
    auto owned = std::make_unique<FuzzManager>(flags);
    // The pointer is taken before the move and is used only while the stream lives.
    FuzzManager* manager = owned.get();
    stream.setTcpManager(std::move(owned));
    stream.setPacketHandler([model](QB_SKYPESTREAM& s, unsigned char* p, int n, int capacity) {
      model->receivePacket(s, p, n, capacity);
    });
    QB_SOCKETTCP* main = manager->getMainSocket();
    QB_SOCKETTCP* link = manager->getDataLinkSocket();

    unsigned char null[tunnel::kHeaderLength];
    // Null packets numbered from 0 bring the stream to a known position. With taken at 3 they
    // carry 0, 1 and 2, the next expected number is 3, and a raw packet stamped 2 is a gap.
    for (int i = 0; i < taken; ++i) {
      tunnel::buildNull(null);
      tunnel::stampSequence(null, static_cast<std::uint32_t>(i));
      stream.repRead(("bob:1 " + hexOf(null, sizeof null)).c_str());
    }
    FUZZ_CHECK(stream.getReceiveSequence() == static_cast<std::uint32_t>(taken),
               "null packets moved the sequence to %u", stream.getReceiveSequence());
    if ((flags & kMainFull) && main != nullptr) {
      unsigned char filler[tunnel::kHeaderLength];
      tunnel::buildNull(filler);
      while (main->receiveQueue()->hasRoom()) main->receiveQueue()->enqueue(filler, sizeof filler);
    }
    // Room, fill level and liveness have to be read before the reply, which may change them.
    bool mainRoom = main != nullptr && main->receiveQueue()->hasRoom();
    int mainBefore = main != nullptr ? QB_QUE::kEntries - main->receiveQueue()->freeEntries() : 0;
    // Drops commands sent during the setup, so that the counts below belong to the reply alone.
    commands.clear();

    Expectation e;
    std::string reply;
    if (flags & kRaw) {
      reply = "bob:1 " + hexOf(body.data(), body.size());
      // Only this branch can predict the outcome exactly. Free reply text leaves examine false.
      e = expect(flags, body, stream.getReceiveSequence(), mainRoom,
                 main != nullptr && main->hasLiveConnection() != 0);
    } else {
      reply.assign(body.begin(), body.end());
      reply.resize(std::strlen(reply.c_str()));  // the link hands over one NUL-terminated text
    }
    std::uint32_t before = stream.getReceiveSequence();
    stream.repRead(reply.c_str());

    std::uint32_t after = stream.getReceiveSequence();
    FUZZ_CHECK(after == before || after == before + 1, "sequence jumped from %u to %u", before,
               after);
    int disconnects = 0;
    int writes = 0;
    for (const std::string& c : commands) {
      if (c == "ALTER APPLICATION PontraForZev2000 DISCONNECT bob:1") ++disconnects;
      if (c.rfind("ALTER APPLICATION PontraForZev2000 WRITE bob:1 ", 0) == 0) {
        ++writes;
        std::vector<unsigned char> sent = packetOfWrite(c);
        tunnel::PacketHeader h = tunnel::readHeader(sent.data(), sent.size());
        FUZZ_CHECK(sent.size() == tunnel::kHeaderLength + h.payloadLength, "bad WRITE packet");
        // No other packet may be written back, whichever form the reply had, and the result must
        // match what FuzzManager answered.
        FUZZ_CHECK(h.code == tunnel::kConnectReply &&
                       h.result == ((flags & kConnects) ? tunnel::kResultOk : tunnel::kResultNg),
                   "WRITE is not the connect answer");
      }
    }
    FUZZ_CHECK(disconnects <= 1 && writes <= 1, "%d disconnects, %d writes", disconnects, writes);

    std::vector<std::vector<unsigned char>> mainEntries, linkEntries;
    if (main != nullptr) mainEntries = takeAll(main->receiveQueue());
    if (link != nullptr) linkEntries = takeAll(link->receiveQueue());
    if (e.examine) {
      FUZZ_CHECK(after == before + (e.counted ? 1 : 0), "sequence moved to %u from %u", after,
                 before);
      FUZZ_CHECK(disconnects == (e.gap ? 1 : 0), "%d disconnects for a gap of %d", disconnects,
                 e.gap ? 1 : 0);
      FUZZ_CHECK(writes == (e.answered ? 1 : 0), "%d answers", writes);
      FUZZ_CHECK(manager->requests == (e.answered ? 1 : 0), "%d connect requests",
                 manager->requests);
      // takeAll() also returned the fillers queued beforehand, so they are subtracted. The new
      // entry was queued last, which is why back() is compared below.
      int mainNew = static_cast<int>(mainEntries.size()) - mainBefore;
      FUZZ_CHECK(mainNew == e.mainEntries, "%d new main entries, %d expected", mainNew,
                 e.mainEntries);
      FUZZ_CHECK(static_cast<int>(linkEntries.size()) == e.linkEntries,
                 "%zu link entries, %d expected", linkEntries.size(), e.linkEntries);
      if (e.mainEntries == 1)
        FUZZ_CHECK(mainEntries.back() == e.entry, "main entry differs from the packet");
      if (e.linkEntries == 1)
        FUZZ_CHECK(linkEntries.back() == e.entry, "link entry differs from the packet");
    }
  }
  QB_A2AMODEL::releaseInstance();
  QB_SKYPECOM::releaseInstance();
  QB_EVENTLOG::releaseInstance();
  ap2ap::setCommandSink(nullptr);
  return 0;
}
