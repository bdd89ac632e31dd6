/*
 * Keeps the in-band streams with all peers in one map and carries their IQ stanzas over the
 * attached client. Requests go out through sendSet(), which notes each IQ id in pending_ so that
 * handleIqID() can lead the answer back to its stream. Requests from peers enter at handleIq(),
 * which finds the stream by sender and stream id or lets handleOpen() decide on a new one. A
 * finished stream stays in the map until a sweep, but lookups treat it as gone.
 */
#include "ibbmanager.h"

#include <gloox/error.h>
#include <gloox/iq.h>

#include <chrono>

#include "platform/loop.h"
#include "stanzaerror.h"
#include "stanzaid.h"

namespace xmpp {
namespace {

constexpr std::size_t kMaxSid = 128;
constexpr int kMaxStreamsPerPeer = 8;

}  // namespace

IbbManager::IbbManager(BytestreamListener& listener, int window)
    : listener_(listener), window_(window) {}

IbbManager::~IbbManager() {
  // The loop may already be gone at shutdown, and its timers with it. The handlers are removed so
  // that the client keeps no pointer to this object.
  if (ackTimer_ != 0 && platform::hasLoop()) platform::loop().stopTimer(ackTimer_);
  if (client_) client_->removeIqHandler(this, kExtIbb);
  if (client_) client_->removeIDHandler(this);
}

// Null detaches. Open requests are forgotten on a change, since their answers could only come
// through the old client; the streams themselves stay.
void IbbManager::attach(XmppClient* client) {
  if (client_ == client) return;
  if (client_) {
    client_->removeIqHandler(this, kExtIbb);
    client_->removeIDHandler(this);
  }
  client_ = client;
  online_ = false;
  pending_.clear();
  if (!client_) return;
  client_->registerStanzaExtension(new IbbElement());
  client_->registerIqHandler(this, kExtIbb);
}

void IbbManager::setOnline(bool online) {
  online_ = online;
  if (!online || !client_) return;
  for (auto& [key, stream] : streams_) stream->resume();
}

std::string IbbManager::key(const std::string& peer, const std::string& sid) {
  // The line break keeps pairs such as ("ab", "c") and ("a", "bc") apart.
  return peer + '\n' + sid;
}

IbbStream* IbbManager::find(const std::string& peer, const std::string& sid) {
  auto it = streams_.find(key(peer, sid));
  return it == streams_.end() || it->second->isDone() ? nullptr : it->second.get();
}

IbbStream* IbbManager::open(const std::string& peer, const std::string& application) {
  std::string sid = newStanzaId();
  auto stream =
      std::make_unique<IbbStream>(*this, listener_, peer, sid, application, true, window_);
  IbbStream* s = stream.get();
  // Stored before open() runs, so that an answer to what it sends finds the stream under its key.
  streams_[key(peer, sid)] = std::move(stream);
  s->open();
  return s;
}

std::vector<IbbStream*> IbbManager::streams() const {
  std::vector<IbbStream*> out;
  for (auto& [key, stream] : streams_)
    if (!stream->isDone()) out.push_back(stream.get());
  return out;
}

void IbbManager::abortAll(const std::string& why) {
  for (auto& [key, stream] : streams_) stream->abort(why);
  streams_.clear();
  pending_.clear();
}

void IbbManager::tick(std::int64_t nowMs) {
  // Erasing waits for sweep() after the loop: removing a stream during its own tick would destroy
  // the object whose method is still running.
  for (IbbStream* s : streams()) s->tick(nowMs);
  sweep();
  // Answers that will never come (their stream is gone) are forgotten.
  for (auto it = pending_.begin(); it != pending_.end();)
    it = streams_.count(it->second.key) ? std::next(it) : pending_.erase(it);
}

void IbbManager::sweepSoon() {
  if (sweepPosted_ || !platform::hasLoop()) return;
  // One posted sweep serves every stream that ends before it runs. The token expires with the
  // manager, so a task that runs later returns without touching it.
  sweepPosted_ = true;
  std::weak_ptr<int> token = alive_;
  platform::loop().post([this, token] {
    if (token.expired()) return;
    sweepPosted_ = false;
    sweep();
  });
}

// Streams end inside their own calls; they are removed afterwards, from here.
void IbbManager::sweep() {
  for (auto it = streams_.begin(); it != streams_.end();)
    it = it->second->isDone() ? streams_.erase(it) : std::next(it);
}

// ---- IbbPort ------------------------------------------------------------------------------

std::string IbbManager::sendSet(const std::string& to, const IbbElement& element, Context context) {
  if (!client_) return "";
  gloox::IQ iq(gloox::IQ::Set, gloox::JID(to), newStanzaId());
  // The IQ takes ownership of its extensions, hence a copy on the heap.
  iq.addExtension(new IbbElement(element));
  std::string id = iq.id();
  // Noted before the request goes out, so the answer is known whenever it arrives.
  pending_[id] = Pending{key(to, element.sid()), context};
  client_->ask(iq, this, context);
  if (sent_) sent_();
  return id;
}

std::string IbbManager::sendOpen(const std::string& to, const std::string& sid, int blockSize,
                                 const std::string& application) {
  return sendSet(to, IbbElement::open(sid, blockSize, application), kOpenContext);
}

std::string IbbManager::sendData(const std::string& to, const std::string& sid, std::uint16_t seq,
                                 const std::string& base64) {
  return sendSet(to, IbbElement::data(sid, seq, base64), kDataContext);
}

std::string IbbManager::sendClose(const std::string& to, const std::string& sid) {
  return sendSet(to, IbbElement::close(sid), kCloseContext);
}

// An empty condition sends a plain result, any other an error with that condition. The id must be
// that of the request, as the far side matches the answer by it.
void IbbManager::reply(const std::string& to, const std::string& id, const std::string& condition) {
  if (!client_) return;
  if (condition.empty()) {
    client_->send(gloox::IQ(gloox::IQ::Result, gloox::JID(to), id));
  } else {
    gloox::IQ error(gloox::IQ::Error, gloox::JID(to), id);
    addCondition(error, condition);
    client_->send(error);
  }
  if (sent_) sent_();
}

void IbbManager::acksWaiting(IbbStream&) {
  // The first stream with acknowledgements waiting starts the timer, and later ones share it.
  // Without a loop nothing could fire, so they are flushed at once.
  if (ackTimer_ != 0 || !platform::hasLoop()) {
    if (!platform::hasLoop()) flushAllAcks();
    return;
  }
  std::weak_ptr<int> token = alive_;
  ackTimer_ = platform::loop().startTimer(IbbStream::kAckDelayMs, [this, token] {
    if (token.expired()) return;
    platform::loop().stopTimer(ackTimer_);
    // Cleared before the flush, so that acknowledgements that come up from here on can start a new
    // timer.
    ackTimer_ = 0;
    flushAllAcks();
  });
}

std::int64_t IbbManager::nowMs() const {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set, so differences between two
  // readings hold.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void IbbManager::flushAllAcks() {
  for (auto& [key, stream] : streams_) stream->flushAcks();
}

// ---- gloox::IqHandler ---------------------------------------------------------------------

void IbbManager::handleIqID(const gloox::IQ& iq, int context) {
  auto it = pending_.find(iq.id());
  if (it == pending_.end()) return;
  // Copied because erasing destroys the entry. With the entry gone, a second answer with the same
  // id is ignored.
  Pending p = it->second;
  pending_.erase(it);
  auto s = streams_.find(p.key);
  if (s == streams_.end() || s->second->isDone()) return;
  // The gate let it through: it comes from the party asked (or its server on its behalf).
  bool ok = iq.subtype() == gloox::IQ::Result;
  std::string condition = ok ? "" : conditionOf(iq);
  IbbStream& stream = *s->second;
  if (p.context == kOpenContext)
    stream.openAnswered(ok, condition);
  else if (p.context == kDataContext)
    stream.dataAnswered(iq.id(), ok, condition);
  else
    stream.closeAnswered();
  sweepSoon();
}

bool IbbManager::handleIq(const gloox::IQ& iq) {
  const IbbElement* e = iq.findExtension<IbbElement>(kExtIbb);
  if (!e || iq.subtype() != gloox::IQ::Set) return false;
  const std::string from = iq.from().full();
  if (e->kind() == IbbElement::Kind::kOpen) {
    handleOpen(iq, *e);
    return true;
  }
  // The sender's full JID is part of the key, so a stream id used from any other JID finds
  // nothing.
  IbbStream* stream = find(from, e->sid());
  if (!stream) {
    reply(from, iq.id(), "item-not-found");
    return true;
  }
  if (e->kind() == IbbElement::Kind::kData) {
    // A sequence number of -1 is caught before the cast, which would turn it into the valid number
    // 65535. An empty condition means no reply from here: the stream acknowledges the data itself
    // later.
    std::string condition =
        e->seq() < 0
            ? std::string("bad-request")
            : stream->incomingData(iq.id(), static_cast<std::uint16_t>(e->seq()), e->payload());
    if (!condition.empty()) reply(from, iq.id(), condition);
  } else {
    reply(from, iq.id(), "");
    stream->incomingClose();
  }
  sweepSoon();
  return true;
}

void IbbManager::handleOpen(const gloox::IQ& iq, const IbbElement& open) {
  const std::string from = iq.from().full();
  // The condition goes to the far side, the refusal text only to refused_. An empty refusal means
  // accepted, and this default condition stands when admit_ refuses without setting another.
  std::string condition = "not-acceptable";
  std::string refusal;
  int fromPeer = 0;
  // Streams opened by either side count, finished ones do not; with eight running, a ninth is
  // refused.
  for (auto& [k, s] : streams_)
    if (!s->isDone() && s->peer() == from) ++fromPeer;
  if (open.sid().empty() || open.sid().size() > kMaxSid || open.blockSize() <= 0) {
    condition = "bad-request";
    refusal = "malformed open request";
  } else if (!open.stanza().empty() && open.stanza() != "iq") {
    condition = "feature-not-implemented";
    refusal = "asks for data in " + open.stanza() + " stanzas";
  } else if (open.blockSize() < IbbStream::kBlockSize) {
    condition = "resource-constraint";
    refusal = "block size " + std::to_string(open.blockSize()) + " too small for a packet";
  } else if (find(from, open.sid())) {
    condition = "conflict";
    refusal = "stream id already in use";
  } else if (fromPeer >= kMaxStreamsPerPeer) {
    condition = "resource-constraint";
    refusal = "too many streams at once";
  } else if (admit_) {
    refusal = admit_(iq.from(), open.application(), &condition);
  } else {
    refusal = "nobody takes streams";
  }
  if (!refusal.empty()) {
    reply(from, iq.id(), condition);
    if (refused_) refused_(from, refusal);
    return;
  }
  auto stream = std::make_unique<IbbStream>(*this, listener_, from, open.sid(), open.application(),
                                            false, window_);
  IbbStream& s = *stream;
  streams_[key(from, open.sid())] = std::move(stream);
  // The stream is in the map before the far side learns that it was accepted, and the reply goes
  // out before accepted_ runs, so anything sent from there follows the acceptance.
  reply(from, iq.id(), "");
  if (accepted_) accepted_(s);
}

}  // namespace xmpp
