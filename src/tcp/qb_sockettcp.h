#pragma once
// One TCP endpoint of the tunnel with its worker thread and its two packet queues: a listening
// endpoint (client mode) or an outgoing one (server mode); with the main link mark cleared, an
// FTP data link.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "support/qb_que.h"
#include "wire/packet.h"

class QB_SOCKETTCP {
 public:
  static constexpr int kKindNone = 0;
  static constexpr int kKindClient = 1;
  static constexpr int kKindServer = 2;
  static constexpr int kIdle = 0;
  static constexpr int kAccepting = 1;
  static constexpr int kConnected = 2;
  static constexpr int kReadSize = 10240;
  static constexpr int kBufferSize = 33024;
  // A connect made on the window thread gives up after this long so the window never freezes.
  static constexpr int kWindowConnectTimeoutMs = 5000;
  static constexpr int kWorkerConnectTimeoutMs = 21000;

  QB_SOCKETTCP();
  ~QB_SOCKETTCP();
  QB_SOCKETTCP(const QB_SOCKETTCP&) = delete;
  QB_SOCKETTCP& operator=(const QB_SOCKETTCP&) = delete;

  // Window thread: sockets. Each returns 1 on success, 0 on failure. A thread still running on
  // this endpoint is stopped first.
  int createServer(int port);         // listens on 127.0.0.1:port
  int createServerAnyPort(int port);  // listens on a system-chosen port; port stays the packets'
  int createServerAnyPort(int port, std::uint32_t bindAddress);  // network byte order
  // Accepts from a listener that other endpoints share (a descriptor of its own; ending it
  // leaves the listener to the others).
  int createServerShared(int listenFd, int port);
  int createClient(int port, const char* host);
  int connectServer();

  // Window thread: worker threads.
  void startThread();
  void executeSocketOnConnect();
  void stopThread();

  int getPort() const { return port_; }
  int getListenPort() const { return listenPort_; }
  int getConnectState() const { return connectState_.load(); }
  int getReplyState() const { return replyState_.load(); }
  void clearReply() { replyState_ = 0; }
  // The worker waiting for the answer wakes at once.
  void setReplyOk() {
    replyState_ = 1;
    wakeSockets();
  }
  void setReplyNg() {
    replyState_ = 2;
    wakeSockets();
  }
  void setMainLink(int mainLink) { mainLink_ = mainLink; }
  int getMainLink() const { return mainLink_; }
  int isRunning() const { return runningFlag_.load(); }
  // 1 while a connection of this endpoint can still take the peer's packets: an outgoing
  // endpoint whose thread runs, a listening one with an accepted connection that has its reply.
  int hasLiveConnection() const;
  int getSocketKind() const { return socketKind_; }

  // Window thread, while no worker runs: up to packetsPerCycle TCP reads and as many packets
  // written to TCP per relay cycle. Above 1 the worker also acts at once instead of at the next
  // cycle: on data from the local program (calling sentWake, from the worker, after each packet
  // it queues for the tunnel) and on a packet put in with enqueueReceived.
  void setPace(int packetsPerCycle, std::function<void()> sentWake);
  int getPace() const { return packetsPerCycle_; }
  // Relay cycles begun since construction (any thread): which cycle a packet moved in.
  int getRelayCycles() const { return relayCycles_.load(); }
  // Window thread: the peer's packet into receiveQueue; 1 stored, 0 refused (queue full).
  int enqueueReceived(const unsigned char* packet, unsigned size);
  // Window thread, after taking a packet out of sendQueue: a worker above pace 1 that waits for
  // room reads again at once, as soon as kRoomWakeEntries are free.
  void sendQueueTaken();
  static constexpr int kRoomWakeEntries = 8;
  // Window thread, on each of the stream's ticks: at pace 1 the relay cycles begin shortly
  // before the tick, so that what a cycle reads goes with that tick.
  void noteTick();

  QB_QUE* receiveQueue() { return &receiveQueue_; }
  QB_QUE* sendQueue() { return &sendQueue_; }

  // IPv4 address (network byte order) of the interface towards the internet, or 0.
  static std::uint32_t getLocalAddress();

 private:
  enum class Outcome { kReadFailure, kWriteFailure, kPeerDisconnect, kStop };
  enum class Step { kIdle, kDone, kFull, kEnd };

