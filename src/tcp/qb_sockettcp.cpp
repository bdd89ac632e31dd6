#include "tcp/qb_sockettcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/sockerr.h"
#include "platform/trace.h"
#include "support/qb_eventlog.h"
#include "wire/packet.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRelayPauseMs = 20;
// Where a pace-1 cycle begins before the stream's tick: room for a topped-up read (kFillWait)
// and for the tick's own jitter.
constexpr auto kTickLead = std::chrono::milliseconds(5);
constexpr auto kTickLeadSlack = std::chrono::microseconds(2500);
// A short read waits this long for the rest of the packet: on loopback the sender often
// refills a moment after the read opened the window.
constexpr auto kFillWait = std::chrono::milliseconds(2);
constexpr int kReplyPollMs = 50;
constexpr int kStartPolls = 200;
constexpr int kStartPollMs = 5;
constexpr int kJoinLimitMs = 2000;
// A write the local program does not take waits in slices this long, so that room in the
// send queue (for what the program sends meanwhile) is seen soon.
constexpr int kSendWaitSliceMs = 20;
constexpr auto kSendWaitReport = std::chrono::seconds(10);
constexpr int kOnConnectDelayMs = 10;
constexpr int kWaitSliceMs = 100;
// Any routable address will do: connecting a datagram socket only picks the route.
constexpr const char* kRouteProbeAddress = "100.0.0.1";

// The Windows Sockets number of errno, kept as the thread's last socket error.
int socketError() {
  int wsa = platform::wsaErrorFromErrno(errno);
  platform::setLastSocketError(wsa);
  return wsa;
}

void setNonBlocking(int fd, bool on) {
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void closeOnce(std::atomic<int>& slot) {
  int fd = slot.exchange(-1);
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

int elapsedMs(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

static_assert(QB_SOCKETTCP::kReadSize <= static_cast<int>(tunnel::kMaxPayload),
              "one read must fit one packet");

}  // namespace

QB_SOCKETTCP::QB_SOCKETTCP() {
  std::memset(nameTag_, 0, sizeof nameTag_);
  std::memcpy(nameTag_, "QB_SOCKETTCP", sizeof "QB_SOCKETTCP");
  std::memset(recvBuffer_, 0, sizeof recvBuffer_);
  std::memset(packetBuffer_, 0, sizeof packetBuffer_);
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe a stop is still seen, only up to one wait slice later.
    platform::trace("wake pipe Error: %d\n", socketError());
    wakePipe_[0] = wakePipe_[1] = -1;
  }
}

QB_SOCKETTCP::~QB_SOCKETTCP() {
  if (runningFlag_.load() == 1) stopThread();
  retireThread();
  closeListenSocket();
  closeDataSocket();
  for (int& fd : wakePipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// ---- sockets ----

int QB_SOCKETTCP::createServer(int port) {
  return openListener(port, htonl(INADDR_LOOPBACK), false);
}

int QB_SOCKETTCP::createServerAnyPort(int port) {
  return openListener(port, htonl(INADDR_LOOPBACK), true);
}

int QB_SOCKETTCP::createServerAnyPort(int port, std::uint32_t bindAddress) {
  return openListener(port, bindAddress, true);
}

int QB_SOCKETTCP::openListener(int port, std::uint32_t bindAddress, bool anyPort) {
  prepareForUse();
  closeListenSocket();
  closeDataSocket();
  port_ = port;
  listenPort_ = anyPort ? 0 : port;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platform::trace("socket Error: %d\n", socketError());
    return 0;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bindAddress_ = sockaddr_in{};
  bindAddress_.sin_family = AF_INET;
  bindAddress_.sin_port = htons(static_cast<std::uint16_t>(anyPort ? 0 : port));
  bindAddress_.sin_addr.s_addr = bindAddress;
  if (bind(fd, reinterpret_cast<sockaddr*>(&bindAddress_), sizeof bindAddress_) != 0) {
    platform::trace("bind Error: %d\n", socketError());
    close(fd);
    return 0;
  }
  // Local programs that come while one connection runs wait in the system's queue for their
  // turn; a data link serves a single connection.
  if (listen(fd, anyPort ? 1 : SOMAXCONN) != 0) {
    platform::trace("listen Error: %d\n", socketError());
    close(fd);
    return 0;
  }
  // Accept waits in poll, so the socket itself never blocks.
  setNonBlocking(fd, true);
  listenSocket_ = fd;
  if (anyPort) {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length) != 0) {
      platform::trace("getsockname failed.:%d\n", socketError());
    } else {
      listenPort_ = ntohs(sin.sin_port);
    }
    platform::trace("** sin.sin_port=%d\n", listenPort_);
  }
  platform::trace("サーバソケットを作成しました. port:%d\n", port);
  socketKind_ = kKindServer;
  connectState_ = kIdle;
  if (anyPort) {
    receiveQueue_.reset();
    sendQueue_.reset();
  }
  return 1;
}

int QB_SOCKETTCP::createServerShared(int listenFd, int port) {
  prepareForUse();
  closeListenSocket();
  closeDataSocket();
  port_ = port;
  listenPort_ = port;
  int fd = fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    platform::trace("dup Error: %d\n", socketError());
    return 0;
  }
  listenShared_ = true;
  listenSocket_ = fd;
  socketKind_ = kKindServer;
  connectState_ = kIdle;
  return 1;
}

