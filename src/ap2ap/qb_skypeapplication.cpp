#include "ap2ap/qb_skypeapplication.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ap2ap/skypecommand.h"
#include "platform/messages.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "skype/qb_skypemodel.h"
#include "support/cpontrapropaty.h"
#include "support/qb_eventlog.h"
#include "tcp/qb_tcpmanager.h"

namespace {

constexpr std::size_t kNameBytes = 100;
constexpr const char* kRefusedLine = N_("%s用 Skype STREAM は %s と　ID=%d を切断(拒否）");

// A prefix test: whatever follows the word is left for the caller to look at.
bool startsWith(const char* text, const char* word) {
  return std::strncmp(text, word, std::strlen(word)) == 0;
}

// The text after a keyword and the one character behind it; empty when nothing follows.
const char* afterKeyword(const char* text, const char* keyword) {
  // The caller must have matched the keyword already, since the pointer moves by its length
  // unchecked. "READ bob:5 0A" gives "bob:5 0A".
  const char* rest = text + std::strlen(keyword);
  return *rest != '\0' ? rest + 1 : rest;
}

// Room for what a READ brings, and no connect request of the stream waiting for the earlier
// connection's tail: what the peer sent behind the request belongs to the connection to come.
bool mayRead(const QB_SKYPESTREAM& stream) {
  const QB_TCPMANAGER* manager = stream.getTcpManager();
  return stream.canReceive() != 0 && (manager == nullptr || manager->hasWaitingConnect() == 0);
}

bool isClientMode(CPontraPropaty* settings) {
  return settings != nullptr && settings->getAppMode() != 0;
}

}  // namespace

QB_SKYPEAPPLICATION::QB_SKYPEAPPLICATION() {
  std::memset(nameTag_, 0, sizeof nameTag_);
  // The literal with its terminating 0 takes exactly the 20 bytes of nameTag_; a longer one would
  // overrun the field.
  std::memcpy(nameTag_, "QB_SKYPEAPPLICATION", sizeof "QB_SKYPEAPPLICATION");
}

QB_SKYPEAPPLICATION::~QB_SKYPEAPPLICATION() {
  // Counts still open are written while there is a log to write them to.
  if (QB_EVENTLOG::exists()) refusals_.flush(foldWriter());
}

void QB_SKYPEAPPLICATION::setApplicationName(const char* name, int index) {
  platform::copyText(name_, sizeof name_, name);
  // The index selects this entry's ports, host and enabled flag in the settings, and its name in
  // the event log.
  index_ = index;
}

void QB_SKYPEAPPLICATION::addListener(QB_SKYPEAPPLICATIONLISTENER* listener) {
  // The pointer is kept without ownership and the class offers no removal, so a listener must
  // outlive its last notification.
  listeners_.push_back(listener);
}

void QB_SKYPEAPPLICATION::setPacketHandler(QB_SKYPESTREAM::PacketHandler handler) {
  packetHandler_ = std::move(handler);
}

void QB_SKYPEAPPLICATION::setSentObserver(QB_SKYPESTREAM::SentObserver observer) {
  sentObserver_ = std::move(observer);
}

void QB_SKYPEAPPLICATION::notifyStreamChange() {
  // Going by index keeps the loop valid if a listener adds another one during the call.
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr) listeners_[i]->notifyStreamChange();
}

// The format must take a string, a string and an int, in this order: entry name, user, id.
void QB_SKYPEAPPLICATION::writeStreamLog(const char* format, const char* user, int id) {
  QB_EVENTLOG::getInstance()->writeLogFormat(QB_EVENTLOG::kEvent, format, getEntryName(index_),
                                             user, id);
}

void QB_SKYPEAPPLICATION::createApplication() {
  platform::trace("QB_A2AMODEL::createApplication() appname=%s\n", name_);
  if (name_[0] == '\0') return;
  // Kept in a member because replyCreateApplication recognises the answer by comparing it with
  // this text.
  std::snprintf(createCommand_, sizeof createCommand_, "CREATE APPLICATION %s", name_);
  ap2ap::sendSkypeCommand(createCommand_);
}

