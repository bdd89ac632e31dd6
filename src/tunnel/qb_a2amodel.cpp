#include "tunnel/qb_a2amodel.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/loop.h"
#include "platform/messages.h"
#include "platform/sockerr.h"
#include "platform/trace.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "support/cpontrapropaty.h"
#include "support/qb_eventlog.h"
#include "support/qb_que.h"
#include "tcp/qb_sockettcp.h"
#include "tcp/qb_tcpmanager.h"
#include "tcp/qb_tcpmanagerforftp.h"
#include "tunnel/ftprewrite.h"
#include "wire/hextext.h"
#include "wire/packet.h"

namespace {

// Still null while the constructor runs, since it is assigned only when the constructor has
// returned.
QB_A2AMODEL* gInstance = nullptr;
constexpr std::size_t kWordSize = 256;

QB_EVENTLOG* eventLog() {
  return QB_EVENTLOG::getInstance();
}

// An event-log line of the system's own, in the catalogue's language, for the refusal folds.
std::string textOf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string textOf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, platform::translate(format), args);
  va_end(args);
  return text;
}

void writeFolded(const std::string& line) {
  eventLog()->writeLog(QB_EVENTLOG::kEvent, line.c_str());
}

}  // namespace

QB_A2AMODEL* QB_A2AMODEL::getInstance() {
  if (gInstance == nullptr) gInstance = new QB_A2AMODEL();
  return gInstance;
}

void QB_A2AMODEL::releaseInstance() {
  // The pointer is cleared after the delete, so the destructor still runs with gInstance set; it
  // stops the timers itself.
  delete gInstance;
  gInstance = nullptr;
}

// Lets a caller ask for the model without creating it, which getInstance would do.
bool QB_A2AMODEL::exists() {
  return gInstance != nullptr;
}

QB_A2AMODEL::QB_A2AMODEL() {
  std::memset(nameTag_, 0, sizeof nameTag_);
  std::memcpy(nameTag_, "QB_A2AMODEL", sizeof "QB_A2AMODEL");
  QB_SKYPECOM::getInstance()->addUser(this);
  for (int i = 0; i < kApplications; ++i) {
    applications_[i].addListener(this);
    // Both callbacks hold this model's address, so they must not be called once it is destroyed.
    applications_[i].setPacketHandler(
        [this](QB_SKYPESTREAM& stream, unsigned char* packet, int size, int capacity) {
          receivePacket(stream, packet, size, capacity);
        });
    applications_[i].setSentObserver([this](QB_SKYPESTREAM& stream, const unsigned char* packet,
                                            int size) { packetSent(stream, packet, size); });
  }
  // Without an event loop, packets and notifications are still handled, but no timer empties the
  // queues of ended connections or reports rates.
  if (!platform::hasLoop()) {
    platform::trace("QB_A2AMODEL::QB_A2AMODEL() no event loop: timers not started\n");
    return;
  }
  // The callback looks the model up through gInstance instead of capturing it, so a tick with no
  // model does nothing.
  tickTimer_ = platform::loop().startTimer(kTickMs, [] {
    if (gInstance != nullptr) gInstance->timerTick();
  });
  rateTimer_ = platform::loop().startTimer(kRateMs, [] {
    if (gInstance != nullptr) gInstance->reportTransferRate();
  });
}

QB_A2AMODEL::~QB_A2AMODEL() {
  // Counts still open are written while there is a log to write them to.
  if (QB_EVENTLOG::exists()) refusals_.flush(writeFolded);
  // The link may outlive the model; it must not call a model that is gone.
  if (QB_SKYPECOM::exists()) QB_SKYPECOM::getInstance()->forgetUser(this);
  if (platform::hasLoop()) {
    if (tickTimer_ != 0) platform::loop().stopTimer(tickTimer_);
    if (rateTimer_ != 0) platform::loop().stopTimer(rateTimer_);
  }
  listeners_.clear();
}

// The pointer is stored without a check for duplicates: a listener added twice is called twice.
// The model does not delete listeners, so they must stay valid while it can notify them.
void QB_A2AMODEL::addListener(QB_A2AMODELLISTENER* listener) {
  listeners_.push_back(listener);
}

void QB_A2AMODEL::setApplicationName(int index, const char* name) {
  if (index < 0 || index >= kApplications) return;
  applications_[index].setApplicationName(name, index);
}

