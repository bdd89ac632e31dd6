#include "ap2ap/qb_skypestream.h"

#include <cstdio>
#include <cstring>

#include "ap2ap/skypecommand.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "support/cpontrapropaty.h"
#include "support/qb_que.h"
#include "tcp/qb_sockettcp.h"
#include "tcp/qb_tcpmanager.h"
#include "tcp/qb_tcpmanagerforftp.h"
#include "wire/hextext.h"
#include "wire/packet.h"

QB_SKYPESTREAM::QB_SKYPESTREAM()
    // Written before they are read: left uncleared, they take memory only as far as used.
    : commandText_(std::make_unique_for_overwrite<char[]>(kBufferSize)),
      receivedPacket_(std::make_unique_for_overwrite<unsigned char[]>(kBufferSize)),
      dequeueBuffer_(std::make_unique<unsigned char[]>(kDequeueSize)) {
  std::memset(nameTag_, 0, sizeof nameTag_);
  std::memcpy(nameTag_, "QB_SKYPESTREAM", sizeof "QB_SKYPESTREAM");
}

// Defined here, where the manager and wake types are complete, as unique_ptr needs to delete them.
QB_SKYPESTREAM::~QB_SKYPESTREAM() = default;

void QB_SKYPESTREAM::setUser(const char* user) {
  platform::copyText(user_, sizeof user_, user);
}

void QB_SKYPESTREAM::setHost(const char* host) {
  platform::copyText(host_, sizeof host_, host);
}

void QB_SKYPESTREAM::setApplicationName(const char* name) {
  platform::copyText(applicationName_, sizeof applicationName_, name);
}

void QB_SKYPESTREAM::openTcpManager() {
  if (!tcpManager_) {
    if (isFtpStream()) {
      tcpManager_ = std::make_unique<QB_TCPMANAGERFORFTP>(clientPort_);
    } else {
      tcpManager_ = std::make_unique<QB_TCPMANAGER>(clientPort_);
    }
    applyPace();
  }
  tcpManager_->setListenerGroup(entry_);
  if (awaitingPeer_ == 0) tcpManager_->openServer();
}

void QB_SKYPESTREAM::tickAwaitingPeer() {
  if (awaitingPeer_ != 0 && ++awaitingTicks_ >= kAwaitPeerTicks) peerHeard();
}

void QB_SKYPESTREAM::peerHeard() {
  if (awaitingPeer_ == 0) return;
  awaitingPeer_ = 0;
  platform::trace("QB_SKYPESTREAM: %s:%d taken by the far side\n", user_, id_);
  if (tcpManager_) tcpManager_->openServer();
}

void QB_SKYPESTREAM::closeTcpManager() {
  if (!tcpManager_) return;
  // Sockets are closed before the manager that owns them is destroyed.
  tcpManager_->closeAll();
  tcpManager_.reset();
}

void QB_SKYPESTREAM::setTcpManager(std::unique_ptr<QB_TCPMANAGER> manager) {
  tcpManager_ = std::move(manager);
  if (tcpManager_) applyPace();
}

void QB_SKYPESTREAM::setPacketsPerTick(int packets) {
  // Zero and negative values become 1, the pace at which only intervalTimer sends.
  packetsPerTick_ = packets < 1 ? 1 : packets;
}

// Needs a manager, which both callers ensure. The manager's callback signals the wake, and the
// wake runs sendAtOnce. The callback holds a plain pointer to the wake this stream owns, so it
// must not be called once the stream is gone.
void QB_SKYPESTREAM::applyPace() {
  if (packetsPerTick_ <= 1) return;
  if (!wake_) wake_ = std::make_unique<platform::LoopWake>([this] { sendAtOnce(); });
  platform::LoopWake* wake = wake_.get();
  tcpManager_->setPace(packetsPerTick_, [wake] { wake->signal(); });
}

// Null before openTcpManager and after closeTcpManager, so callers test the result.
QB_SOCKETTCP* QB_SKYPESTREAM::mainEndpoint() const {
  return tcpManager_ ? tcpManager_->getMainSocket() : nullptr;
}