  void threadMain(bool onConnect);
  void executeServer();
  void executeClient();
  void executeClientOnConnect();
  // Relays an outgoing connection until it ends, then ends the thread with endFormat (port).
  void relayOutgoing(const char* endFormat);
  Outcome relay(bool serverBody);
  Outcome relayPaced(bool serverBody);
  // One TCP read into one packet for the tunnel: kDone, kIdle (nothing to read), kFull (no room;
  // nothing read) or kEnd (read failure).
  Step readStep(bool serverBody, bool traceFull);
  // One packet of the peer handled: kDone, kIdle (none waiting) or kEnd with *outcome set.
  Step receiveStep(bool serverBody, Outcome* outcome);
  // Paced relay: waits until the deadline, a wake, or (when wantRead) data from the program or,
  // with the send queue full, room in it.
  void awaitWork(std::chrono::steady_clock::time_point deadline, bool wantRead);
  // How much later than next a pace-1 cycle should begin to come just before the tick.
  std::chrono::nanoseconds tickShift(std::chrono::steady_clock::time_point next) const;
  void notifySent() {
    if (sentWake_) sentWake_();
  }
  // The start handshake: runningFlag set, or the thread ended.
  void markRunning();
  void signalThreadState();
  int acceptClient();
  int connectWithin(int timeoutMs);
  int sendData(bool serverBody);
  bool awaitWritable(int fd, bool serverBody, bool* readable);
  bool readWhileWriting(int fd, bool serverBody);
  int receiveData();
  void queueDisconnect();
  void dropUnsent();
  void closeUnasked();
  void queueConnectReply(int port, int result, int errorNumber);
  void launch(bool onConnect, const char* failText, const char* createdText);

  int openListener(int port, std::uint32_t bindAddress, bool anyPort);
  void retireThread();
  void prepareForUse();
  void closeDataSocket();
  void closeListenSocket();
  void wakeSockets();
  void pause(int ms);
  // Returns at deadline, on a stop, or once *watch is no longer 0 (watch may be null).
  void waitUntil(std::chrono::steady_clock::time_point deadline, const std::atomic<int>* watch);
  std::chrono::steady_clock::time_point endCycle(std::chrono::steady_clock::time_point begun);
  void fillPacket(int wanted);
  bool waitReadable(int fd, short events, int timeoutMs, bool* woken);

  char nameTag_[13];
  unsigned char recvBuffer_[kBufferSize];
  int receiveLength_ = 0;
  int deferredErrno_ = 0;  // a read error met while filling a packet, reported by the next read
  bool fillShortReads_ = true;
  unsigned char packetBuffer_[kBufferSize];
  // What the local program sends while a write to it waits.
  unsigned char sideBuffer_[tunnel::kMaxPacket];
  int sendLength_ = 0;
  std::atomic<int> listenSocket_{-1};
  bool listenShared_ = false;  // window thread
  std::atomic<int> dataSocket_{-1};
  sockaddr_in bindAddress_{};
  sockaddr_in peerAddress_{};
  sockaddr_in targetAddress_{};
  bool targetValid_ = false;
  int mainLink_ = 1;
  int socketKind_ = kKindNone;
  int port_ = 0;
  int listenPort_ = 0;
  std::thread thread_;
  std::atomic<int> stopFlag_{0};
  std::atomic<int> replyState_{0};
  std::atomic<int> runningFlag_{0};
  std::atomic<int> connectState_{0};
  std::atomic<int> threadExited_{1};  // the worker's last step; a stop waits on it, then joins
  std::mutex startMutex_;
  std::condition_variable startSeen_;        // runningFlag_ or threadExited_ changed
  std::atomic<int> roomWanted_{0};           // the worker waits for room in sendQueue
  std::atomic<std::int64_t> lastTickNs_{0};  // the stream's last tick, steady clock
  // Every wait of the worker also watches this pipe, so that a stop wakes it at once.
  int wakePipe_[2] = {-1, -1};
  int packetsPerCycle_ = 1;
  std::function<void()> sentWake_;
  std::atomic<int> relayCycles_{0};
  QB_QUE receiveQueue_;
  QB_QUE sendQueue_;
};