int QB_SOCKETTCP::createClient(int port, const char* host) {
  prepareForUse();
  // A data link that listened last time connects out now: its old listener must go.
  closeListenSocket();
  closeDataSocket();
  port_ = port;
  listenPort_ = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platform::trace("socket Error: %d\n", socketError());
  } else {
    dataSocket_ = fd;
  }
  targetAddress_ = sockaddr_in{};
  targetAddress_.sin_family = AF_INET;
  targetAddress_.sin_port = htons(static_cast<std::uint16_t>(port));
  targetValid_ = false;
  in_addr address{};
  if (host != nullptr && inet_aton(host, &address) != 0) {
    targetAddress_.sin_addr = address;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
      platform::setLastSocketError(platform::WSAHOST_NOT_FOUND);
      return 1;
    }
    targetAddress_.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  targetValid_ = true;
  platform::trace("クライアントソケットを作成しました. port:%d\n", port);
  socketKind_ = kKindClient;
  connectState_ = kIdle;
  receiveQueue_.reset();
  sendQueue_.reset();
  return 1;
}

int QB_SOCKETTCP::connectServer() {
  return connectWithin(kWindowConnectTimeoutMs);
}

int QB_SOCKETTCP::connectWithin(int timeoutMs) {
  int fd = dataSocket_.load();
  int error = 0;
  if (fd < 0) {
    error = platform::WSAENOTSOCK;
  } else if (!targetValid_) {
    error = platform::WSAEADDRNOTAVAIL;
  } else {
    setNonBlocking(fd, true);
    if (connect(fd, reinterpret_cast<sockaddr*>(&targetAddress_), sizeof targetAddress_) != 0) {
      if (errno == EINPROGRESS || errno == EINTR) {
        bool woken = false;
        if (waitReadable(fd, POLLOUT, timeoutMs, &woken)) {
          int soError = 0;
          socklen_t length = sizeof soError;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
          error = platform::wsaErrorFromErrno(soError);
        } else {
          error = woken ? platform::WSAEINTR : platform::wsaErrorFromErrno(errno);
        }
      } else {
        error = platform::wsaErrorFromErrno(errno);
      }
    }
    if (error == 0) setNonBlocking(fd, false);
  }
  if (error != 0) {
    platform::setLastSocketError(error);
    platform::trace("connect Error : %d\n", error);
    closeDataSocket();
    return 0;
  }
  platform::trace("connctしました. port:%d\n", port_);
  connectState_ = kConnected;
  return 1;
}

int QB_SOCKETTCP::hasLiveConnection() const {
  if (runningFlag_.load() == 0) return 0;
  if (socketKind_ == kKindClient) return 1;
  if (socketKind_ != kKindServer) return 0;
  // Before the reply, what the peer sends belongs to the connection before.
  return connectState_.load() == kConnected && replyState_.load() != 0 ? 1 : 0;
}

std::uint32_t QB_SOCKETTCP::getLocalAddress() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = 0;
  inet_aton(kRouteProbeAddress, &to.sin_addr);
  std::uint32_t result = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      result = local.sin_addr.s_addr;
    }
  }
  close(fd);
  return result;
}

// ---- threads ----

void QB_SOCKETTCP::startThread() {
  launch(false, "スレッド作成失敗\n", "スレッドを作成しました\n");
}

void QB_SOCKETTCP::executeSocketOnConnect() {
  platform::trace("executeSocketOnConnect() start\n");
  launch(true, "Forwardスレッド作成失敗\n", "Forward スレッドを作成しました\n");
}