void QB_A2AMODEL::notifyConnectStatsuChange(int status) {
  platform::trace("QB_A2AMODEL::notifyConnectStatsuChange(%d)\n", status);
  connectStatus_ = status;
  // Runs at each notification with status 1, also when the status was 1 before; other values are
  // just stored.
  if (status == 1) createA2AApplication();
}

void QB_A2AMODEL::createA2AApplication() {
  platform::trace("QB_A2AMODEL::createA2AApplication()\n");
  for (auto& application : applications_) application.createApplication();
}

// Understands three beginnings besides DELETE: CREATE, ALTER APPLICATION with a name, and
// APPLICATION with a name. For "APPLICATION demo STREAMS x", first is APPLICATION, second is demo,
// and what follows the name goes to the application called demo.
void QB_A2AMODEL::notifyA2Adata(const char* text) {
  char first[kWordSize] = {};
  char second[kWordSize] = {};
  char third[kWordSize] = {};
  const char* rest = nextToken(text, first, sizeof first, 0);
  if (std::strcmp(first, "CREATE") == 0) {
    // The reply is offered to the applications in order, with the whole text, until one answers 1
    // and so claims it.
    for (auto& application : applications_)
      if (application.replyCreateApplication(text) == 1) break;
    return;
  }
  // Nothing to do for a deletion; returning here keeps it from being traced as an unsupported
  // format.
  if (std::strcmp(first, "DELETE") == 0) return;
  if (rest != nullptr) rest = nextToken(rest, second, sizeof second, 0);
  bool alter = std::strcmp(first, "ALTER") == 0 && std::strcmp(second, "APPLICATION") == 0;
  bool report = std::strcmp(first, "APPLICATION") == 0;
  if (!alter && !report) {
    platform::trace("QB_A2AMODEL::notifyA2Adata():未サポート書式：%s\n", text);
    return;
  }
  const char* name = second;
  // In ALTER APPLICATION the name is the third word, one later than in a plain APPLICATION report.
  if (alter) {
    if (rest != nullptr) rest = nextToken(rest, third, sizeof third, 0);
    name = third;
  }
  // When the text ends with the name the application gets an empty string, not null.
  const char* after = rest != nullptr ? rest : "";
  for (auto& application : applications_) {
    // An unnamed application is skipped, otherwise a message with an empty name would match it.
    // Names are compared over their first 100 characters at most.
    if (application.getName()[0] == '\0' || std::strncmp(application.getName(), name, 100) != 0)
      continue;
    if (alter)
      application.replyAlterApplication(after);
    else
      application.application(after);
    return;
  }
}

// Opens a stream to the selected contact for each application that has a name, is not switched off
// in the settings and has no stream to that contact yet. Calling it again therefore adds just what
// is lacking.
void QB_A2AMODEL::connectSelectedUser() {
  const QB_CONTACT* selected = QB_SKYPEMODEL::getInstance()->getSelectedUser();
  if (selected == nullptr) return;
  // The name is copied, so the loop does not go back to the contact object while it connects. The
  // last byte is forced to zero: a name that filled its whole field would lose its last character.
  char user[sizeof selected->name];
  std::memcpy(user, selected->name, sizeof user);
  user[sizeof user - 1] = '\0';
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  for (int i = 0; i < kApplications; ++i) {
    QB_SKYPEAPPLICATION& application = applications_[i];
    if (application.getName()[0] == '\0') continue;
    // Without a settings object no application counts as switched off.
    if (settings != nullptr && settings->isEntryEnabled(i) == 0) continue;
    if (!application.hasStreamTo(user)) application.connect(user);
  }
}

void QB_A2AMODEL::disconnectAll() {
  for (auto& application : applications_) application.disconnectAllStreams();
}

void QB_A2AMODEL::resetAll() {
  for (auto& application : applications_) application.resetStreams();
}

int QB_A2AMODEL::isTcpWaiting(int index) {
  // An index out of range is answered with 0 here and in the two queries below, so callers need
  // not check it.
  if (index < 0 || index >= kApplications) return 0;
  return applications_[index].isTcpWaiting();
}

int QB_A2AMODEL::isTcpConnected(int index) {
  if (index < 0 || index >= kApplications) return 0;
  return applications_[index].isTcpConnected();
}

int QB_A2AMODEL::isPeerTcpConnected(int index) {
  if (index < 0 || index >= kApplications) return 0;
  return applications_[index].isPeerTcpConnected();
}