void QB_SKYPEAPPLICATION::deleteApplication() {
  if (name_[0] == '\0') return;
  // Only an application the messenger has: a command without a messenger reports it gone.
  if (created_ == 1) {
    disconnectAllStreams();
    char command[256];
    std::snprintf(command, sizeof command, "DELETE APPLICATION %s", name_);
    ap2ap::sendSkypeCommand(command);
  }
  resetStreams();
  name_[0] = '\0';
  createCommand_[0] = '\0';
}

int QB_SKYPEAPPLICATION::replyCreateApplication(const char* text) {
  platform::trace("QB_SKYPEAPPLICATION::replyCreateApplication(%s)\n", text);
  // The limit is the whole buffer, so the reply must equal the stored command up to its
  // terminating 0. The first test keeps an empty reply from matching when no command was ever
  // built.
  if (createCommand_[0] == '\0' || std::strncmp(text, createCommand_, sizeof createCommand_) != 0)
    return 0;
  platform::trace("CREATE REPLY OK \n");
  // From here on timerTick repeats the query made below.
  created_ = 1;
  queryConnectable();
  return 1;
}

void QB_SKYPEAPPLICATION::queryConnectable() {
  if (name_[0] == '\0') return;
  char command[256];
  std::snprintf(command, sizeof command, "GET APPLICATION %s CONNECTABLE", name_);
  ap2ap::sendSkypeCommand(command);
}

void QB_SKYPEAPPLICATION::connect(const char* user) {
  if (name_[0] == '\0') return;
  // Remembered so that replyAlterApplication can tell the CONNECT reply for this user.
  platform::copyText(connectUser_, sizeof connectUser_, user);
  std::snprintf(connectCommand_, sizeof connectCommand_, "ALTER APPLICATION %s CONNECT %s", name_,
                connectUser_);
  ap2ap::sendSkypeCommand(connectCommand_);
}

// Any id counts here, while findStream needs user and id to match.
int QB_SKYPEAPPLICATION::hasStreamTo(const char* user) const {
  for (const auto& stream : streams_)
    if (stream && std::strncmp(stream->getUser(), user, kNameBytes) == 0) return 1;
  return 0;
}

// The table keeps ownership: the pointer is good only until the slot is reset or the table
// cleared.
QB_SKYPESTREAM* QB_SKYPEAPPLICATION::findStream(const char* user, int id) const {
  for (const auto& stream : streams_)
    if (stream && stream->getId() == id && std::strncmp(stream->getUser(), user, kNameBytes) == 0)
      return stream.get();
  return nullptr;
}

int QB_SKYPEAPPLICATION::disconnect(const char* user, int id) {
  char command[1024];
  std::snprintf(command, sizeof command, "ALTER APPLICATION %s DISCONNECT %s:%d", name_, user, id);
  return ap2ap::sendSkypeCommand(command);
}

void QB_SKYPEAPPLICATION::disconnectAllStreams() {
  // A held list may name streams the table does not have yet; applying it first gets them
  // disconnected too. The slots stay filled after the commands and are emptied once a later list
  // no longer names the streams.
  applyHeldStreamsList();
  for (std::size_t i = 0; i < streams_.size(); ++i)
    if (streams_[i]) disconnect(streams_[i]->getUser(), streams_[i]->getId());
}

void QB_SKYPEAPPLICATION::replyAlterApplication(const char* text) {
  char connectReply[128];
  std::snprintf(connectReply, sizeof connectReply, "CONNECT %s", connectUser_);
  if (startsWith(text, connectReply)) {
    platform::trace("CONNECT REPLY OK\n");
    return;
  }
  if (!startsWith(text, "READ")) return;
  applyHeldStreamsList();
  const char* rest = afterKeyword(text, "READ");
  // Each stream is offered the text, and repRead ignores a reply whose user and id are not its
  // own.
  for (std::size_t i = 0; i < streams_.size(); ++i)
    if (streams_[i]) streams_[i]->repRead(rest);
}

