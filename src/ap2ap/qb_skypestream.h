#pragma once
// One AP2AP stream to a peer: paced writing of the endpoints' packets as hex text, keep-alive,
// reading and checking of the peer's packets, and the TCP manager of the stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class QB_TCPMANAGER;
class QB_SOCKETTCP;
namespace platform {
class LoopWake;
}
namespace tunnel {
struct PacketHeader;
}

class QB_SKYPESTREAM {
 public:
  // The FTP control connection's port, on both sides of an FTP stream.
  static constexpr int kFtpServicePort = 21;
  static constexpr std::size_t kBufferSize = 65792;
  static constexpr std::size_t kDequeueSize = 32768;
  static constexpr int kIdleTicks = 600;
  static constexpr int kCommandLimit = 65534;
  static constexpr int kReadReplyTicks = 50;
  static constexpr int kAwaitPeerTicks = 250;
  // A peer that lives is heard at least every keep-alive (about 12 s) unless our own side holds
  // it back. After 45 s of silence the messenger is asked whether it still has the stream (a
  // stream it lost goes with its answer); after 6 min, longer than a messenger bridges a lost
  // session by default, the stream is ended.
  static constexpr int kSilenceCheckTicks = 2250;
  static constexpr int kUnansweredTicks = 18000;

  // Receives each checked packet: size bytes (header and payload) in a buffer of capacity bytes.
  using PacketHandler =
      std::function<void(QB_SKYPESTREAM& stream, unsigned char* packet, int size, int capacity)>;
  // Sees each packet of the endpoints once it is written out: size bytes, header and payload.
  using SentObserver =
      std::function<void(QB_SKYPESTREAM& stream, const unsigned char* packet, int size)>;

  QB_SKYPESTREAM();
  ~QB_SKYPESTREAM();
  QB_SKYPESTREAM(const QB_SKYPESTREAM&) = delete;
  QB_SKYPESTREAM& operator=(const QB_SKYPESTREAM&) = delete;

  void setUser(const char* user);
  void setId(int id) { id_ = id; }
  void setClientPort(int port) { clientPort_ = port; }
  void setServerPort(int port) { serverPort_ = port; }
  void setHost(const char* host);
  void setApplicationName(const char* name);
  // The tunnel entry (its application's index) whose settings the stream serves.
  void setEntry(int entry) { entry_ = entry; }
  int getEntry() const { return entry_; }
  void setPacketHandler(PacketHandler handler) { packetHandler_ = std::move(handler); }
  void setSentObserver(SentObserver observer) { sentObserver_ = std::move(observer); }

  const char* getUser() const { return user_; }
  int getId() const { return id_; }
  int getClientPort() const { return clientPort_; }
  int getServerPort() const { return serverPort_; }
  const char* getHost() const { return host_; }
  const char* getApplicationName() const { return applicationName_; }
  int getSeen() const { return seen_; }
  void setSeen(int seen) { seen_ = seen; }

  // Client mode, a further stream to a contact: the far side may still refuse it, so its
  // manager takes no local connection until the far side is heard from (any packet) or
  // kAwaitPeerTicks have passed. Set before openTcpManager.
  void setAwaitingPeer(int awaiting) { awaitingPeer_ = awaiting; }
  int isAwaitingPeer() const { return awaitingPeer_; }
  void tickAwaitingPeer();
  // Server mode, a further stream of a contact: a null packet at the next tick tells the far
  // side at once that the stream was taken.
  void greetSoon() { idleTicks_ = kIdleTicks; }

  void openTcpManager();
  void closeTcpManager();
  // Puts a manager in place of the one openTcpManager would create.
  void setTcpManager(std::unique_ptr<QB_TCPMANAGER> manager);
  QB_TCPMANAGER* getTcpManager() const { return tcpManager_.get(); }

  // 1 when the stream carries FTP: its entry says FTP=1, or its application is the one the
  // settings name in FTPAPPLICATION.
  int isFtpStream() const;
  // FTPAPPLICATION names the stream's application: the control connection is on port 21.
  int isFtpApplicationStream() const;
  int isTcpWaiting() const;
  int isTcpConnected() const;
  int isPeerTcpConnected() const;

  void setSendReady() { sendReady_ = 1; }
  int getSendReady() const { return sendReady_; }
  void repSending(int bytes);
  void intervalTimer();

  // Packets of the endpoints written per tick, 1 to 64 (1 unless set before openTcpManager or
  // setTcpManager). Above 1 the stream does not wait for the tick while it has budget left: it
  // writes as soon as it is ready (sendAtOnce) and its endpoints wake it when they queue.
  void setPacketsPerTick(int packets);
  int getPacketsPerTick() const { return packetsPerTick_; }
  // Writes the next queued packet now if the stream is ready and the tick's budget allows;
  // nothing at a pace of 1. After an empty SENDING list and when an endpoint has queued.
  void sendAtOnce();
  int getWrittenThisTick() const { return writtenThisTick_; }
  void repRead(const char* text);