int QB_A2AMODEL::hasAnyStream() {
  for (auto& application : applications_)
    if (application.slotCount() > 0) return 1;
  return 0;
}

void QB_A2AMODEL::notifyStreamChange() {
  // Counts by index because a listener may add another during the call: the vector could then move
  // its storage, which would invalidate iterators. A listener added that way is called in the same
  // round.
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr) listeners_[i]->notifyStreamChange();
}

void QB_A2AMODEL::notifyTransferRate(int index, double sentBytes, double receivedBytes) {
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr)
      listeners_[i]->notifyTransferRate(index, sentBytes, receivedBytes);
}

void QB_A2AMODEL::timerTick() {
  refusals_.tick(writeFolded);
  emptyEndedQueues();
  serveWaitingConnects();
  for (auto& application : applications_) application.timerTick();
}

void QB_A2AMODEL::serveWaitingConnects() {
  for (auto& application : applications_) {
    for (int slot = 0; slot < application.slotCount(); ++slot) {
      QB_SKYPESTREAM* stream = application.streamAt(slot);
      QB_TCPMANAGER* manager = stream != nullptr ? stream->getTcpManager() : nullptr;
      int port = 0;
      int dataLink = 0;
      if (manager == nullptr || manager->tickWaitingConnect(&port, &dataLink) == 0) continue;
      connectRequest(*stream, *manager, port, dataLink != 0);
    }
  }
}

// A queue whose connection has ended has no writer left. Packets in it would take room from the
// next connection, and a full queue keeps the application from reading.
void QB_A2AMODEL::emptyEndedQueues() {
  for (auto& application : applications_) {
    for (int slot = 0; slot < application.slotCount(); ++slot) {
      QB_SKYPESTREAM* stream = application.streamAt(slot);
      QB_TCPMANAGER* manager = stream != nullptr ? stream->getTcpManager() : nullptr;
      if (manager == nullptr) continue;
      for (QB_SOCKETTCP* endpoint : {manager->getMainSocket(), manager->getDataLinkSocket()}) {
        // A queue with a live connection is left alone, because its packets are still to be
        // written.
        if (endpoint == nullptr || endpoint->hasLiveConnection() != 0) continue;
        // The number of packets held is the capacity less the free entries: 3 entries short of
        // kEntries means 3 packets.
        int waiting = QB_QUE::kEntries - endpoint->receiveQueue()->freeEntries();
        // An empty queue is skipped, otherwise each tick would write a trace line for each idle
        // endpoint.
        if (waiting == 0) continue;
        endpoint->receiveQueue()->reset();
        platform::trace(
            "QB_A2AMODEL: ended connection: receive queue emptied port=%d, %d packets\n",
            endpoint->getPort(), waiting);
      }
    }
  }
}

void QB_A2AMODEL::reportTransferRate() {
  for (auto& application : applications_) application.reportTransferRate();
}

void QB_A2AMODEL::receivePacket(QB_SKYPESTREAM& stream, unsigned char* packet, int size,
                                int capacity) {
  QB_TCPMANAGER* manager = stream.getTcpManager();
  if (manager == nullptr) {
    platform::trace("QB_A2AMODEL::receivePacket() no TCP manager: packet dropped\n");
    return;
  }
  tunnel::PacketHeader header = tunnel::readHeader(packet, static_cast<std::size_t>(size));
  int port = header.port;
  switch (header.kind) {
    case tunnel::kNull:
      platform::trace("receive NULL packet !\n");
      return;
    case tunnel::kMainControl:
      if (header.code == tunnel::kConnectRequest) {
        platform::trace("A2A RECIEV CONNECT-REQUEST:port:%d\n", port);
        if (manager->getListenMode() == kListenMode) {
          refuseConnectRequest(stream, port);
        } else {
          connectRequest(stream, *manager, port, false);
        }
      } else if (header.code == tunnel::kConnectReply) {
        platform::trace("A2A RECIEV CONNECT-REPLY:port:%d\n", port);
        if (manager->getListenMode() == kListenMode) {
          connectReply(stream, *manager, port, header.result, false);
        } else {
          ignoreConnectReply(stream, port);
        }
      } else if (header.code == tunnel::kDisconnect) {
        // FTPAPPLICATION's streams are on port 21 at both ends; an entry's FTP=1 streams have
        // each side's own ports, so the far side's port says nothing there.
        if (stream.isFtpApplicationStream() && port != stream.getClientPort()) return;
        disconnectRequest(stream, *manager, packet, size, port, false);
      }
      return;
    case tunnel::kLinkControl:
      if (header.code == tunnel::kConnectRequest) {
        connectRequest(stream, *manager, port, true);
      } else if (header.code == tunnel::kConnectReply) {
        platform::trace("A2A RECIEV CONNECT-REPLY:port:%d\n", port);
        connectReply(stream, *manager, port, header.result, true);
      } else if (header.code == tunnel::kDisconnect) {
        disconnectRequest(stream, *manager, packet, size, port, true);
      }
      return;
    case tunnel::kMainData:
      mainData(stream, *manager, packet, size, capacity);
      return;
    case tunnel::kLinkData:
      dataLinkData(stream, *manager, packet, size, port);
      return;
    default:
      return;
  }
}