// Neither CONNECTABLE nor CONNECTING is a prefix of the other, so the order of these tests does
// not matter. The stream lists are passed on from right behind the keyword, together with the
// whole text for the parser.
void QB_SKYPEAPPLICATION::application(const char* text) {
  if (startsWith(text, "CONNECTABLE")) {
    platform::trace("APPLICATION xxxx CONNECTABLE メッセージを受信しました\n");
    QB_SKYPEMODEL::getInstance()->setConnectable(index_, afterKeyword(text, "CONNECTABLE"));
  } else if (startsWith(text, "CONNECTING")) {
    platform::trace("APPLICATION appname CONNECTING メッセージを受信しました\n");
  } else if (startsWith(text, "STREAMS")) {
    takeStreamsList(text);
  } else if (startsWith(text, "SENDING")) {
    applyHeldStreamsList();
    reportSending(text, text + std::strlen("SENDING"));
  } else if (startsWith(text, "RECEIVED")) {
    applyHeldStreamsList();
    reportReceived(text, text + std::strlen("RECEIVED"));
  } else if (startsWith(text, "DATAGRAM")) {
    // No datagrams are sent by this system.
  } else {
    platform::trace("書式エラー：ここにはこないはず\n");
  }
}

// A burst of lists (a contact flooding the messenger with stream attempts) would cost a
// reconciliation each, every one behind the last; the newest list is the whole truth. A held list
// is reconciled at the next tick at the latest, and before anything that reads the table.
void QB_SKYPEAPPLICATION::takeStreamsList(const char* text) {
  if (ap2ap::notificationsWaiting() != 0) {
    // Replaces a list held earlier; only the newest one is kept.
    heldStreams_.assign(text);
    streamsHeld_ = true;
    return;
  }
  // This list is newer than a held one, which must go: applied at the next tick, it would bring
  // back an outdated state.
  streamsHeld_ = false;
  heldStreams_.clear();
  reconcileStreams(text, text + std::strlen("STREAMS"));
}

void QB_SKYPEAPPLICATION::applyHeldStreamsList() {
  if (!streamsHeld_) return;
  // The flag is cleared and the text moved to a local before reconciling. A nested call then finds
  // nothing held, and a new list may be stored while the pointers into the local text stay valid.
  streamsHeld_ = false;
  std::string text;
  text.swap(heldStreams_);
  reconcileStreams(text.c_str(), text.c_str() + std::strlen("STREAMS"));
}

void QB_SKYPEAPPLICATION::removeAllStreams() {
  for (auto& stream : streams_) {
    if (!stream) continue;
    stream->closeTcpManager();
    writeStreamLog("%s用 Skype STREAM は %s と　ID=%d を切断", stream->getUser(), stream->getId());
    if (stream->isAwaitingPeer())
      markOneStreamOnly(stream->getUser(), "a further stream was refused");
    stream.reset();
  }
  streams_.clear();
  oneStreamOnly_.clear();
  pendingConnects_.clear();
  refusals_.forgetReferences();
  created_ = 1;
  notifyStreamChange();
  platform::trace("!!STREAM ALL DISCONNECT DETECT!\n");
}

void QB_SKYPEAPPLICATION::acceptOrRefuse(const StreamReference& entry) {
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  bool acceptable = QB_SKYPEMODEL::getInstance()->isAllowedOnEntry(entry.user, index_) != 0 &&
                    settings != nullptr && settings->isEntryEnabled(index_) != 0;
  bool further = false;
  if (acceptable && hasRoomFor(entry.user, &further)) {
    std::unique_ptr<QB_SKYPESTREAM> stream = createStream(entry.user, entry.id, further);
    placeStream(std::move(stream));
    notifyStreamChange();
    return;
  }
  refuseStream(entry.user, entry.id);
}

bool QB_SKYPEAPPLICATION::hasRoomFor(const char* user, bool* further) {
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  if (streams_.empty()) return true;
  if (isClientMode(settings)) {
    // Only a stream this side asked for: the contact cannot open listeners here at will.
    *further = hasStreamTo(user) != 0 && takePendingConnect(user);
    return *further;
  }
  if (settings == nullptr || settings->getAllowManyPeers() != 1) return false;
  int held = streamCount(user);
  if (held >= settings->getMaxConnections()) return false;
  *further = held > 0;
  return true;
}

void QB_SKYPEAPPLICATION::placeStream(std::unique_ptr<QB_SKYPESTREAM> stream) {
  for (auto& slot : streams_) {
    if (!slot) {
      slot = std::move(stream);
      return;
    }
  }
  streams_.push_back(std::move(stream));
}