void QB_SOCKETTCP::launch(bool onConnect, const char* failText, const char* createdText) {
  prepareForUse();
  threadExited_ = 0;
  try {
    thread_ = std::thread(&QB_SOCKETTCP::threadMain, this, onConnect);
  } catch (const std::system_error&) {
    threadExited_ = 1;
    platform::trace("%s", failText);
    return;
  }
  platform::trace("%s", createdText);
  // The thread says when it runs, so the caller (the window thread) goes on at once.
  std::unique_lock<std::mutex> lock(startMutex_);
  startSeen_.wait_for(lock, std::chrono::milliseconds(kStartPolls * kStartPollMs),
                      [this] { return runningFlag_.load() == 1 || threadExited_.load() == 1; });
}

void QB_SOCKETTCP::stopThread() {
  stopFlag_ = 1;
  wakeSockets();
  platform::trace("スレッド終了を指示\n");
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      platform::trace("スレッド自身からの終了指示は待ちません port=%d\n", port_);
      return;
    }
    {
      std::unique_lock<std::mutex> lock(startMutex_);
      startSeen_.wait_for(lock, std::chrono::milliseconds(kJoinLimitMs),
                          [this] { return threadExited_.load() == 1; });
    }
    if (threadExited_.load() == 0) {
      platform::trace("スレッドが%dms以内に終了しません. 終了まで待ちます port=%d\n", kJoinLimitMs,
                      port_);
    }
    thread_.join();
  }
  // Only now: the thread may have been using these numbers until it ended.
  closeListenSocket();
  closeDataSocket();
  connectState_ = kIdle;
  platform::trace("スレッド終了を検知しました\n");
}

void QB_SOCKETTCP::retireThread() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;
  if (threadExited_.load() == 0) {
    stopThread();
    return;
  }
  thread_.join();
}

void QB_SOCKETTCP::prepareForUse() {
  retireThread();
  stopFlag_ = 0;
  if (wakePipe_[0] < 0) return;
  char drain[64];
  while (read(wakePipe_[0], drain, sizeof drain) > 0) {
  }
}

void QB_SOCKETTCP::threadMain(bool onConnect) {
  platform::trace("スレッド開始 port=%d\n", port_);
  if (!onConnect) {
    if (socketKind_ == kKindServer) {
      executeServer();
    } else if (socketKind_ == kKindClient) {
      executeClient();
    } else {
      platform::trace("スレッド起動失敗：サーバ・クライアント種別が設定されていません\n");
    }
    platform::trace("スレッド終了 port=%d\n", port_);
  } else {
    if (socketKind_ == kKindClient) {
      executeClientOnConnect();
    } else {
      platform::trace("スレッド起動失敗：サーバ・クライアント合致しません\n");
    }
    platform::trace("Forward スレッド終了 port=%d\n", port_);
  }
  threadExited_ = 1;
  signalThreadState();
}

void QB_SOCKETTCP::markRunning() {
  runningFlag_ = 1;
  signalThreadState();
}

void QB_SOCKETTCP::signalThreadState() {
  std::lock_guard<std::mutex> lock(startMutex_);
  startSeen_.notify_all();
}

void QB_SOCKETTCP::executeServer() {
  platform::trace("executeServer Start:port:%d\n", port_);
  markRunning();
  const std::uint16_t controlKind = mainLink_ == 1 ? tunnel::kMainControl : tunnel::kLinkControl;
  while (stopFlag_.load() == 0) {
    if (acceptClient() == 0) {
      closeDataSocket();
    } else {
      platform::trace("Thread:accept exec　OK:port:%d\n", port_);
      clearReply();
      std::size_t size = tunnel::buildControl(packetBuffer_, controlKind, tunnel::kConnectRequest,
                                              static_cast<std::uint16_t>(port_));
      if (sendQueue_.enqueue(packetBuffer_, static_cast<unsigned>(size)) == 0) {
        closeUnasked();
        continue;
      }
      notifySent();
      platform::trace("Thread:PEERにconnect-RequestをQueしました\n");
      receiveQueue_.reset();
      bool refused = false;
      while (stopFlag_.load() == 0) {
        int reply = replyState_.load();
        if (reply == 1) {
          platform::trace("Thread:CONNECT_OK detect:port:%d\n", port_);
          break;
        }
        if (reply == 2) {
          platform::trace("Thread:CONNECT_NG detect:port:%d\n", port_);
          closeDataSocket();
          refused = true;
          break;
        }
        platform::trace("WaitConnectPeer");
        waitUntil(Clock::now() + std::chrono::milliseconds(kReplyPollMs), &replyState_);
      }
      if (refused) continue;
      if (stopFlag_.load() != 0) closeDataSocket();
    }
    setNonBlocking(dataSocket_.load(), true);
    platform::trace("thread:Server port=%d start tcp rcv-send\n", port_);
    if (stopFlag_.load() != 0) break;
    Outcome outcome = relay(true);
    if (outcome == Outcome::kStop) break;
    if (outcome == Outcome::kReadFailure) {
      platform::trace("Thread:Recv Fatal Error exit thread port=%d\n", port_);
    } else if (outcome == Outcome::kWriteFailure) {
      platform::trace("Thread:Send Error! port=%d, len=%d\n", port_, sendLength_);
    }
    if (mainLink_ != 1) break;
    connectState_ = kIdle;
    if (outcome != Outcome::kPeerDisconnect) {
      queueDisconnect();
    } else {
      dropUnsent();
    }
    closeDataSocket();
    if (outcome == Outcome::kReadFailure) {
      platform::trace("PORT(%d):PEERから切断されました.\n", port_);
    }
  }
  queueDisconnect();
  closeDataSocket();
  runningFlag_ = 0;
  platform::trace("Server Thread end:port:%d\n", port_);
  connectState_ = kIdle;
}