QB_SOCKETTCP* QB_SKYPESTREAM::dataLinkEndpoint() const {
  return tcpManager_ ? tcpManager_->getDataLinkSocket() : nullptr;
}

int QB_SKYPESTREAM::isFtpStream() const {
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  if (settings == nullptr) return 0;
  if (settings->isEntryFtp(entry_) != 0) return 1;
  return isFtpApplicationStream();
}

int QB_SKYPESTREAM::isFtpApplicationStream() const {
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  if (settings == nullptr) return 0;
  std::string ftpName = settings->getFtpApplicationName();
  return !ftpName.empty() && std::strcmp(applicationName_, ftpName.c_str()) == 0 ? 1 : 0;
}

int QB_SKYPESTREAM::isTcpWaiting() const {
  QB_SOCKETTCP* main = mainEndpoint();
  return main != nullptr && main->getConnectState() == QB_SOCKETTCP::kAccepting ? 1 : 0;
}

int QB_SKYPESTREAM::isTcpConnected() const {
  QB_SOCKETTCP* main = mainEndpoint();
  return main != nullptr && main->getConnectState() == QB_SOCKETTCP::kConnected ? 1 : 0;
}

int QB_SKYPESTREAM::isPeerTcpConnected() const {
  // This is the peer's own socket state as its last packet header reported it, so it is as old as
  // that packet.
  return peerMainState_ == 2 ? 1 : 0;
}

// Which endpoint a packet is for shows only after it has been read, so both queues need room
// before a READ. An endpoint that does not exist holds nothing back.
int QB_SKYPESTREAM::canReceive() const {
  QB_SOCKETTCP* main = mainEndpoint();
  if (main != nullptr && !main->receiveQueue()->hasRoom()) return 0;
  QB_SOCKETTCP* link = dataLinkEndpoint();
  if (link != nullptr && !link->receiveQueue()->hasRoom()) return 0;
  return 1;
}

void QB_SKYPESTREAM::tickReadInFlight() {
  // The count moves only while a READ is in flight. At kReadReplyTicks the answer is given up, so
  // that one lost reply cannot block the stream for good.
  if (readInFlight_ && ++readInFlightTicks_ >= kReadReplyTicks) readInFlight_ = 0;
}

void QB_SKYPESTREAM::repSending(int bytes) {
  platform::trace("QB_SKYPESTREAM::repSending(%d)\n", bytes);
}

int QB_SKYPESTREAM::writeText(const char* hex) {
  // The fixed words and separators take 27 of the 37 characters; the other 10 hold the digits of
  // an id up to 2147483647.
  std::size_t length = std::strlen(hex) + std::strlen(applicationName_) + std::strlen(user_) + 37;
  if (length > static_cast<std::size_t>(kCommandLimit)) {
    // Reporting this as written would hide a lost packet.
    platform::trace("QB_SKYPESTREAM::writeText() WRITE TOO LONG length=%zu\n", length);
    return 0;
  }
  std::snprintf(commandText_.get(), kBufferSize, "ALTER APPLICATION %s WRITE %s:%d %s",
                applicationName_, user_, id_, hex);
  if (ap2ap::sendSkypeCommand(commandText_.get()) == 0) return 0;
  // Cleared only after the messenger took the command, so a failed one leaves the stream ready for
  // another try.
  sendReady_ = 0;
  return 1;
}