void QB_A2AMODEL::connectRequest(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager, int port,
                                 bool dataLink) {
  int result = dataLink ? manager.notifyDataLinkConnectRequest(port, stream.getHost())
                        : manager.notifyTcpConnectRequest(stream.getServerPort(), stream.getHost());
  if (result == QB_TCPMANAGER::kConnectDropped) return;
  // Served on a later tick, once the earlier connection has written its tail.
  if (result == QB_TCPMANAGER::kConnectWaits) {
    manager.setWaitingAnswerPort(port);
    return;
  }
  int linePort = dataLink ? port : stream.getServerPort();
  // An answer now would claim a connection that may still fail: the far side acts on the
  // first answer it gets. The endpoint's worker sends the true one.
  if (!dataLink && result == QB_TCPMANAGER::kConnectStarted) return;
  auto* ftp = dataLink ? dynamic_cast<QB_TCPMANAGERFORFTP*>(&manager) : nullptr;
  if (result == 0 && ftp != nullptr && ftp->lastRequestRefused() == 1) {
    refuseDataLinkRequest(stream, port);
    return;
  }
  if (result == 1) {
    int written = dataLink ? stream.sendDataLinkConnectReply(port, tunnel::kResultOk, 0)
                           : stream.sendConnectReply(port, tunnel::kResultOk, 0);
    if (written != 1) return;
    eventLog()->writeLogFormat(QB_EVENTLOG::kEvent,
                               dataLink ? N_("%s:TCP接続要求(d-link): %s Port=%d 接続")
                                        : N_("%s:TCP接続要求: %s Port=%d 接続"),
                               stream.getUser(), stream.getHost(), linePort);
    return;
  }
  int error = platform::lastSocketError();
  int written = dataLink ? stream.sendDataLinkConnectReply(port, tunnel::kResultNg, error)
                         : stream.sendConnectReply(port, tunnel::kResultNg, error);
  if (written != 1) return;
  eventLog()->writeLogFormat(QB_EVENTLOG::kEvent,
                             dataLink ? N_("%s:TCP接続要求(d-link): %s Port=%d 接続に失敗")
                                      : N_("%s:TCP接続要求: %s Port=%d 接続に失敗"),
                             stream.getUser(), stream.getHost(), linePort);
}

// Only a port this side announced, once: the NG goes out at once, the lines fold.
void QB_A2AMODEL::refuseDataLinkRequest(QB_SKYPESTREAM& stream, int port) {
  if (stream.sendDataLinkConnectReply(port, tunnel::kResultNg, platform::lastSocketError()) != 1)
    return;
  writeRefusal(stream, kLinkRefused,
               {textOf("TCP接続拒否(datalink): %s ポート番号=%d", stream.getHost(), port),
                textOf("%s:TCP接続要求(d-link): %s Port=%d 接続に失敗", stream.getUser(),
                       stream.getHost(), port)},
               textOf("%s:TCP接続拒否(datalink): %s ポート番号=%d", stream.getUser(),
                      stream.getHost(), port));
}

void QB_A2AMODEL::writeRefusal(QB_SKYPESTREAM& stream, RefusalKind kind,
                               std::initializer_list<std::string> lines,
                               const std::string& summary) {
  if (refusals_.count(stream.getUser(), kind, summary) == 0) return;
  for (const std::string& line : lines) eventLog()->writeLog(QB_EVENTLOG::kEvent, line.c_str());
}