void QB_SOCKETTCP::executeClient() {
  markRunning();
  setNonBlocking(dataSocket_.load(), true);
  relayOutgoing("Client Thread:end :port:%d\n");
}

void QB_SOCKETTCP::executeClientOnConnect() {
  markRunning();
  pause(kOnConnectDelayMs);
  if (connectWithin(kWorkerConnectTimeoutMs) == 0) {
    platform::trace("executeClientOnConnect() connectNG port=%d\n", port_);
    queueConnectReply(port_, tunnel::kResultNg, platform::lastSocketError());
    closeDataSocket();
    runningFlag_ = 0;
    connectState_ = kIdle;
    return;
  }
  platform::trace("executeClientOnConnect() connectOK port=%d\n", port_);
  queueConnectReply(port_, tunnel::kResultOk, 0);
  setNonBlocking(dataSocket_.load(), true);
  relayOutgoing("PortForward Client Thread:end :port:%d\n");
}

void QB_SOCKETTCP::relayOutgoing(const char* endFormat) {
  if (stopFlag_.load() == 0) {
    Outcome outcome = relay(false);
    if (outcome == Outcome::kReadFailure) {
      platform::trace("Thread:Recv Fatal Error exit thread port=%d\n", port_);
    } else if (outcome == Outcome::kWriteFailure) {
      platform::trace("Thread:Send Fatal Error exit thread port=%d\n", port_);
    }
  }
  platform::trace(endFormat, port_);
  queueDisconnect();
  closeDataSocket();
  connectState_ = kIdle;
  runningFlag_ = 0;
}

QB_SOCKETTCP::Outcome QB_SOCKETTCP::relay(bool serverBody) {
  deferredErrno_ = 0;
  if (packetsPerCycle_ > 1) return relayPaced(serverBody);
  Clock::time_point cycleBegun = Clock::now();
  for (;;) {
    ++relayCycles_;
    if (readStep(serverBody, serverBody) == Step::kEnd) return Outcome::kReadFailure;
    Outcome outcome = Outcome::kStop;
    if (receiveStep(serverBody, &outcome) == Step::kEnd) return outcome;
    cycleBegun = endCycle(cycleBegun);
    if (stopFlag_.load() != 0) return Outcome::kStop;
  }
}

// Up to packetsPerCycle_ reads and writes in each cycle of the same grid; between them the worker
// waits for work instead of for the cycle's end, so a packet that finds it idle goes at once.
QB_SOCKETTCP::Outcome QB_SOCKETTCP::relayPaced(bool serverBody) {
  Clock::time_point cycleBegun = Clock::now();
  for (;;) {
    ++relayCycles_;
    const Clock::time_point cycleEnd = cycleBegun + std::chrono::milliseconds(kRelayPauseMs);
    int reads = 0;
    int writes = 0;
    bool fullTraced = false;
    while (Clock::now() < cycleEnd) {
      Step read = Step::kIdle;
      if (reads < packetsPerCycle_) {
        read = readStep(serverBody, serverBody && !fullTraced);
        if (read == Step::kEnd) return Outcome::kReadFailure;
        if (read == Step::kFull) fullTraced = true;
        if (read == Step::kDone) ++reads;
      }
      Step written = Step::kIdle;
      if (writes < packetsPerCycle_) {
        Outcome outcome = Outcome::kStop;
        written = receiveStep(serverBody, &outcome);
        if (written == Step::kEnd) return outcome;
        if (written == Step::kDone) ++writes;
      }
      if (stopFlag_.load() != 0) return Outcome::kStop;
      if (read == Step::kDone || written == Step::kDone) continue;
      // The budget spent or nothing to do: wait for what may still come in this cycle.
      awaitWork(cycleEnd, reads < packetsPerCycle_);
      if (stopFlag_.load() != 0) return Outcome::kStop;
    }
    Clock::time_point now = Clock::now();
    cycleBegun = now >= cycleEnd + std::chrono::milliseconds(kRelayPauseMs) ? now : cycleEnd;
  }
}