void QB_SKYPEAPPLICATION::streamGone(const QB_SKYPESTREAM& stream) {
  if (stream.isAwaitingPeer() != 0)
    markOneStreamOnly(stream.getUser(), "a further stream was refused");
  if (hasStreamTo(stream.getUser())) return;
  // The gate to the contact is closed: the next one starts afresh.
  std::erase_if(oneStreamOnly_, [&](const std::string& u) { return u == stream.getUser(); });
  std::erase_if(pendingConnects_,
                [&](const PendingConnect& p) { return p.user == stream.getUser(); });
}

void QB_SKYPEAPPLICATION::markOneStreamOnly(const char* user, const char* why) {
  if (isOneStreamOnly(user)) return;
  oneStreamOnly_.emplace_back(user);
  platform::trace("QB_SKYPEAPPLICATION: %s: %s; further connections wait\n", user, why);
  QB_EVENTLOG::getInstance()->writeLogFormat(
      QB_EVENTLOG::kEvent, "%s用 Skype STREAM は %s が1本のみ受付: 次の接続は順番待ち",
      getEntryName(index_), user);
}

int QB_SKYPEAPPLICATION::isOneStreamOnly(const char* user) const {
  for (const std::string& u : oneStreamOnly_)
    if (std::strncmp(u.c_str(), user, kNameBytes) == 0) return 1;
  return 0;
}

bool QB_SKYPEAPPLICATION::takePendingConnect(const char* user) {
  for (auto it = pendingConnects_.begin(); it != pendingConnects_.end(); ++it) {
    if (std::strncmp(it->user.c_str(), user, kNameBytes) != 0) continue;
    pendingConnects_.erase(it);
    return true;
  }
  return false;
}

void QB_SKYPEAPPLICATION::tickPendingConnects() {
  for (auto it = pendingConnects_.begin(); it != pendingConnects_.end();) {
    if (--it->ticksLeft > 0) {
      ++it;
      continue;
    }
    std::string user = it->user;
    it = pendingConnects_.erase(it);
    markOneStreamOnly(user.c_str(), "a further stream did not come");
  }
}

void QB_SKYPEAPPLICATION::openFurtherStreams() {
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  if (!isClientMode(settings) || name_[0] == '\0' || !pendingConnects_.empty()) return;
  const QB_SKYPESTREAM* first = nullptr;
  QB_TCPMANAGER* listening = nullptr;
  for (const auto& stream : streams_) {
    if (!stream) continue;
    // One further stream at a time: the next once the far side has taken this one.
    if (stream->isAwaitingPeer() || stream->isTcpWaiting()) return;
    if (first == nullptr) first = stream.get();
    if (listening == nullptr && stream->getTcpManager() != nullptr &&
        stream->getTcpManager()->getMainSocket() != nullptr)
      listening = stream->getTcpManager();
  }
  if (first == nullptr || listening == nullptr || isOneStreamOnly(first->getUser())) return;
  if (streamCount(first->getUser()) >= settings->getMaxConnections()) return;
  if (listening->hasWaitingConnection() == 0) return;
  platform::trace("QB_SKYPEAPPLICATION: every stream to %s is busy: one more\n", first->getUser());
  pendingConnects_.push_back(PendingConnect{first->getUser(), kFurtherConnectTicks});
  connect(first->getUser());
}

int QB_SKYPEAPPLICATION::streamCount(const char* user) const {
  int n = 0;
  for (const auto& stream : streams_)
    if (stream && (user == nullptr || std::strncmp(stream->getUser(), user, kNameBytes) == 0)) ++n;
  return n;
}

int QB_SKYPEAPPLICATION::connectionCount(const char* user) const {
  int n = 0;
  for (const auto& stream : streams_) {
    if (!stream || (user != nullptr && std::strncmp(stream->getUser(), user, kNameBytes) != 0))
      continue;
    if (stream->isTcpConnected()) ++n;
  }
  return n;
}

// A refusal costs one posted command and, within a contact's window, no log line of its own: a
// contact that floods the messenger with stream attempts must not take the window thread or the
// log.
void QB_SKYPEAPPLICATION::refuseStream(const char* user, int id) {
  if (!refusals_.request(user, id)) return;
  if (refusals_.count(user, id)) writeStreamLog(kRefusedLine, user, id);
}