int QB_SKYPESTREAM::sendPacket(int length, unsigned char* packet) {
  // The lower bound guarantees that the header fields stamped below exist. The upper one allows
  // two hex digits per byte and the terminating 0.
  if (length < static_cast<int>(tunnel::kHeaderLength) ||
      static_cast<std::size_t>(length) * 2 + 1 > kBufferSize) {
    platform::trace("QB_SKYPESTREAM::sendPacket() BAD LENGTH length=%d\n", length);
    return 0;
  }
  unsigned char* p = packet;
  // Written into the caller's packet at the last moment, so the peer learns the current state and
  // free queue entries. Without an endpoint, its fields stay as the packet was built.
  if (QB_SOCKETTCP* main = mainEndpoint()) {
    tunnel::writeU16(p, tunnel::offset::mainState,
                     static_cast<std::uint16_t>(main->getConnectState()));
    tunnel::writeU16(p, tunnel::offset::mainFree,
                     static_cast<std::uint16_t>(main->receiveQueue()->freeEntries()));
  }
  if (QB_SOCKETTCP* link = dataLinkEndpoint()) {
    tunnel::writeU16(p, tunnel::offset::linkState,
                     static_cast<std::uint16_t>(link->getConnectState()));
    tunnel::writeU16(p, tunnel::offset::linkFree,
                     static_cast<std::uint16_t>(link->receiveQueue()->freeEntries()));
  }
  // The receiving side compares this number with its own count, so numbers are given out one per
  // packet, in sending order.
  tunnel::stampSequence(p, sendSequence_);
  ++sendSequence_;
  sentBytes_ += tunnel::readU16(p, tunnel::offset::payloadLength);
  // The same command as writeText builds, with the hex written in place behind its words.
  std::size_t hexLength = static_cast<std::size_t>(length) * 2;
  std::size_t total = hexLength + std::strlen(applicationName_) + std::strlen(user_) + 37;
  if (total > static_cast<std::size_t>(kCommandLimit)) {
    platform::trace("QB_SKYPESTREAM::writeText() WRITE TOO LONG length=%zu\n", total);
    return 0;
  }
  // For application "app", user "bob" and id 7 the words take 34 characters, and a 40-byte packet
  // adds 80 digits behind them.
  int words = std::snprintf(commandText_.get(), kBufferSize, "ALTER APPLICATION %s WRITE %s:%d ",
                            applicationName_, user_, id_);
  // snprintf returns the length it needed even when it cut the text, so this also catches cut
  // words; >= keeps a place for the terminating 0.
  if (words < 0 || static_cast<std::size_t>(words) + hexLength >= kBufferSize) return 0;
  encodeHex(length, p, commandText_.get() + words);
  if (ap2ap::sendSkypeCommand(commandText_.get()) == 0) return 0;
  sendReady_ = 0;
  return 1;
}

// A header without payload still tells the peer the socket states and free entries, which
// sendPacket fills in.
int QB_SKYPESTREAM::sendNullPacket() {
  unsigned char packet[tunnel::kHeaderLength];
  std::size_t size = tunnel::buildNull(packet);
  return sendPacket(static_cast<int>(size), packet);
}

// Serves both connect replies, which differ only in kind. Port and result are narrowed to 16 bits,
// while the error number is passed on as an int.
int QB_SKYPESTREAM::sendReply(std::uint16_t kind, int port, int result, int errorNumber) {
  unsigned char packet[tunnel::kHeaderLength];
  std::size_t size = tunnel::buildConnectReply(packet, kind, static_cast<std::uint16_t>(port),
                                               static_cast<std::uint16_t>(result), errorNumber);
  return sendPacket(static_cast<int>(size), packet);
}

int QB_SKYPESTREAM::sendConnectReply(int port, int result, int errorNumber) {
  return sendReply(tunnel::kMainControl, port, result, errorNumber);
}

int QB_SKYPESTREAM::sendDataLinkConnectReply(int port, int result, int errorNumber) {
  return sendReply(tunnel::kLinkControl, port, result, errorNumber);
}

// Only asks the messenger. The TCP side stays open until a STREAMS list without this stream has it
// closed.
void QB_SKYPESTREAM::disconnectStream() {
  std::snprintf(commandText_.get(), kBufferSize, "ALTER APPLICATION %s DISCONNECT %s:%d",
                applicationName_, user_, id_);
  ap2ap::sendSkypeCommand(commandText_.get());
}