QB_SOCKETTCP::Step QB_SOCKETTCP::readStep(bool serverBody, bool traceFull) {
  const std::uint16_t dataKind = mainLink_ == 1 ? tunnel::kMainData : tunnel::kLinkData;
  const int free = sendQueue_.freeEntries();
  if (free == 0) {
    if (traceFull) platform::trace("PORT%d A2ASEND QUE FULL\n", port_);
    return Step::kFull;
  }
  // Above pace 1 a packet that would go at once is not held back to be topped up; one that
  // waits behind others may as well fill.
  fillShortReads_ = packetsPerCycle_ == 1 || free < QB_QUE::kEntries;
  receiveLength_ = kReadSize;
  if (receiveData() == 0) return Step::kEnd;
  if (receiveLength_ <= 0) return Step::kIdle;
  if (serverBody) platform::trace("Thread:TCP-Recieve port=%d,len=%d\n", port_, receiveLength_);
  std::size_t size = tunnel::buildData(packetBuffer_, dataKind, static_cast<std::uint16_t>(port_),
                                       recvBuffer_, static_cast<std::size_t>(receiveLength_));
  sendQueue_.enqueue(packetBuffer_, static_cast<unsigned>(size));
  notifySent();
  return Step::kDone;
}

QB_SOCKETTCP::Step QB_SOCKETTCP::receiveStep(bool serverBody, Outcome* outcome) {
  constexpr std::size_t kMaxQueuedPayload = QB_QUE::kEntrySize - tunnel::kHeaderLength;
  if (receiveQueue_.dequeue(recvBuffer_) == 0) return Step::kIdle;
  tunnel::PacketHeader header = tunnel::readHeader(recvBuffer_, QB_QUE::kEntrySize);
  if (header.kind == tunnel::kMainData || header.kind == tunnel::kLinkData) {
    if (header.payloadLength > kMaxQueuedPayload) {
      // A length past the queue entry would write bytes nobody sent.
      platform::trace("Thread:A2A-Recieve payload too long, dropped: port=%d,len=%d\n", port_,
                      header.payloadLength);
      return Step::kDone;
    }
    if (serverBody) platform::trace("Thread:A2A-Recieve len=%d\n", header.payloadLength);
    sendLength_ = header.payloadLength;
    std::memcpy(packetBuffer_, recvBuffer_ + tunnel::kHeaderLength,
                static_cast<std::size_t>(sendLength_));
    if (sendData(serverBody) == 0) {
      *outcome = stopFlag_.load() != 0 ? Outcome::kStop : Outcome::kWriteFailure;
      return Step::kEnd;
    }
    platform::trace("Thread:Send complete! port=%d,len=%d\n", port_, sendLength_);
    return Step::kDone;
  }
  if ((header.kind == tunnel::kMainControl || header.kind == tunnel::kLinkControl) &&
      header.code == tunnel::kDisconnect) {
    *outcome = Outcome::kPeerDisconnect;
    return Step::kEnd;
  }
  return Step::kDone;
}

void QB_SOCKETTCP::awaitWork(Clock::time_point deadline, bool wantRead) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  if (left.count() <= 0) return;
  bool watchSocket = false;
  if (wantRead) {
    // A full send queue: the stream wakes us when its takes have left kRoomWakeEntries free
    // (sendQueueTaken). Asked before the queue is looked at again, so that a packet taken in
    // between is not missed.
    roomWanted_ = 1;
    watchSocket = sendQueue_.hasRoom() != 0;
    if (watchSocket) roomWanted_ = 0;
  }
  timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                   static_cast<long>(left.count() % 1000000000)};
  pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {dataSocket_.load(), POLLIN, 0}};
  const nfds_t count = watchSocket ? 2 : 1;
  if (wakePipe_[0] < 0) fds[0].fd = -1;  // poll skips it; the deadline still ends the wait
  int ready = ppoll(fds, count, &timeout, nullptr);
  roomWanted_ = 0;
  if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    char drain[64];
    while (read(wakePipe_[0], drain, sizeof drain) > 0) {
    }
  }
}