void QB_SKYPEAPPLICATION::sendRefusals() {
  if (refusals_.requestCount() == 0) return;
  char command[1024];
  for (const QB_STREAMREFUSALS::Reference& ref : refusals_.takeRequests()) {
    std::snprintf(command, sizeof command, "ALTER APPLICATION %s DISCONNECT %s:%d", name_,
                  ref.user.c_str(), ref.id);
    // Not taken: the messenger is gone (the link says so); a later list asks again.
    if (ap2ap::postSkypeCommand(command) == 0) break;
    refusals_.remember(ref.user.c_str(), ref.id);
  }
}

QB_STREAMREFUSALS::Writer QB_SKYPEAPPLICATION::foldWriter() {
  // The lambda holds this object's address, so it is handed straight to flush or tick and must not
  // be stored beyond the object's life.
  return [this](const char* user, int id, int count) { writeFoldedRefusal(user, id, count); };
}

void QB_SKYPEAPPLICATION::writeFoldedRefusal(const char* user, int id, int count) {
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance();
  // A null user marks the sum over other contacts, which has no id to print.
  if (user == nullptr) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "%s用 Skype STREAM は ほかの相手 %d 件を切断(拒否）",
                        getEntryName(index_), count);
    return;
  }
  log->writeLogFormat(QB_EVENTLOG::kEvent, "%s用 Skype STREAM は %s と　ID=%d を切断(拒否） 他%d件",
                      getEntryName(index_), user, id, count);
}

void QB_SKYPEAPPLICATION::reconcileStreams(const char* text, const char* list) {
  std::vector<StreamReference> entries;
  if (!parseStreamList(StreamListKind::kStreams, list, text, &entries)) return;
  if (entries.empty()) {
    removeAllStreams();
    return;
  }
  for (auto& stream : streams_)
    if (stream) stream->setSeen(0);
  for (const StreamReference& entry : entries) {
    if (QB_SKYPESTREAM* known = findStream(entry.user, entry.id)) {
      known->setSeen(1);
      continue;
    }
    // Refused already; the messenger's list has not caught up with the DISCONNECT yet.
    if (refusals_.isRemembered(entry.user, entry.id)) continue;
    acceptOrRefuse(entry);
  }
  bool removed = false;
  for (auto& stream : streams_) {
    if (!stream || stream->getSeen() != 0) continue;
    stream->closeTcpManager();
    writeStreamLog("%s用 Skype STREAM は %s と　ID=%d を切断", stream->getUser(), stream->getId());
    std::unique_ptr<QB_SKYPESTREAM> gone = std::move(stream);
    streamGone(*gone);
    removed = true;
  }
  if (removed) notifyStreamChange();
  sendRefusals();
}

void QB_SKYPEAPPLICATION::reportSending(const char* text, const char* list) {
  std::vector<StreamReference> entries;
  if (!parseStreamList(StreamListKind::kSending, list, text, &entries)) return;
  if (entries.empty()) {
    for (auto& stream : streams_)
      if (stream) stream->setSendReady();
    platform::trace("!!STREAM SENDING ALL CLEAR DETECT!\n");
    for (std::size_t i = 0; i < streams_.size(); ++i)
      if (streams_[i]) streams_[i]->sendAtOnce();
    return;
  }
  for (const StreamReference& entry : entries)
    if (QB_SKYPESTREAM* stream = findStream(entry.user, entry.id))
      stream->repSending(entry.pendingBytes);
  // The list names every stream with data still on its way: the others have theirs delivered
  // and may write again, whatever a stream to a slow contact still holds.
  for (auto& stream : streams_) {
    if (!stream || stream->getSendReady() != 0) continue;
    bool named = false;
    for (const StreamReference& entry : entries)
      named = named || (entry.id == stream->getId() &&
                        std::strncmp(entry.user, stream->getUser(), kNameBytes) == 0);
    if (named) continue;
    stream->setSendReady();
    stream->sendAtOnce();
  }
}

