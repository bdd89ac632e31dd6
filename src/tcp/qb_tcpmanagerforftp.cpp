#include "tcp/qb_tcpmanagerforftp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/sockerr.h"
#include "platform/trace.h"
#include "support/qb_eventlog.h"

namespace {

QB_EVENTLOG* eventLog() {
  // Null while no event log exists, so callers test the result before they write.
  return QB_EVENTLOG::exists() ? QB_EVENTLOG::getInstance() : nullptr;
}

// "localhost" or an address of the loopback net: a connect there is answered at once.
bool isThisMachine(const char* host) {
  if (std::strcmp(host, "localhost") == 0) return true;
  in_addr address{};
  return inet_aton(host, &address) != 0 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

QB_TCPMANAGERFORFTP::QB_TCPMANAGERFORFTP(int servicePort)
    : QB_TCPMANAGER(), dataLinkBindAddress_(htonl(INADDR_LOOPBACK)) {
  std::memset(nameTag2_, 0, sizeof nameTag2_);
  // The name has 19 characters and fills the 20 bytes exactly with its terminating zero; a longer
  // name would write past the field.
  std::memcpy(nameTag2_, "QB_TCPMANAGERFORFTP", sizeof "QB_TCPMANAGERFORFTP");
  servicePort_ = servicePort;
  initialize();
}

QB_TCPMANAGERFORFTP::~QB_TCPMANAGERFORFTP() = default;

// Makes the endpoint at the first data link and keeps it, so both ways of starting a data link
// share the same object.
QB_SOCKETTCP* QB_TCPMANAGERFORFTP::dataLink() {
  if (dataLinkSocket_ == nullptr) {
    dataLinkSocket_ = makeEndpoint();
    dataLinkSocket_->setMainLink(0);
  }
  return dataLinkSocket_;
}

// Duplicates are kept: a port announced twice can be served twice. With 16 ports stored, a 17th
// pushes out the one at the front, which is the oldest.
void QB_TCPMANAGERFORFTP::addAnnouncedPort(int port) {
  if (announcedPorts_.size() >= kAnnouncedPorts) {
    platform::trace("TCPMANAMGER:announced data port%d forgotten\n", announcedPorts_.front());
    announcedPorts_.erase(announcedPorts_.begin());
  }
  announcedPorts_.push_back(port);
}

void QB_TCPMANAGERFORFTP::forgetAnnouncedPorts() {
  announcedPorts_.clear();
  controlText_.reset();
}

// Removes just the first match, so one announcement pays for one request.
bool QB_TCPMANAGERFORFTP::takeAnnouncedPort(int port) {
  auto found = std::find(announcedPorts_.begin(), announcedPorts_.end(), port);
  if (found == announcedPorts_.end()) return false;
  announcedPorts_.erase(found);
  return true;
}

bool QB_TCPMANAGERFORFTP::controlConnectionRunning() const {
  if (mainSocket_ == nullptr || mainSocket_->getConnectState() != QB_SOCKETTCP::kConnected)
    return false;
  // A listening endpoint carries its connection only once the peer has answered it.
  return mainSocket_->getSocketKind() != QB_SOCKETTCP::kKindServer ||
         mainSocket_->getReplyState() == 1;
}

// Written by the caller: a contact can ask thousands of times, and the lines are folded.
int QB_TCPMANAGERFORFTP::refuseDataLink(int port, const char* why) {
  platform::trace("TCPMANAMGER:data-link port%d refused: %s\n", port, why);
  lastRequestRefused_ = 1;
  platform::setLastSocketError(platform::WSAECONNREFUSED);
  return 0;
}

void QB_TCPMANAGERFORFTP::closeAll() {
  forgetAnnouncedPorts();
  forgetWaitingConnect();
  for (QB_SOCKETTCP** slot : {&mainSocket_, &dataLinkSocket_}) {
    if (*slot == nullptr) continue;
    (*slot)->stopThread();
    if (QB_EVENTLOG* log = eventLog()) {
      log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP切断: ポート番号=%d", (*slot)->getListenPort());
    }
    delete *slot;
    *slot = nullptr;
  }
}

int QB_TCPMANAGERFORFTP::notifyTcpConnectRequest(int port, const char* host) {
  if (host == nullptr) host = "";
  platform::trace("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", port);
  platform::trace("port%d client sequence start\n", servicePort_);
  if (mainSocket_ == nullptr) {
    platform::trace("port%d_client create start\n", servicePort_);
    mainSocket_ = makeEndpoint();
  }
  if (int held = awaitDrain(mainSocket_, 0, port)) return held;
  forgetAnnouncedPorts();  // a new control connection
  mainSocket_->createClient(port, host);
  QB_EVENTLOG* log = eventLog();
  // Another machine may take its time or never answer: the window thread serves every contact
  // meanwhile, and the worker answers the peer.
  if (!isThisMachine(host)) {
    mainSocket_->executeSocketOnConnect();
    if (log != nullptr)
      log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP接続(外部): %s ポート番号=%d", host,
                          servicePort_);
    return kConnectStarted;
  }
  if (mainSocket_->connectServer() != 0) {
    mainSocket_->startThread();
    if (log != nullptr) {
      log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP接続: %s ポート番号=%d", host, servicePort_);
    }
    return 1;
  }
  if (log != nullptr) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP接続失敗: %s ポート番号=%d", host, servicePort_);
  }
  return 0;
}