void QB_SOCKETTCP::sendQueueTaken() {
  if (roomWanted_.load() == 0) return;
  // Woken for every packet taken, the worker would sleep and wake once per packet; a few free
  // entries are refilled in one go, long before the stream has taken the rest.
  if (sendQueue_.freeEntries() < kRoomWakeEntries) return;
  if (roomWanted_.exchange(0) != 0) wakeSockets();
}

void QB_SOCKETTCP::noteTick() {
  lastTickNs_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// At pace 1 a cycle that begins a little before the stream's tick hands its read to that tick
// and not to the next one; the steady grid moves (later only) until it does.
std::chrono::nanoseconds QB_SOCKETTCP::tickShift(Clock::time_point next) const {
  const std::int64_t tick = lastTickNs_.load();
  if (tick == 0) return std::chrono::nanoseconds(0);
  const std::int64_t period =
      std::chrono::nanoseconds(std::chrono::milliseconds(kRelayPauseMs)).count();
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
  const std::int64_t before = ((tick - at) % period + period) % period;  // next cycle to a tick
  const std::int64_t lead = std::chrono::nanoseconds(kTickLead).count();
  const std::int64_t slack = std::chrono::nanoseconds(kTickLeadSlack).count();
  if (before >= lead - slack && before <= lead + slack) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(((before - lead) % period + period) % period);
}

// Cycles start on a steady 20 ms grid; one that overran starts the next at once and the grid
// moves, so that late cycles never come in a burst.
Clock::time_point QB_SOCKETTCP::endCycle(Clock::time_point begun) {
  Clock::time_point next = begun + std::chrono::milliseconds(kRelayPauseMs);
  next += tickShift(next);
  Clock::time_point now = Clock::now();
  if (now >= next) return now;
  waitUntil(next, nullptr);
  return next;
}

int QB_SOCKETTCP::acceptClient() {
  connectState_ = kAccepting;
  const int listenFd = listenSocket_.load();
  for (;;) {
    bool woken = false;
    if (listenFd < 0) {
      errno = EBADF;
    } else if (waitReadable(listenFd, POLLIN, -1, &woken)) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (fd >= 0) {
        closeDataSocket();
        dataSocket_ = fd;
        peerAddress_ = from;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        platform::trace("accepted connection from %s, port=%d\n", text, ntohs(from.sin_port));
        connectState_ = kConnected;
        return 1;
      }
      // The client gave up between poll and accept: wait for the next one.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    } else if (woken) {
      errno = EINTR;
    }
    platform::trace("accept Error: %d\n", socketError());
    connectState_ = kIdle;
    return 0;
  }
}

// A local program that stops reading is waited for as long as its connection lives: the
// tunnel holds the far side back meanwhile. Only a stop or a socket error ends the wait.
int QB_SOCKETTCP::sendData(bool serverBody) {
  if (sendLength_ <= 0) return 1;
  const int fd = dataSocket_.load();
  int sent = 0;
  bool readable = true;  // the local program may still send while we wait for it to read
  Clock::time_point waitBegun{};
  Clock::time_point nextReport{};
  while (sent < sendLength_) {
    ssize_t n =
        send(fd, packetBuffer_ + sent, static_cast<std::size_t>(sendLength_ - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      Clock::time_point now = Clock::now();
      if (waitBegun == Clock::time_point{}) {
        waitBegun = now;
        nextReport = now + kSendWaitReport;
      } else if (now >= nextReport) {
        platform::trace(
            "Thread:send waits for the local program: %d s, %d of %d bytes port=%d\n",
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(now - waitBegun).count()),
            sent, sendLength_, port_);
        nextReport += kSendWaitReport;
      }
      if (!awaitWritable(fd, serverBody, &readable)) return 0;
      continue;
    }
    platform::trace("Thread:send Error : %d\n", n < 0 ? socketError() : 0);
    return 0;
  }
  return 1;
}