void QB_SKYPEAPPLICATION::sendRead(const char* user, int id) {
  char command[1024];
  std::snprintf(command, sizeof command, "ALTER APPLICATION %s READ %s:%d", name_, user, id);
  int sent = ap2ap::sendSkypeCommand(command);
  QB_SKYPESTREAM* stream = findStream(user, id);
  if (stream == nullptr) return;
  stream->setReadPending(0);
  // A READ the messenger did not take must not count as in flight, or the stream would wait for an
  // answer that cannot come.
  if (sent != 0) stream->readSent();
}

void QB_SKYPEAPPLICATION::reportReceived(const char* text, const char* list) {
  std::vector<StreamReference> entries;
  if (!parseStreamList(StreamListKind::kReceived, list, text, &entries)) return;
  // The messenger answers every READ before it lists the stream's data again: a stream the list
  // does not name has its READ answered.
  for (auto& stream : streams_) {
    if (!stream) continue;
    bool named = false;
    for (const StreamReference& entry : entries)
      named = named || (entry.id == stream->getId() &&
                        std::strncmp(entry.user, stream->getUser(), kNameBytes) == 0);
    if (!named) stream->readAnswered();
  }
  if (entries.empty()) {
    platform::trace("QB_SKYPEAPPLICATION::application() RECEIVE SEQ COMLETE!\n");
    return;
  }
  // One READ per report, for the first listed stream of this table that can take its data: a
  // stream whose local program does not read (its queue full) must not hold back the streams
  // behind it, and the data of one refused or never taken has nowhere to go (reading it would
  // let a stranger's writes cost a command each and count as taken).
  for (const StreamReference& entry : entries) {
    QB_SKYPESTREAM* stream = findStream(entry.user, entry.id);
    if (stream == nullptr) continue;
    if (stream->isReadInFlight() || !mayRead(*stream)) {
      if (!stream->getReadPending())
        platform::trace("QB_SKYPEAPPLICATION::application() READ WAITS FOR ROOM %s:%d\n",
                        entry.user, entry.id);
      stream->setReadPending(1);
      continue;
    }
    sendRead(entry.user, entry.id);
    return;
  }
}

void QB_SKYPEAPPLICATION::sendPendingReads() {
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    QB_SKYPESTREAM* stream = streams_[i].get();
    if (stream == nullptr) continue;
    stream->tickReadInFlight();
    if (!stream->getReadPending() || stream->isReadInFlight() || !mayRead(*stream)) continue;
    sendRead(stream->getUser(), stream->getId());
  }
}

std::unique_ptr<QB_SKYPESTREAM> QB_SKYPEAPPLICATION::createStream(const char* user, int id,
                                                                  bool further) {
  platform::trace("QB_SKYPEAPPLICATION::createStream(%s, %d)", user, id);
  auto stream = std::make_unique<QB_SKYPESTREAM>();
  stream->setUser(user);
  stream->setId(id);
  if (CPontraPropaty* settings = CPontraPropaty::getInstance()) {
    stream->setClientPort(settings->getClientPort(index_));
    stream->setServerPort(settings->getServerPort(index_));
    stream->setHost(settings->getHost(index_).c_str());
  }
  stream->setApplicationName(name_);
  stream->setEntry(index_);
  if (CPontraPropaty* settings = CPontraPropaty::getInstance())
    stream->setPacketsPerTick(settings->getPacketsPerTick());
  if (stream->getPacketsPerTick() > 1)
    platform::trace("stream pace: %d packets per tick\n", stream->getPacketsPerTick());
  // The FTP application of FTPAPPLICATION carries the control connection on port 21, whatever
  // the entry's ports say; an entry with FTP=1 uses its own.
  if (stream->isFtpApplicationStream()) {
    stream->setClientPort(QB_SKYPESTREAM::kFtpServicePort);
    stream->setServerPort(QB_SKYPESTREAM::kFtpServicePort);
  }
  stream->setPacketHandler(packetHandler_);
  stream->setSentObserver(sentObserver_);
  if (further) {
    if (isClientMode(CPontraPropaty::getInstance())) {
      stream->setAwaitingPeer(1);
    } else {
      stream->greetSoon();
    }
  }
  stream->openTcpManager();
  stream->setSeen(1);
  created_ = 1;
  writeStreamLog("%s用 Skype STREAM は %s と　ID=%d で接続", user, id);
  return stream;
}

