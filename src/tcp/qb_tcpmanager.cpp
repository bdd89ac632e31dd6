#include "tcp/qb_tcpmanager.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "platform/trace.h"
#include "support/cpontrapropaty.h"
#include "support/qb_eventlog.h"

namespace {

// The manager never creates the log: it writes only where the engine has made one.
QB_EVENTLOG* eventLog() {
  return QB_EVENTLOG::exists() ? QB_EVENTLOG::getInstance() : nullptr;
}

}  // namespace

QB_TCPMANAGER::QB_TCPMANAGER(int servicePort) {
  std::memset(nameTag_, 0, sizeof nameTag_);
  // Copies 14 bytes, the 13 letters and the terminating zero, so nameTag_ must hold at least that
  // many.
  std::memcpy(nameTag_, "QB_TCPMANAGER", sizeof "QB_TCPMANAGER");
  servicePort_ = servicePort;
  initialize();
}

QB_TCPMANAGER::QB_TCPMANAGER() {
  std::memset(nameTag_, 0, sizeof nameTag_);
  std::memcpy(nameTag_, "QB_TCPMANAGER", sizeof "QB_TCPMANAGER");
  initialize();
}

QB_TCPMANAGER::~QB_TCPMANAGER() {
  delete mainSocket_;
  mainSocket_ = nullptr;
  delete dataLinkSocket_;
  dataLinkSocket_ = nullptr;
}

void QB_TCPMANAGER::initialize() {
  mainSocket_ = nullptr;
  dataLinkSocket_ = nullptr;
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  if (settings == nullptr) {
    platform::trace("TCPMANAGER: no settings, connecting out\n");
    listenMode_ = 1;
    return;
  }
  // Only client mode listens, as every other part reads the mode.
  listenMode_ = settings->getAppMode() == 1 ? 2 : 1;
}

void QB_TCPMANAGER::setPace(int packetsPerCycle, std::function<void()> sentWake) {
  packetsPerCycle_ = packetsPerCycle;
  sentWake_ = std::move(sentWake);
  // A running endpoint is passed over because its pace may change only while no worker runs. The
  // loop hands on the member, since the parameter has been moved from.
  for (QB_SOCKETTCP* endpoint : {mainSocket_, dataLinkSocket_})
    if (endpoint != nullptr && endpoint->isRunning() == 0)
      endpoint->setPace(packetsPerCycle_, sentWake_);
}

QB_SOCKETTCP* QB_TCPMANAGER::makeEndpoint() {
  auto* endpoint = new QB_SOCKETTCP();
  endpoint->setPace(packetsPerCycle_, sentWake_);
  return endpoint;
}

void QB_TCPMANAGER::openServer() {
  if (listenMode_ != 2) return;
  if (mainSocket_ == nullptr) mainSocket_ = makeEndpoint();
  QB_EVENTLOG* log = eventLog();
  bool created = false;
  if (!listener_) listener_ = QB_TCPLISTENER::acquire(servicePort_, listenerGroup_, &created);
  listenerFailed_ = 0;
  if (listener_ && mainSocket_->createServerShared(listener_->fd(), servicePort_) != 0) {
    mainSocket_->startThread();
    // A further stream of the port takes the listener the first one made.
    if (log != nullptr && created)
      log->writeLogFormat(QB_EVENTLOG::kEvent, "サーバソケット作成: ポート番号=%d ", servicePort_);
  } else {
    listenerFailed_ = 1;
    if (log != nullptr)
      log->writeLogFormat(QB_EVENTLOG::kEvent, "サーバソケット作成失敗: ポート番号=%d ",
                          servicePort_);
  }
}

void QB_TCPMANAGER::closeAll() {
  forgetWaitingConnect();
  if (mainSocket_ == nullptr) return;
  mainSocket_->stopThread();
  if (QB_EVENTLOG* log = eventLog()) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP切断: ポート番号=%d",
                        mainSocket_->getListenPort());
  }
  delete mainSocket_;
  mainSocket_ = nullptr;
  listener_.reset();
}

int QB_TCPMANAGER::hasWaitingConnection() const {
  return listener_ ? listener_->hasWaitingConnection() : 0;
}