  // 1 when every endpoint of the stream has room in its receive queue for one more packet (or
  // there is no endpoint): a READ now cannot bring data that would have to be thrown away.
  int canReceive() const;
  // A RECEIVED report for this stream whose READ waits for room.
  int getReadPending() const { return readPending_; }
  void setReadPending(int pending) { readPending_ = pending; }
  // A READ sent and not answered yet: its packet still needs a queue entry. The mark goes with
  // the answer, with a RECEIVED list that no longer names the stream, or after kReadReplyTicks.
  int isReadInFlight() const { return readInFlight_; }
  void readSent() { readInFlight_ = 1, readInFlightTicks_ = 0; }
  void readAnswered() { readInFlight_ = 0; }
  void tickReadInFlight();

  // Silence: ticks in which nothing came from the far side while nothing of ours held it back
  // (no READ waiting for room or for its answer, room in our queues). A write that waits for
  // its confirmation is no sign: a far reader that pauses holds it back as long as it pauses.
  // Counted by intervalTimer.
  int getSilentTicks() const { return silentTicks_; }
  // Silent for another kSilenceCheckTicks: time to ask the messenger about the stream.
  int isSilenceCheckDue() const;
  // Silent for kUnansweredTicks: the far side stopped answering.
  int isUnanswered() const { return silentTicks_ >= kUnansweredTicks ? 1 : 0; }
  // After the stream was asked to end: the wait starts again.
  void restartAnswerWait() { silentTicks_ = 0; }

  int sendPacket(int length, unsigned char* packet);
  int sendNullPacket();
  int sendConnectReply(int port, int result, int errorNumber);
  int sendDataLinkConnectReply(int port, int result, int errorNumber);
  void disconnectStream();
  int writeText(const char* hex);

  std::uint32_t getSendSequence() const { return sendSequence_; }
  std::uint32_t getReceiveSequence() const { return receiveSequence_; }
  int getIdleTicks() const { return idleTicks_; }
  std::uint16_t getPeerMainState() const { return peerMainState_; }
  std::uint16_t getPeerMainFree() const { return peerMainFree_; }
  std::uint16_t getPeerLinkState() const { return peerLinkState_; }
  std::uint16_t getPeerLinkFree() const { return peerLinkFree_; }
  std::uint32_t getSentBytes() const { return sentBytes_; }
  std::uint32_t getReceivedBytes() const { return receivedBytes_; }
  void clearTransferCounts() { sentBytes_ = 0, receivedBytes_ = 0; }

 private:
  void applyPace();
  QB_SOCKETTCP* mainEndpoint() const;
  QB_SOCKETTCP* dataLinkEndpoint() const;
  int sendReply(std::uint16_t kind, int port, int result, int errorNumber);
  // Takes one packet of the endpoint's send queue and writes it; 1 when written.
  int sendQueued(QB_SOCKETTCP* endpoint);
  void handleReceived(int decoded);
  void peerHeard();
  void countAnswerWait();
  // Reads the header of the packet decoded into receivedPacket_: takes over the peer's
  // flow-control fields and counts the sequence number. 0 when the text held no packet.
  int takeHeader(int decoded, tunnel::PacketHeader* header);

  char nameTag_[16];
  int seen_ = 0;
  char host_[260] = {};
  int serverPort_ = 0;
  std::unique_ptr<char[]> commandText_;
  std::unique_ptr<unsigned char[]> receivedPacket_;
  std::unique_ptr<unsigned char[]> dequeueBuffer_;
  std::uint32_t sendSequence_ = 0;
  std::uint32_t receiveSequence_ = 0;
  int clientPort_ = 0;
  char user_[100] = {};
  int id_ = 0;
  char applicationName_[100] = {};
  int entry_ = 0;
  int sendReady_ = 1;
  std::uint16_t peerMainState_ = 0;
  std::uint16_t peerMainFree_ = 0;
  std::uint16_t peerLinkState_ = 0;
  std::uint16_t peerLinkFree_ = 0;
  int packetsPerTick_ = 1;
  int writtenThisTick_ = 0;
  bool sentSinceTick_ = false;
  // Before the manager: it outlives the endpoint threads that signal it.
  std::unique_ptr<platform::LoopWake> wake_;
  std::unique_ptr<QB_TCPMANAGER> tcpManager_;
  int idleTicks_ = 0;
  std::uint32_t sentBytes_ = 0;
  std::uint32_t receivedBytes_ = 0;
  int readPending_ = 0;
  int readInFlight_ = 0;
  int readInFlightTicks_ = 0;
  int awaitingPeer_ = 0;
  int awaitingTicks_ = 0;
  int silentTicks_ = 0;
  PacketHandler packetHandler_;
  SentObserver sentObserver_;
};