int QB_SKYPESTREAM::sendQueued(QB_SOCKETTCP* endpoint) {
  // Most ticks find nothing queued: ask before taking the lock and copying an entry.
  QB_QUE* queue = endpoint->sendQueue();
  if (queue->freeEntries() == QB_QUE::kEntries) return 0;
  // A dequeue overwrites the whole entry; the buffer's tail past it stays 0 from creation.
  static_assert(QB_QUE::kEntrySize <= kDequeueSize, "a queue entry fits the dequeue buffer");
  unsigned char* packet = dequeueBuffer_.get();
  if (!queue->dequeue(packet)) return 0;
  endpoint->sendQueueTaken();
  // The endpoint built the packet, but its header still decides how much is read.
  int size = static_cast<int>(tunnel::kHeaderLength) +
             tunnel::readU16(packet, tunnel::offset::payloadLength);
  if (size > static_cast<int>(QB_QUE::kEntrySize)) {
    platform::trace("QB_SKYPESTREAM::intervalTimer() DROP OVERSIZED packet size=%d\n", size);
    return 0;
  }
  if (sendPacket(size, packet) != 1) return 0;
  ++writtenThisTick_;
  if (sentObserver_) sentObserver_(*this, packet, size);
  platform::trace("QB_SKYPESTREAM::intervalTimer():Send A2A packet deque port=%d,kind=%d\n",
                  tunnel::readU16(packet, tunnel::offset::port),
                  tunnel::readU16(packet, tunnel::offset::kind));
  return 1;
}

int QB_SKYPESTREAM::isSilenceCheckDue() const {
  return silentTicks_ > 0 && silentTicks_ < kUnansweredTicks &&
                 silentTicks_ % kSilenceCheckTicks == 0
             ? 1
             : 0;
}

void QB_SKYPESTREAM::countAnswerWait() {
  if (readPending_ != 0 || readInFlight_ != 0 || canReceive() == 0) {
    silentTicks_ = 0;
  } else if (silentTicks_ < kUnansweredTicks) {
    ++silentTicks_;
  }
}

void QB_SKYPESTREAM::intervalTimer() {
  countAnswerWait();
  writtenThisTick_ = 0;
  if (packetsPerTick_ == 1) {
    for (QB_SOCKETTCP* endpoint : {mainEndpoint(), dataLinkEndpoint()})
      if (endpoint != nullptr) endpoint->noteTick();
  }
  // Packets written between ticks are traffic too: such a tick is not idle.
  const bool sentBetween = sentSinceTick_;
  sentSinceTick_ = false;
  if (!tcpManager_ || sendReady_ == 0) return;
  bool sentMain = false;
  if (QB_SOCKETTCP* main = mainEndpoint()) sentMain = sendQueued(main) == 1;
  if (QB_SOCKETTCP* link = dataLinkEndpoint()) {
    if (peerMainState_ == 2 && peerMainFree_ <= 20) {
      platform::trace("SKIP SEND A2A data-link data\n");
    } else if (sendQueued(link) == 1) {
      return;
    }
  }
  if (sentMain || sentBetween) return;
  if (idleTicks_ < kIdleTicks) {
    ++idleTicks_;
    return;
  }
  if (sendNullPacket() != 0) idleTicks_ = 0;
}

void QB_SKYPESTREAM::sendAtOnce() {
  if (packetsPerTick_ <= 1 || !tcpManager_ || sendReady_ == 0) return;
  // The count includes what intervalTimer wrote: at a pace of 3, one packet from the timer leaves
  // two for this tick. Each call writes at most one, main before data link.
  if (writtenThisTick_ >= packetsPerTick_) return;
  if (QB_SOCKETTCP* main = mainEndpoint()) {
    if (sendQueued(main) == 1) {
      sentSinceTick_ = true;
      return;
    }
  }
  QB_SOCKETTCP* link = dataLinkEndpoint();
  if (link == nullptr || (peerMainState_ == 2 && peerMainFree_ <= 20)) return;
  if (sendQueued(link) == 1) sentSinceTick_ = true;
}