int QB_TCPMANAGER::notifyTcpConnectRequest(int port, const char* host) {
  if (host == nullptr) host = "";
  platform::trace("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", port);
  if (mainSocket_ == nullptr) mainSocket_ = makeEndpoint();
  if (int held = awaitDrain(mainSocket_, 0, port)) return held;
  mainSocket_->createClient(port, host);
  QB_EVENTLOG* log = eventLog();
  if (std::strcmp(host, "localhost") == 0) {
    if (mainSocket_->connectServer() != 0) {
      mainSocket_->startThread();
      if (log != nullptr)
        log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP接続: %s ポート番号=%d", host, port);
      return 1;
    }
    if (log != nullptr)
      log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP接続失敗: %s ポート番号=%d", host, port);
    return 0;
  }
  mainSocket_->executeSocketOnConnect();
  if (log != nullptr)
    log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP接続(外部): %s ポート番号=%d", host, port);
  return kConnectStarted;
}

void QB_TCPMANAGER::notifyTcpConnectReply(int port, int code) {
  passReply(mainSocket_, port, code);
}

void QB_TCPMANAGER::notifyTcpDisconnect(int port) {
  // Nothing running is cut by a peer's repeats: no line for them (the model folds its own).
  const bool cut = port == servicePort_ && mainSocket_ != nullptr && mainSocket_->isRunning();
  if (port == servicePort_ && mainSocket_ != nullptr) mainSocket_->stopThread();
  if (!cut) {
    platform::trace("TCPMANAGER: disconnect of port %d, nothing running\n", port);
    return;
  }
  if (QB_EVENTLOG* log = eventLog()) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP切断: ポート番号=%d", port);
  }
}

int QB_TCPMANAGER::resolvesHost(const char* host) {
  if (host == nullptr || host[0] == '\0') return 0;
  in_addr address{};
  if (inet_aton(host, &address) != 0) return 1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  freeaddrinfo(found);
  return 1;
}

int QB_TCPMANAGER::openDataLinkServer(int port) {
  return port;
}

int QB_TCPMANAGER::notifyDataLinkConnectRequest(int port, const char* host) {
  return 0;
}

void QB_TCPMANAGER::notifyDataLinkConnectReply(int port, int code) {}

void QB_TCPMANAGER::notifyDataLinkDisconnect(int port) {}

bool QB_TCPMANAGER::isDraining(QB_SOCKETTCP* endpoint) {
  return endpoint != nullptr && endpoint->isRunning() != 0 &&
         endpoint->receiveQueue()->freeEntries() < QB_QUE::kEntries;
}

// The window thread serves every contact: it never sleeps for one stream's tail.
int QB_TCPMANAGER::awaitDrain(QB_SOCKETTCP* endpoint, int dataLink, int port) {
  if (waiting_.active) {
    if (waiting_.due && waiting_.dataLink == dataLink) {
      platform::trace("TCPMANAGER: waited %d ms for the earlier connection\n", waiting_.ticks * 20);
      waiting_ = WaitingConnect{};
      return 0;
    }
    // The stream reads nothing while a request waits; one more can only be a peer's own.
    platform::trace("TCPMANAGER: connect request port%d while another waits: dropped\n", port);
    return kConnectDropped;
  }
  if (!isDraining(endpoint)) return 0;
  platform::trace("TCPMANAGER: connect request port%d waits for the earlier connection\n", port);
  waiting_ = WaitingConnect{true, false, dataLink, port, 0};
  return kConnectWaits;
}

int QB_TCPMANAGER::tickWaitingConnect(int* answerPort, int* dataLink) {
  if (!waiting_.active || waiting_.due) return 0;
  ++waiting_.ticks;
  if (isDraining(waitingEndpoint()) && waiting_.ticks < kDrainWaitTicks) return 0;
  waiting_.due = true;
  *answerPort = waiting_.answerPort;
  *dataLink = waiting_.dataLink;
  return 1;
}

void QB_TCPMANAGER::passReply(QB_SOCKETTCP* endpoint, int port, int code) {
  platform::trace("TCPMANAGER:notifyTcpConnectReply() port:%d, repCode:%d\n", port, code);
  if (endpoint == nullptr) return;
  // Not an answer the endpoint knows: its state stays, and there is nothing to report.
  if (code != 1 && code != 2) return;
  // Only the answer to the request: a repeated one finds the connection's own data queued.
  const bool answering = endpoint->getReplyState() == 0;
  if (answering) endpoint->receiveQueue()->reset();
  if (code == 1) {
    endpoint->setReplyOk();
  } else {
    endpoint->setReplyNg();
  }
  // A repeated one is the peer's doing: the tunnel model writes its line, folded.
  if (!answering) return;
  if (QB_EVENTLOG* log = eventLog()) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP接続応答(%s): ポート番号=%d",
                        code == 1 ? "OK" : "NG", endpoint->getListenPort());
  }
}