// A listening side asks for connections and makes none on the peer's word: its listener (and
// the local programs that trust it) must stay as they are.
void QB_A2AMODEL::refuseConnectRequest(QB_SKYPESTREAM& stream, int port) {
  platform::trace("QB_A2AMODEL: connect request to a listening side refused port=%d\n", port);
  if (stream.sendConnectReply(port, tunnel::kResultNg, platform::WSAECONNREFUSED) != 1) return;
  std::string line = textOf("%s:TCP接続要求を拒否(待ち受け側): Port=%d", stream.getUser(), port);
  writeRefusal(stream, kRequestRefused, {line}, line);
}

void QB_A2AMODEL::ignoreConnectReply(QB_SKYPESTREAM& stream, int port) {
  platform::trace("QB_A2AMODEL: connect reply to a side that connects out ignored port=%d\n", port);
  std::string line =
      textOf("%s:TCP接続応答を無視(要求していない): Port=%d", stream.getUser(), port);
  writeRefusal(stream, kReplyIgnored, {line}, line);
}

void QB_A2AMODEL::connectReply(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager, int port, int result,
                               bool dataLink) {
  QB_SOCKETTCP* endpoint = dataLink ? manager.getDataLinkSocket() : manager.getMainSocket();
  const bool repeated = endpoint != nullptr && endpoint->getReplyState() != 0;
  if (dataLink)
    manager.notifyDataLinkConnectReply(port, result);
  else
    manager.notifyTcpConnectReply(port, result);
  if (!repeated || (result != tunnel::kResultOk && result != tunnel::kResultNg)) return;
  std::string line = textOf("TCP接続応答(%s): ポート番号=%d",
                            result == tunnel::kResultOk ? "OK" : "NG", endpoint->getListenPort());
  writeRefusal(stream, kReplyRepeated, {line}, line);
}

void QB_A2AMODEL::disconnectRequest(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager,
                                    unsigned char* packet, int size, int port, bool dataLink) {
  if (!dataLink) platform::trace("A2A RECIEV DISCONNECT-REQUEST:port:%d\n", port);
  QB_SOCKETTCP* endpoint = dataLink ? manager.getDataLinkSocket() : manager.getMainSocket();
  // Packets name the connection by port only. The peer answers a connect request before it
  // sends any disconnect of that connection, so one that comes while a listening endpoint
  // still awaits its reply is left over from the connection before: it must not end this one.
  if (!dataLink && endpoint != nullptr && endpoint->getSocketKind() == QB_SOCKETTCP::kKindServer &&
      endpoint->getReplyState() == 0) {
    platform::trace("PEERからのDISCONNECTは接続応答の前なので破棄しました\n");
    return;
  }
  bool queued = false;
  if (endpoint != nullptr && endpoint->receiveQueue()->hasRoom())
    queued = endpoint->enqueueReceived(packet, static_cast<unsigned>(size)) == 1;
  if (queued) {
    if (!dataLink) platform::trace("PEERからのDISCONNECTをQUEしました\n");
  } else {
    if (dataLink)
      manager.notifyDataLinkDisconnect(port);
    else
      manager.notifyTcpDisconnect(port);
    if (!dataLink) {
      if (endpoint != nullptr)
        platform::trace("PEERからのDISCONNECTをTCPMANAGERに通知しました\n");
      else
        platform::trace(
            "PEERからのDISCONNECTをオブジェクト設定がないのでTCPMANAGERに通知しました\n");
    }
  }
  std::string line = textOf(dataLink ? N_("%s:TCP切断要求(d-link): %s Port=%d 切断")
                                     : N_("%s:TCP切断要求: %s Port=%d 切断"),
                            stream.getUser(), stream.getHost(), port);
  // One per connection, unless the contact repeats them faster than they close it: folded.
  writeRefusal(stream, kDisconnectRequest, {line}, line);
}

void QB_A2AMODEL::packetSent(QB_SKYPESTREAM& stream, const unsigned char* packet, int size) {
  auto* ftp = dynamic_cast<QB_TCPMANAGERFORFTP*>(stream.getTcpManager());
  if (ftp == nullptr || size < static_cast<int>(tunnel::kHeaderLength)) return;
  tunnel::PacketHeader header = tunnel::readHeader(packet, static_cast<std::size_t>(size));
  if (header.kind == tunnel::kMainControl) {
    // A local control connection begins or ends: what was announced on it is over.
    if (header.code == tunnel::kConnectRequest || header.code == tunnel::kDisconnect)
      ftp->forgetAnnouncedPorts();
    return;
  }
  if (header.kind != tunnel::kMainData) return;
  tunnel::noteFtpToPeer(*ftp, packet + tunnel::kHeaderLength,
                        static_cast<std::size_t>(size) - tunnel::kHeaderLength);
}