void QB_SKYPEAPPLICATION::resetStreams() {
  streamsHeld_ = false;
  heldStreams_.clear();
  created_ = 0;
  connectableTicks_ = 0;
  for (auto& stream : streams_) {
    if (!stream) continue;
    stream->closeTcpManager();
    writeStreamLog("%s用 Skype STREAM は %s と　ID=%d をキャンセル", stream->getUser(),
                   stream->getId());
    stream.reset();
  }
  streams_.clear();
  oneStreamOnly_.clear();
  pendingConnects_.clear();
  refusals_.flush(foldWriter());
  notifyStreamChange();
}

void QB_SKYPEAPPLICATION::timerTick() {
  applyHeldStreamsList();
  sendRefusals();
  refusals_.tick(foldWriter());
  sendPendingReads();
  bool askStreams = false;
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    if (!streams_[i]) continue;
    streams_[i]->tickAwaitingPeer();
    streams_[i]->intervalTimer();
    if (streams_[i]->isUnanswered()) {
      endUnansweredStream(*streams_[i]);
    } else if (streams_[i]->isSilenceCheckDue()) {
      platform::trace("QB_SKYPEAPPLICATION: %s:%d silent for %d ticks\n", streams_[i]->getUser(),
                      streams_[i]->getId(), streams_[i]->getSilentTicks());
      askStreams = true;
    }
  }
  // The answer is an ordinary STREAMS list: a stream the messenger lost goes with it.
  if (askStreams) queryStreams();
  tickPendingConnects();
  openFurtherStreams();
  if (connectableTicks_ < kConnectableTicks) {
    ++connectableTicks_;
    return;
  }
  connectableTicks_ = 0;
  if (created_ == 1) queryConnectable();
}

void QB_SKYPEAPPLICATION::queryStreams() {
  char command[200];
  std::snprintf(command, sizeof command, "GET APPLICATION %s STREAMS", name_);
  ap2ap::sendSkypeCommand(command);
}

// A stream the far side no longer serves (its gateway went, its messenger lost it) would show an
// open gate that carries nothing: it is ended, and a kept gate then opens a fresh one.
void QB_SKYPEAPPLICATION::endUnansweredStream(QB_SKYPESTREAM& stream) {
  platform::trace("QB_SKYPEAPPLICATION: %s:%d unanswered for %d ticks\n", stream.getUser(),
                  stream.getId(), stream.getSilentTicks());
  writeStreamLog("%s用 Skype STREAM は %s と　ID=%d の相手が応答しないので切断", stream.getUser(),
                 stream.getId());
  stream.restartAnswerWait();
  stream.disconnectStream();
}

void QB_SKYPEAPPLICATION::reportTransferRate() {
  if (name_[0] == '\0') return;
  double sent = 0;
  double received = 0;
  for (auto& stream : streams_) {
    if (!stream) continue;
    sent += static_cast<double>(stream->getSentBytes());
    received += static_cast<double>(stream->getReceivedBytes());
    // Clearing after reading makes each report cover the bytes since the last one. They are
    // totals, not divided by time.
    stream->clearTransferCounts();
  }
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr) listeners_[i]->notifyTransferRate(index_, sent, received);
}

// This and the two queries below need just one matching stream, so waiting and connected can both
// be 1 at once.
int QB_SKYPEAPPLICATION::isTcpWaiting() const {
  for (const auto& stream : streams_)
    if (stream && stream->isTcpWaiting()) return 1;
  return 0;
}

int QB_SKYPEAPPLICATION::isTcpConnected() const {
  for (const auto& stream : streams_)
    if (stream && stream->isTcpConnected()) return 1;
  return 0;
}

int QB_SKYPEAPPLICATION::hasFailedListener() const {
  for (const auto& stream : streams_)
    if (stream && stream->getTcpManager() != nullptr &&
        stream->getTcpManager()->hasListenerFailed() != 0)
      return 1;
  return 0;
}

int QB_SKYPEAPPLICATION::isPeerTcpConnected() const {
  for (const auto& stream : streams_)
    if (stream && stream->isPeerTcpConnected()) return 1;
  return 0;
}