void QB_SKYPESTREAM::repRead(const char* text) {
  char reference[200];
  int n = std::snprintf(reference, sizeof reference, "%s:%d", user_, id_);
  // The space must follow directly, or a reply for bob:12 would pass as one for bob:1.
  if (std::strncmp(text, reference, static_cast<std::size_t>(n)) != 0 || text[n] != ' ') {
    platform::trace("QB_SKYPESTREAM::repRead() SKIP NOT user=%s, id=%d\n", user_, id_);
    return;
  }
  platform::trace("READ REPLY OK\n");
  // Done before decoding, so that a packet dropped below still frees the stream for its next READ.
  readAnswered();
  const char* hex = text + n + 1;
  std::size_t hexLength = std::strlen(hex);
  // A handler looks at no more than the header and the decoded bytes: only a header the text
  // leaves short must read as 0, so the rest of the buffer keeps what it held.
  std::memset(receivedPacket_.get(), 0, tunnel::kHeaderLength);
  if (hexLength / 2 > kBufferSize) {
    platform::trace("QB_SKYPESTREAM::repRead() DROP TOO LONG hexLength=%zu\n", hexLength);
    // The packet is lost, but it used up its sequence number like any other dropped one: its
    // header alone is read, so that the next packet is not taken for a gap.
    char head[tunnel::kHeaderLength * 2 + 1] = {};
    // The text is known to be far longer than the header's digits here, so the copy stays inside
    // it, and head keeps its terminating 0.
    std::memcpy(head, hex, sizeof head - 1);
    tunnel::PacketHeader header;
    takeHeader(decodeHex(head, receivedPacket_.get(), kBufferSize), &header);
    return;
  }
  int decoded = decodeHex(hex, receivedPacket_.get(), kBufferSize);
  handleReceived(decoded);
}

int QB_SKYPESTREAM::takeHeader(int decoded, tunnel::PacketHeader* header) {
  *header = tunnel::readHeader(receivedPacket_.get(), static_cast<std::size_t>(decoded));
  if (header->headerLength == 0) {
    platform::trace("●●●●DATA NASHI headerSize=%d\n", header->headerLength);
    return 0;
  }
  peerHeard();
  silentTicks_ = 0;
  peerMainState_ = header->mainState;
  peerMainFree_ = header->mainFree;
  peerLinkState_ = header->linkState;
  peerLinkFree_ = header->linkFree;
  if (header->sequence != receiveSequence_) {
    platform::trace("SEQ NO Error headerSEQ=%d, thisSEQ=%d\n", static_cast<int>(header->sequence),
                    static_cast<int>(receiveSequence_));
    disconnectStream();
  }
  ++receiveSequence_;
  return 1;
}

void QB_SKYPESTREAM::handleReceived(int decoded) {
  unsigned char* packet = receivedPacket_.get();
  tunnel::PacketHeader header;
  if (!takeHeader(decoded, &header)) return;
  receivedBytes_ += header.payloadLength;

  // The header comes from the peer: its lengths decide nothing beyond what was decoded. The
  // header itself is always read in full (repRead cleared it, missing bytes are 0).
  int size = static_cast<int>(tunnel::kHeaderLength) + header.payloadLength;
  int available = decoded > static_cast<int>(tunnel::kHeaderLength)
                      ? decoded
                      : static_cast<int>(tunnel::kHeaderLength);
  // With 50 bytes decoded and a 40-byte header, a payload length of 10 passes and 11 is dropped.
  // Fewer than 40 decoded bytes count as 40.
  if (size > available) {
    platform::trace("QB_SKYPESTREAM::repRead() DROP payloadLength=%d decoded=%d\n",
                    header.payloadLength, decoded);
    return;
  }
  if (size > static_cast<int>(QB_QUE::kEntrySize)) {
    platform::trace("QB_SKYPESTREAM::repRead() DROP OVERSIZED size=%d\n", size);
    return;
  }
  // The handler gets the stream's own buffer, which the next READ reply overwrites, so it must
  // copy what it wants to keep.
  if (packetHandler_) packetHandler_(*this, packet, size, static_cast<int>(kBufferSize));
}