void QB_A2AMODEL::mainData(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager, unsigned char* packet,
                           int size, int capacity) {
  QB_SOCKETTCP* main = manager.getMainSocket();
  if (main == nullptr) {
    platform::trace("QB_A2AMODEL: main data without a main endpoint dropped port=%d\n",
                    tunnel::readU16(packet, tunnel::offset::port));
    return;
  }
  // Nobody would write it: queued, it would only take room that the next connection needs.
  if (main->hasLiveConnection() == 0) {
    platform::trace("QB_A2AMODEL: main data for an ended connection dropped port=%d\n",
                    tunnel::readU16(packet, tunnel::offset::port));
    return;
  }
  // The stream's manager says whether it carries FTP: only the FTP manager makes data links.
  if (auto* ftp = dynamic_cast<QB_TCPMANAGERFORFTP*>(&manager)) {
    ftpMainData(stream, *ftp, main, packet, size, capacity);
    return;
  }
  // A full queue refuses and traces; the application does not read while it is full.
  main->enqueueReceived(packet, static_cast<unsigned>(size));
}

void QB_A2AMODEL::ftpMainData(QB_SKYPESTREAM& stream, QB_TCPMANAGERFORFTP& ftp, QB_SOCKETTCP* main,
                              unsigned char* packet, int size, int capacity) {
  tunnel::FtpRewriteContext context;
  context.user = stream.getUser();
  context.host = stream.getHost();
  context.refused = [&](const char* what) {
    std::string line = textOf("%sとのFTP接続:%s を拒否", stream.getUser(), what);
    writeRefusal(stream, kFtpTextRefused, {line}, line);
  };
  const std::string text =
      tunnel::rewriteFtpFromPeer(ftp, packet + tunnel::kHeaderLength,
                                 static_cast<std::size_t>(size) - tunnel::kHeaderLength, context);
  // The header stays; each part of the text goes in a packet of its own.
  constexpr std::size_t kMaxPart = QB_QUE::kEntrySize - tunnel::kHeaderLength;
  const std::size_t room = static_cast<std::size_t>(capacity) - tunnel::kHeaderLength;
  const std::size_t part = room < kMaxPart ? room : kMaxPart;
  for (std::size_t at = 0; at < text.size(); at += part) {
    const std::size_t n = text.size() - at < part ? text.size() - at : part;
    std::memcpy(packet + tunnel::kHeaderLength, text.data() + at, n);
    tunnel::writeU16(packet, tunnel::offset::payloadLength, static_cast<std::uint16_t>(n));
    if (main->enqueueReceived(packet, static_cast<unsigned>(tunnel::kHeaderLength + n)) == 0) {
      platform::trace("QB_A2AMODEL: FTP control text lost, receive queue full: %zu bytes\n",
                      text.size() - at);
      return;
    }
  }
}

// Waits for room when the queue is full, at most kLinkWaitRounds pauses of kLinkWaitMs each. The
// calling thread is blocked meanwhile, so larger values delay whatever else it handles.
void QB_A2AMODEL::dataLinkData(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager,
                               unsigned char* packet, int size, int port) {
  QB_SOCKETTCP* link = manager.getDataLinkSocket();
  if (link == nullptr) return;
  for (int i = 0; i < kLinkWaitRounds; ++i) {
    if (link->receiveQueue()->hasRoom()) break;
    platform::trace("#WAIT\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(kLinkWaitMs));
  }
  // Tried even when the rounds ran out without room; its result decides whether the packet was
  // taken or is reported as lost.
  if (link->enqueueReceived(packet, static_cast<unsigned>(size)) == 1) return;
  for (int i = 0; i < 500; ++i) platform::trace("ERROR ");
  platform::trace("\n");
  // Written as kError, unlike the connect and disconnect lines, because data is missing from the
  // transfer from here on.
  eventLog()->writeLogFormat(QB_EVENTLOG::kError, "%sとのFTP接続:%sとのd-port=%d QUEFULLを検出",
                             stream.getUser(), stream.getHost(), port);
}