// Waits one slice for room to write. Meanwhile whatever the local program sends still goes to
// the peer, as long as the send queue has room: a program that writes before it reads (an
// echo, a large request against a large answer) would otherwise wait for us while we wait for
// it. False only on a stop.
bool QB_SOCKETTCP::awaitWritable(int fd, bool serverBody, bool* readable) {
  if (stopFlag_.load() != 0) return false;
  const bool reading = *readable && sendQueue_.hasRoom() != 0;
  pollfd fds[2] = {{fd, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0},
                   {wakePipe_[0], POLLIN, 0}};
  int ready = poll(fds, wakePipe_[0] >= 0 ? 2 : 1, kSendWaitSliceMs);
  if (stopFlag_.load() != 0) return false;
  if (ready <= 0) return true;
  if ((fds[1].revents & POLLIN) != 0) {
    char drain[64];
    while (read(wakePipe_[0], drain, sizeof drain) > 0) {
    }
  }
  if (reading && (fds[0].revents & POLLIN) != 0) *readable = readWhileWriting(fd, serverBody);
  return true;
}

// One read from the local program into a packet of its own (the pending write holds the other
// buffers). False once the program has ended its side or failed: the next relay cycle reads
// that again and ends the connection, after this write.
bool QB_SOCKETTCP::readWhileWriting(int fd, bool serverBody) {
  const std::uint16_t dataKind = mainLink_ == 1 ? tunnel::kMainData : tunnel::kLinkData;
  ssize_t n = recv(fd, sideBuffer_ + tunnel::kHeaderLength, kReadSize, 0);
  if (n > 0) {
    if (serverBody) {
      platform::trace("Thread:TCP-Recieve port=%d,len=%d\n", port_, static_cast<int>(n));
    }
    tunnel::PacketHeader header;
    header.headerLength = static_cast<std::uint16_t>(tunnel::kHeaderLength);
    header.payloadLength = static_cast<std::uint16_t>(n);
    header.fixedWord1 = 2;
    header.fixedWord2 = 1;
    header.port = static_cast<std::uint16_t>(port_);
    header.kind = dataKind;
    tunnel::writeHeader(sideBuffer_, header);
    sendQueue_.enqueue(sideBuffer_, static_cast<unsigned>(tunnel::kHeaderLength + n));
    notifySent();
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n < 0) deferredErrno_ = errno;
  return false;
}

int QB_SOCKETTCP::receiveData() {
  const int wanted = receiveLength_;
  ssize_t n = -1;
  if (deferredErrno_ != 0) {
    errno = deferredErrno_;
    deferredErrno_ = 0;
  } else {
    n = recv(dataSocket_.load(), recvBuffer_, static_cast<std::size_t>(wanted), 0);
  }
  if (n >= 1) {
    receiveLength_ = static_cast<int>(n);
    if (receiveLength_ < wanted && fillShortReads_) fillPacket(wanted);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    receiveLength_ = -1;
    return 1;
  }
  int error = n < 0 ? socketError() : 0;
  platform::trace("Thread:recv Error : 0x%x,n=%d\n", static_cast<unsigned>(error),
                  static_cast<int>(n));
  receiveLength_ = 0;
  return 0;
}