void QB_TCPMANAGERFORFTP::notifyTcpConnectReply(int port, int code) {
  QB_TCPMANAGER::notifyTcpConnectReply(port, code);
}

void QB_TCPMANAGERFORFTP::notifyTcpDisconnect(int port) {
  forgetAnnouncedPorts();
  if (mainSocket_ == nullptr) return;
  const bool cut = mainSocket_->isRunning();
  mainSocket_->stopThread();
  if (!cut) return;
  if (QB_EVENTLOG* log = eventLog()) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP切断: ポート番号=%d", port);
  }
}

int QB_TCPMANAGERFORFTP::openDataLinkServer(int port) {
  QB_SOCKETTCP* link = dataLink();
  // A data link still running is stopped here before the endpoint is prepared again.
  if (link->createServerAnyPort(port, dataLinkBindAddress_) == 0) return -1;
  link->startThread();
  if (QB_EVENTLOG* log = eventLog()) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "サーバソケット作成: ポート番号=%d ",
                        link->getListenPort());
  }
  // The port the system chose, not the one asked for; the rewritten FTP text announces it.
  return link->getListenPort();
}

int QB_TCPMANAGERFORFTP::notifyDataLinkConnectRequest(int port, const char* host) {
  if (host == nullptr) host = "";
  platform::trace("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", port);
  lastRequestRefused_ = 0;
  // Checked before the endpoint is touched: a refused request leaves a running link alone. A
  // request that waited for the link's tail was checked when it came.
  if (!isWaitedConnectDue(1)) {
    if (!controlConnectionRunning()) return refuseDataLink(port, "no control connection");
    if (!takeAnnouncedPort(port)) return refuseDataLink(port, "not announced by this side");
  }
  QB_SOCKETTCP* link = dataLink();
  if (int held = awaitDrain(link, 1, port)) return held;
  link->createClient(port, host);
  QB_EVENTLOG* log = eventLog();
  if (link->connectServer() != 0) {
    link->startThread();
    if (log != nullptr) {
      log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP接続(datalink): %s ポート番号=%d", host, port);
    }
    return 1;
  }
  if (log != nullptr) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP接続失敗: %s ポート番号=%d", host, port);
  }
  return 0;
}

void QB_TCPMANAGERFORFTP::notifyDataLinkConnectReply(int port, int code) {
  passReply(dataLinkSocket_, port, code);
}

void QB_TCPMANAGERFORFTP::notifyDataLinkDisconnect(int port) {
  if (dataLinkSocket_ == nullptr) return;
  const bool cut = dataLinkSocket_->isRunning();
  dataLinkSocket_->stopThread();
  if (!cut) return;
  if (QB_EVENTLOG* log = eventLog()) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "TCP切断: ポート番号=%d", port);
  }
}