// Tops the packet up from the socket for a short while. A close or an error ends the wait and
// is left for the next read, so the bytes read so far still go out first.
void QB_SOCKETTCP::fillPacket(int wanted) {
  const int fd = dataSocket_.load();
  const Clock::time_point end = Clock::now() + kFillWait;
  while (receiveLength_ < wanted && stopFlag_.load() == 0) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                     static_cast<long>(left.count() % 1000000000)};
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int ready = ppoll(fds, wakePipe_[0] >= 0 ? 2 : 1, &timeout, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if ((fds[1].revents & POLLIN) != 0) {
      char drain[64];
      while (read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = recv(fd, recvBuffer_ + receiveLength_,
                     static_cast<std::size_t>(wanted - receiveLength_), 0);
    if (n > 0) {
      receiveLength_ += static_cast<int>(n);
    } else if (n == 0) {
      return;  // the next recv sees the close again
    } else if (errno != EAGAIN && errno != EINTR) {
      deferredErrno_ = errno;
      return;
    }
  }
}

void QB_SOCKETTCP::queueDisconnect() {
  // A full queue must not swallow the end of a connection: wait until the tunnel takes a packet.
  while (sendQueue_.hasRoom() == 0 && stopFlag_.load() == 0) pause(kRelayPauseMs);
  const std::uint16_t kind = mainLink_ == 1 ? tunnel::kMainControl : tunnel::kLinkControl;
  std::size_t size = tunnel::buildControl(packetBuffer_, kind, tunnel::kDisconnect,
                                          static_cast<std::uint16_t>(port_));
  sendQueue_.enqueue(packetBuffer_, static_cast<unsigned>(size));
  notifySent();
}

// The peer never hears of this connection, so no answer will come: the local program is told
// at once by the close instead of waiting for ever.
void QB_SOCKETTCP::closeUnasked() {
  platform::trace("Thread:PEERへのconnect-RequestをQueできないので接続を閉じます port=%d\n", port_);
  if (QB_EVENTLOG::exists()) {
    QB_EVENTLOG::getInstance()->writeLogFormat(
        QB_EVENTLOG::kEvent, "TCP接続要求を送れないので切断: ポート番号=%d", port_);
  }
  closeDataSocket();
  connectState_ = kIdle;
}

// The peer has ended the connection, so what it has not been sent yet has nowhere to go; left
// queued, it would hold up the next connection's request behind it.
void QB_SOCKETTCP::dropUnsent() {
  int waiting = QB_QUE::kEntries - sendQueue_.freeEntries();
  if (waiting == 0) return;
  sendQueue_.reset();
  platform::trace("Thread:PEERが切断したので未送信の%d件を破棄しました port=%d\n", waiting, port_);
}

void QB_SOCKETTCP::queueConnectReply(int port, int result, int errorNumber) {
  std::size_t size = tunnel::buildConnectReply(packetBuffer_, tunnel::kMainControl,
                                               static_cast<std::uint16_t>(port),
                                               static_cast<std::uint16_t>(result), errorNumber);
  sendQueue_.enqueue(packetBuffer_, static_cast<unsigned>(size));
  notifySent();
}

void QB_SOCKETTCP::setPace(int packetsPerCycle, std::function<void()> sentWake) {
  packetsPerCycle_ = packetsPerCycle < 1 ? 1 : packetsPerCycle;
  sentWake_ = packetsPerCycle_ > 1 ? std::move(sentWake) : nullptr;
}

int QB_SOCKETTCP::enqueueReceived(const unsigned char* packet, unsigned size) {
  int stored = receiveQueue_.enqueue(packet, size);
  if (stored == 1 && packetsPerCycle_ > 1) wakeSockets();
  return stored;
}

// ---- descriptors and waits ----

void QB_SOCKETTCP::closeDataSocket() {
  closeOnce(dataSocket_);
}

void QB_SOCKETTCP::closeListenSocket() {
  if (!listenShared_) {
    closeOnce(listenSocket_);
    return;
  }
  // A shutdown would end the listener for every endpoint that shares it.
  listenShared_ = false;
  int fd = listenSocket_.exchange(-1);
  if (fd >= 0) close(fd);
}

void QB_SOCKETTCP::wakeSockets() {
  if (wakePipe_[1] < 0) return;
  const char byte = 1;
  // A full pipe already wakes every wait.
  [[maybe_unused]] ssize_t n = write(wakePipe_[1], &byte, 1);
}

bool QB_SOCKETTCP::waitReadable(int fd, short events, int timeoutMs, bool* woken) {
  Clock::time_point start = Clock::now();
  for (;;) {
    if (stopFlag_.load() != 0) {
      *woken = true;
      return false;
    }
    int slice = kWaitSliceMs;
    if (timeoutMs >= 0) {
      int left = timeoutMs - elapsedMs(start);
      if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      slice = std::min(slice, left);
    }
    pollfd fds[2] = {{fd, events, 0}, {wakePipe_[0], POLLIN, 0}};
    int ready = poll(fds, wakePipe_[0] >= 0 ? 2 : 1, slice);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (stopFlag_.load() != 0) {
      *woken = true;
      return false;
    }
    if (fds[0].revents != 0) return true;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      // A wake meant for an earlier stop: drop it.
      char drain[64];
      while (read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
  }
}

void QB_SOCKETTCP::pause(int ms) {
  waitUntil(Clock::now() + std::chrono::milliseconds(ms), nullptr);
}

void QB_SOCKETTCP::waitUntil(Clock::time_point deadline, const std::atomic<int>* watch) {
  for (;;) {
    if (stopFlag_.load() != 0) return;
    if (watch != nullptr && watch->load() != 0) return;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    if (wakePipe_[0] < 0) {
      // Without the pipe a watched change is seen a slice later.
      std::this_thread::sleep_for(watch == nullptr ? left
                                                   : std::min<std::chrono::nanoseconds>(
                                                         left, std::chrono::milliseconds(5)));
      continue;
    }
    timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                     static_cast<long>(left.count() % 1000000000)};
    pollfd wake = {wakePipe_[0], POLLIN, 0};
    int ready = ppoll(&wake, 1, &timeout, nullptr);
    if (ready > 0 && stopFlag_.load() == 0) {
      char drain[64];
      while (read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
  }
}
