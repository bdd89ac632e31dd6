/*
 * Negotiates SOCKS5 bytestreams with contacts in both roles and keeps the resulting streams. As
 * requester, open() offers streamhosts in an IQ, and the answer selects either a socket that
 * already reached the listener or a proxy that is dialled and then activated. As target,
 * handleRequest() works through the offered hosts one at a time and answers with the one reached
 * or with an error. Callbacks carry a stream id or a map key and look the entry up again, since it
 * may have gone meanwhile. Dialers and greeters that may still be inside their own callback are
 * destroyed later, through loop_.post().
 */
#include "socks5manager.h"

#include <arpa/inet.h>
#include <gloox/disco.h>
#include <gloox/error.h>
#include <gloox/iq.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "localaddress.h"
#include "securechunks.h"
#include "stanzaerror.h"
#include "stanzaid.h"

namespace xmpp {

// A stream offered by open(), kept in offers_ under its sid until it opens, fails or runs out of
// time. directFd also holds our own connection to the proxy while activation is awaited. The
// destructor closes whatever is in it, so code that passes the socket on must set it to -1 first.
struct Socks5Manager::Offer {
  std::string sid, peer, application, key, hash;
  std::vector<StreamHost> hosts;
  int directFd = -1;  // the target on our own streamhost
  std::unique_ptr<Socks5Dialer> dialer;
  std::string proxy;    // the proxy being joined
  bool packed = false;  // the target said it packs
  std::int64_t deadlineMs = 0;
  ~Offer() {
    if (directFd >= 0) ::close(directFd);
  }
};

// A contact's request whose streamhosts are being tried, kept in attempts_ under sender and stream
// id. One timer serves both phases, first the slot of the current host and then the wait for the
// refusal, and the destructor stops it.
struct Socks5Manager::Attempt {
  explicit Attempt(XmppLoop& l) : loop(l) {}
  ~Attempt() { stopTimer(); }
  void stopTimer() {
    if (timer != 0) loop.stopTimer(timer);
    timer = 0;
  }
  XmppLoop& loop;
  std::string from, iqId, sid, application, key, hash;
  bool packed = false;  // the initiator reads packed frames
  std::vector<StreamHost> hosts;
  std::size_t next = 0;  // hosts[next - 1] is the one being tried
  std::unique_ptr<Socks5Dialer> dialer;
  std::vector<std::string> errors;
  std::string checking;  // the proxy whose answer this attempt waits for
  std::int64_t slotEndMs = 0;
  std::int64_t refuseAtMs = 0;
  int timer = 0;  // the current host's time, or the wait for the refusal
};

// An accepted connection that has not finished its negotiation; the source address is kept for the
// limit per address and for the log.
struct Socks5Manager::Waiting {
  std::unique_ptr<Socks5Greeter> greeter;
  std::string source;
};

namespace {

constexpr std::size_t kMaxSid = 128;
constexpr int kMaxPerPeer = 8;
constexpr std::int64_t kOfferMs = 10000;  // a few streamhosts tried in turn, and activation
constexpr int kGreetMs = 5000;
// Connections to our own streamhost that may wait for their greeting at once, in all and from
// one address: a flood from one place cannot shut out the contact.
constexpr std::size_t kMaxWaiting = 32;
constexpr int kMaxWaitingPerSource = 4;
constexpr int kAcceptsPerWake = 64;
constexpr int kBacklog = 128;
constexpr std::int64_t kFoldMs = 10000;
// How long what a contact's proxy said of itself is believed.
constexpr std::int64_t kProxyGoodMs = 600000;
// A bad verdict lasts one minute against ten for a good one, so a proxy that failed for a moment
// is soon asked again.
constexpr std::int64_t kProxyBadMs = 60000;

bool sidChars(const std::string& sid) {
  // The unsigned type matters: isalnum is undefined for negative values other than EOF. An empty
  // id would pass, so the caller rejects that case itself.
  for (unsigned char c : sid)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// A proxy is a service: a domain, not somebody's account.
bool serviceJid(const std::string& text) {
  gloox::JID jid;
  return StanzaGate::parseJid(text, &jid) && jid.username().empty() && !jid.server().empty();
}

// The same JID, written either way; false for text that is no JID.
bool sameJid(const std::string& a, const std::string& b) {
  gloox::JID x, y;
  return StanzaGate::parseJid(a, &x) && StanzaGate::parseJid(b, &y) && x.full() == y.full();
}

std::string where(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

}  // namespace

std::vector<StreamHost> Socks5Manager::usableHosts(const S5bQuery& request, const std::string& from,
                                                   const Options& options, std::string* condition,
                                                   std::string* why) {
  *condition = "bad-request";
  // An empty list returned from here means refusal, with condition and why saying the reason. On
  // success condition still holds the preset "bad-request".
  if (request.sid().empty() || request.sid().size() > kMaxSid || !sidChars(request.sid())) {
    *why = "malformed stream id";
    return {};
  }
  if (!request.mode().empty() && request.mode() != "tcp") {
    *condition = "not-acceptable";
    *why = "mode " + request.mode() + " instead of tcp";
    return {};
  }
  if (request.key().size() != kStreamKeyBytes) {
    // Without a key the bytes would travel in the clear and unchecked.
    *condition = "not-acceptable";
    *why = "no stream key";
    return {};
  }
  auto allowed = [&](const std::string& kind) {
    for (const std::string& k : options.order)
      if (k == kind) return true;
    return false;
  };
  std::vector<StreamHost> hosts;
  // The contact's order is kept; options.order only decides which kinds are allowed. A host under
  // the sender's own JID counts as direct, and one under another JID must be a service or it is
  // skipped.
  for (const StreamHost& h : request.hosts()) {
    if (h.jid.empty() || h.host.empty() || h.port == 0) continue;
    bool direct = h.jid == from;
    if (!direct && !serviceJid(h.jid)) continue;
    if (allowed(direct ? "direct" : "proxy")) hosts.push_back(h);
  }
  if (hosts.empty()) {
    *condition = "item-not-found";
    *why = "no streamhost this side may use";
  }
  return hosts;
}

Socks5Manager::Socks5Manager(XmppLoop& loop, BytestreamListener& listener, Options options)
    : loop_(loop), listener_(listener), options_(std::move(options)), drops_(kFoldMs, nullptr) {
  // With a proxy configured the JID is known from the start, which makes handleDiscoInfo() ignore
  // others it finds. It is offered only once proxyPort_ is set by its answer.
  if (!options_.proxy.empty()) proxyJid_ = options_.proxy;
}

Socks5Manager::~Socks5Manager() {
  // Streams and negotiations go first, then the handlers that point at this object are taken off
  // the client. Tasks already posted hold a weak token and do nothing once the manager is gone.
  abortAll("");
  attach(nullptr);
  closeListener();
}

void Socks5Manager::setLog(Log log) {
  log_ = log;
  drops_.setLog(std::move(log));
}

std::int64_t Socks5Manager::now() const {
  return loop_.clockMs();
}

std::string Socks5Manager::ownJid() const {
  return client_ ? client_->jid().full() : "";
}

bool Socks5Manager::wants(const std::string& kind) const {
  for (const std::string& k : options_.order)
    if (k == kind) return true;
  return false;
}

void Socks5Manager::attach(XmppClient* client) {
  // Attaching the same client again changes nothing. For another one, open questions and proxy
  // verdicts are dropped, because their answers were to come through the old connection.
  if (client_ == client) return;
  if (client_) {
    client_->removeIqHandler(this, kExtS5b);
    client_->removeIDHandler(this);
    if (client_->disco()) client_->disco()->removeDiscoHandler(this);
  }
  client_ = client;
  online_ = false;
  pending_.clear();
  checks_.clear();
  if (!client_) return;
  client_->registerStanzaExtension(new S5bQuery());
  client_->registerIqHandler(this, kExtS5b);
}

void Socks5Manager::setOnline(bool online, const std::string& localAddress) {
  online_ = online && client_ != nullptr;
  if (!online_ || !enabled()) return;
  if (wants("direct")) {
    std::string address = options_.directAddress.empty() ? localAddress : options_.directAddress;
    // A listener already on this address is kept over a reconnect, along with its port; only a new
    // address or a missing listener leads to a new bind.
    if (address != listenAddress_ || listenFd_ < 0) listen(address);
  }
  if (!wants("proxy") || proxyAsked_) return;
  proxyAsked_ = true;
  if (!options_.proxy.empty())
    askProxy(options_.proxy);
  else
    client_->askDiscoItems(gloox::JID(client_->jid().server()), this, kItemsContext);
}

// ---- our own streamhost -------------------------------------------------------------------

void Socks5Manager::listen(const std::string& address) {
  // This clears listenAddress_, so the caller must not pass that member as the address.
  // Connections still waiting for their greeting are dropped with the old listener.
  closeListener();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    log("no direct streamhost: " + address + " is not an IPv4 address");
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // sin_port is left at 0, so the system picks a free port, and getsockname() reads back which
  // one. The conditions run in order and stop at the first failure, so errno in the log belongs to
  // that call.
  socklen_t length = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    log("no direct streamhost on " + address + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  listenFd_ = fd;
  listenPort_ = ntohs(sa.sin_port);
  listenAddress_ = address;
  listenWatch_ = loop_.watchReadable(listenFd_, [this] { acceptSome(); });
  log("direct streamhost on " + address + ":" + std::to_string(listenPort_));
}

void Socks5Manager::closeListener() {
  if (listenWatch_ != 0) loop_.unwatch(listenWatch_);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenWatch_ = 0;
  listenFd_ = -1;
  listenPort_ = 0;
  listenAddress_.clear();
  // Destroying the greeters closes their sockets without calling back. Sockets already handed to
  // an offer are not touched.
  greeters_.clear();
}

// Anyone who finds the port may connect: each connection gets kGreetMs for its greeting and
// request, and only a few wait at once, fewest from any one address.
void Socks5Manager::acceptSome() {
  // The cap per wake returns control to the loop even when connections keep pouring in.
  for (int i = 0; i < kAcceptsPerWake && listenFd_ >= 0; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string source = addressText(reinterpret_cast<const sockaddr*>(&peer));
    // Counted afresh for each connection, which stays cheap with at most 32 entries. With four
    // from one address already waiting, a fifth is closed while another address can still get in.
    int fromSource = 0;
    for (auto& [id, w] : greeters_)
      if (w->source == source) ++fromSource;
    if (greeters_.size() >= kMaxWaiting || fromSource >= kMaxWaitingPerSource) {
      ::close(fd);
      droppedDirect(source, fromSource >= kMaxWaitingPerSource
                                ? "too many of its connections wait for their greeting"
                                : "too many connections wait for their greeting");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The callback carries this id and not a pointer, so it can look up and erase the entry on its
    // own.
    int id = nextGreeter_++;
    // An offer that already has its socket no longer matches, so a second connection with the same
    // hash is turned away as unknown.
    auto known = [this](const std::string& hash) {
      for (auto& [sid, o] : offers_)
        if (o->hash == hash && o->directFd < 0) return true;
      return false;
    };
    auto waiting = std::make_unique<Waiting>();
    waiting->source = source;
    waiting->greeter = std::make_unique<Socks5Greeter>(
        loop_, fd, kGreetMs, known,
        [this, id](int gfd, const std::string& hash, const std::string& error) {
          greeted(id, gfd, hash, error);
        });
    greeters_[id] = std::move(waiting);
  }
}

void Socks5Manager::droppedDirect(const std::string& source, const std::string& why) {
  drops_.note("direct", "dropped a connection to the direct streamhost from " + source + ": " + why,
              now());
}

void Socks5Manager::greeted(int id, int fd, const std::string& hash, const std::string& error) {
  // Not destroyed inside its own call.
  std::weak_ptr<int> token = alive_;
  // Posted before anything else, so the entry is removed whichever way the method returns. The
  // weak token covers the case that the manager is destroyed before the task runs.
  loop_.post([this, token, id] {
    if (!token.expired()) greeters_.erase(id);
  });
  if (fd < 0) {
    auto it = greeters_.find(id);
    droppedDirect(it != greeters_.end() ? it->second->source : "?", error);
    return;
  }
  // The offer takes ownership of the socket and holds it until the far side's answer names our
  // streamhost. If no offer wants it any more, it is closed below.
  for (auto& [sid, o] : offers_) {
    if (o->hash == hash && o->directFd < 0) {
      o->directFd = fd;
      return;
    }
  }
  ::close(fd);
}

// ---- the proxy of our own server ----------------------------------------------------------

void Socks5Manager::handleDiscoItems(const gloox::JID&, const gloox::Disco::Items& items,
                                     int context) {
  if (context != kItemsContext || !client_) return;
  // At most 16 services are asked, so a long list does not set off a flood of queries.
  int asked = 0;
  for (const gloox::Disco::Item* item : items.items()) {
    if (++asked > 16) break;
    client_->askDiscoInfo(item->jid(), this, kInfoContext);
  }
  if (asked == 0) log("no SOCKS5 proxy: the server lists no services");
}

void Socks5Manager::handleDiscoInfo(const gloox::JID& from, const gloox::Disco::Info& info,
                                    int context) {
  bool proxy = false;
  for (const gloox::Disco::Identity* identity : info.identities())
    proxy = proxy || (identity->category() == "proxy" && identity->type() == "bytestreams");
  if (context == kCheckInfoContext) {
    // Only a check still in progress takes the answer; a late one must not overwrite a verdict
    // already reached.
    auto it = checks_.find(from.full());
    if (it == checks_.end() || it->second.state != ProxyCheck::State::kAsking) return;
    if (!proxy) {
      proxyChecked(from.full(), "", 0,
                   from.full() + " is no SOCKS5 proxy by its service discovery");
      return;
    }
    // Second step of the check: a service that calls itself a proxy is now asked for its address,
    // and handleIqID() passes the result to proxyChecked().
    gloox::IQ iq(gloox::IQ::Get, from, newStanzaId());
    iq.addExtension(new S5bQuery(S5bQuery::ask()));
    pending_[iq.id()] = {kCheckAskContext, from.full()};
    client_->ask(iq, this, kCheckAskContext);
    return;
  }
  // The first service that proves to be a proxy is taken; later answers find proxyJid_ set and are
  // ignored.
  if (context != kInfoContext || !proxyJid_.empty() || !proxy) return;
  proxyJid_ = from.full();
  askProxy(proxyJid_);
}

void Socks5Manager::handleDiscoError(const gloox::JID& from, const gloox::Error*, int context) {
  // A failed query to one of the listed services is passed over in silence, as another may still
  // be the proxy.
  if (context == kItemsContext)
    log("no SOCKS5 proxy: service discovery on " + from.full() + " failed");
  if (context == kCheckInfoContext)
    proxyChecked(from.full(), "", 0, "service discovery of " + from.full() + " failed");
}

void Socks5Manager::askProxy(const std::string& jid) {
  if (!client_) return;
  gloox::IQ iq(gloox::IQ::Get, gloox::JID(jid), newStanzaId());
  iq.addExtension(new S5bQuery(S5bQuery::ask()));
  // Recorded before the question goes out, so that the answer finds its entry.
  pending_[iq.id()] = {kAskContext, jid};
  client_->ask(iq, this, kAskContext);
}

// ---- as requester -------------------------------------------------------------------------

bool Socks5Manager::open(const std::string& peer, const std::string& application) {
  // True means only that the request was sent; the outcome comes later through the listener or
  // failed_. On false nothing is kept and failed_ is not called.
  if (!online_ || !client_ || !enabled()) return false;
  auto offer = std::make_unique<Offer>();
  // Hosts are listed in the configured order of preference, leaving out a kind that is not ready
  // yet.
  for (const std::string& kind : options_.order) {
    if (kind == "direct" && listenFd_ >= 0)
      offer->hosts.push_back(StreamHost{ownJid(), listenAddress_, listenPort_});
    if (kind == "proxy" && proxyPort_ != 0)
      offer->hosts.push_back(StreamHost{proxyJid_, proxyHost_, proxyPort_});
  }
  offer->sid = newStanzaId();
  offer->key = newStreamKey();
  if (offer->hosts.empty() || offer->sid.empty() || offer->key.empty()) return false;
  offer->peer = peer;
  offer->application = application;
  // Both sides must hash the same text, requester before target. handleRequest() therefore puts
  // the sender first, and a JID written differently on either side would give another hash.
  offer->hash = streamHash(offer->sid, ownJid(), peer);
  offer->deadlineMs = now() + kOfferMs;
  gloox::IQ iq(gloox::IQ::Set, gloox::JID(peer), newStanzaId());
  iq.addExtension(
      new S5bQuery(S5bQuery::request(offer->sid, offer->hosts, application, offer->key)));
  pending_[iq.id()] = {kRequestContext, offer->sid};
  // Copied because the offer is moved into the map in the next statement, where offer->sid could
  // no longer serve as the key.
  std::string sid = offer->sid;
  offers_[sid] = std::move(offer);
  client_->ask(iq, this, kRequestContext);
  return true;
}

// Sorts an answer by what pending_ recorded for its id, where the subject is a proxy's JID or a
// stream id. The entry is removed at once, so a repeated answer has no effect.
void Socks5Manager::handleIqID(const gloox::IQ& iq, int context) {
  auto it = pending_.find(iq.id());
  if (it == pending_.end()) return;
  // A copy, not a reference: the entry is erased on the next line while both values are still
  // needed.
  auto [what, subject] = it->second;
  pending_.erase(it);
  if (what == kAskContext || what == kCheckAskContext) {
    // The gate saw to it that the answer comes from the JID asked; the address must be its own.
    const S5bQuery* q = iq.findExtension<S5bQuery>(kExtS5b);
    const StreamHost* host = nullptr;
    if (iq.subtype() == gloox::IQ::Result && q)
      for (const StreamHost& h : q->hosts())
        if (!host && h.port != 0 && !h.host.empty() && (h.jid.empty() || sameJid(h.jid, subject)))
          host = &h;
    if (what == kCheckAskContext) {
      if (host)
        proxyChecked(subject, host->host, host->port, "");
      else
        proxyChecked(subject, "", 0, subject + " gave no streamhost of its own");
      return;
    }
    if (!host) {
      log("no SOCKS5 proxy: " + subject + " gave no streamhost");
      return;
    }
    // Stored in its parsed form, since tryNextHost() compares it with the parsed JID of an offered
    // host.
    proxyJid_ = gloox::JID(subject).full();
    proxyHost_ = host->host;
    proxyPort_ = host->port;
    log("SOCKS5 proxy " + proxyJid_ + " at " + where(proxyHost_, proxyPort_));
    return;
  }
  // The offer may have timed out in tick() before the answer came, which is then ignored.
  auto o = offers_.find(subject);
  if (o == offers_.end()) return;
  if (what == kRequestContext && context == kRequestContext)
    answered(*o->second, iq);
  else if (what == kActivateContext)
    activated(*o->second, iq);
}

// The offer lives in offers_, and fail() and opened() take it out and destroy it. Nothing may
// touch it after either call, which is why each is followed by a return.
void Socks5Manager::answered(Offer& offer, const gloox::IQ& iq) {
  if (iq.subtype() != gloox::IQ::Result) {
    fail(offer.sid, "refused by the far side (" + conditionOf(iq) + ")");
    return;
  }
  const S5bQuery* q = iq.findExtension<S5bQuery>(kExtS5b);
  std::string used = q ? q->usedJid() : "";
  offer.packed = q && q->packed();
  for (const StreamHost& h : offer.hosts) {
    if (h.jid != used) continue;
    if (used == ownJid()) {
      // The greeter must have delivered the socket before the answer arrives; the claim alone is
      // not enough.
      if (offer.directFd < 0) {
        fail(offer.sid, "the far side names our streamhost but never reached it");
        return;
      }
      int fd = offer.directFd;
      // Cleared before opened(), or the offer's destructor would close the socket the stream now
      // uses.
      offer.directFd = -1;
      opened(offer.sid, fd, "socks5 direct " + where(h.host, h.port));
      return;
    }
    dialProxy(offer, h);
    return;
  }
  fail(offer.sid, "the far side used a streamhost never offered (" + used + ")");
}

// Connects to the proxy under the same hash the target used, and asks for activation once that
// connection stands. The callback keeps only the sid, because the offer can time out during the
// dial; a socket that arrives after that is closed.
void Socks5Manager::dialProxy(Offer& offer, const StreamHost& host) {
  std::string sid = offer.sid;
  offer.proxy = host.jid;
  offer.dialer = std::make_unique<Socks5Dialer>(
      loop_, host.host, host.port, offer.hash, options_.hostTimeoutMs,
      [this, sid](int fd, const std::string& error) {
        auto it = offers_.find(sid);
        if (it == offers_.end()) {
          if (fd >= 0) ::close(fd);
          return;
        }
        Offer& o = *it->second;
        // This runs inside the dialer's own callback, so the dialer must not be destroyed here.
        retire(std::move(o.dialer));
        if (fd < 0) {
          fail(sid, "cannot reach the proxy " + o.proxy + ": " + error);
          return;
        }
        if (o.directFd >= 0) ::close(o.directFd);  // it said proxy: never mind who came direct
        o.directFd = fd;                           // held until the proxy says it joined the two
        gloox::IQ iq(gloox::IQ::Set, gloox::JID(o.proxy), newStanzaId());
        iq.addExtension(new S5bQuery(S5bQuery::activate(sid, o.peer)));
        pending_[iq.id()] = {kActivateContext, sid};
        client_->ask(iq, this, kActivateContext);
      });
  // start() can fail at once and call back before it returns. The dialer survives that because
  // retire() only sets it aside.
  offer.dialer->start();
}

void Socks5Manager::activated(Offer& offer, const gloox::IQ& iq) {
  if (iq.subtype() != gloox::IQ::Result || offer.directFd < 0) {
    fail(offer.sid,
         "the proxy " + offer.proxy + " did not activate the stream (" + conditionOf(iq) + ")");
    return;
  }
  int fd = offer.directFd;
  offer.directFd = -1;
  opened(offer.sid, fd, "socks5 proxy " + offer.proxy);
}

void Socks5Manager::opened(const std::string& sid, int fd, const std::string& transport) {
  // The caller guarantees that the sid is present; it is not checked. The offer leaves the map
  // before the listener is called, while the local pointer keeps it alive, along with any sid that
  // refers into it.
  auto it = offers_.find(sid);
  std::unique_ptr<Offer> offer = std::move(it->second);
  offers_.erase(it);
  Socks5Stream& s =
      adopt(fd, offer->peer, offer->application, true, offer->key, offer->packed, transport);
  // A stream that already ended while starting is not announced.
  if (!s.isDone()) listener_.bytestreamOpened(s);
}

// An unknown sid is ignored, so an offer is reported as failed once at most. failed_ comes last,
// when the offer is already out of the map.
void Socks5Manager::fail(const std::string& sid, const std::string& why) {
  auto it = offers_.find(sid);
  if (it == offers_.end()) return;
  std::unique_ptr<Offer> offer = std::move(it->second);
  offers_.erase(it);
  retire(std::move(offer->dialer));
  if (failed_) failed_(offer->peer, offer->application, why);
}

// ---- as target ----------------------------------------------------------------------------

bool Socks5Manager::handleIq(const gloox::IQ& iq) {
  const S5bQuery* q = iq.findExtension<S5bQuery>(kExtS5b);
  if (!q || iq.subtype() != gloox::IQ::Set) return false;
  handleRequest(iq, *q);
  return true;
}

// Decides whether a request is taken, then starts the attempt. The host check comes first, then a
// repeated id, the limit per peer and finally admit_, so the owner is asked only about requests
// that pass the rest.
void Socks5Manager::handleRequest(const gloox::IQ& iq, const S5bQuery& request) {
  const std::string from = iq.from().full();
  std::string condition, why;
  std::vector<StreamHost> hosts = usableHosts(request, from, options_, &condition, &why);
  // A stored sid has passed sidChars() and holds no newline, so sender and id cannot run together
  // into another pair's key.
  std::string key = from + '\n' + request.sid();
  // Counts attempts in progress and live streams with this peer, including streams opened from
  // this side. With eight of them a further request is refused.
  int fromPeer = 0;
  for (auto& [k, a] : attempts_)
    if (a->from == from) ++fromPeer;
  for (auto& s : streams_)
    if (!s->isDone() && s->peer() == from) ++fromPeer;
  if (!hosts.empty()) {
    if (attempts_.count(key)) {
      condition = "conflict";
      why = "stream id already in use";
    } else if (fromPeer >= kMaxPerPeer) {
      condition = "resource-constraint";
      why = "too many streams at once";
    } else if (!admit_) {
      condition = "not-acceptable";
      why = "nobody takes streams";
    } else {
      // An empty answer admits the stream. A refusal that leaves condition alone goes out with the
      // "bad-request" preset by usableHosts().
      why = admit_(iq.from(), request.application(), &condition);
    }
  }
  if (hosts.empty() || !why.empty()) {
    reply(from, iq.id(), condition, nullptr);
    if (refused_) refused_(from, why);
    return;
  }
  auto a = std::make_unique<Attempt>(loop_);
  a->from = from;
  a->iqId = iq.id();
  a->sid = request.sid();
  a->application = request.application();
  a->key = request.key();
  a->packed = request.packed();
  a->hash = streamHash(a->sid, from, ownJid());
  a->hosts = std::move(hosts);
  // Fixed by the offer alone: how long its streamhosts took to fail tells nothing.
  a->refuseAtMs = now() + static_cast<std::int64_t>(a->hosts.size()) * options_.hostTimeoutMs;
  attempts_[key] = std::move(a);
  tryNextHost(key);
}

// Moves an attempt on to its next host, or to the refusal when none is left. It is called again
// through hostFailed() after each failure, and as next only grows this comes to an end.
void Socks5Manager::tryNextHost(const std::string& key) {
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  Attempt& a = *it->second;
  a.stopTimer();
  a.checking.clear();
  if (a.next >= a.hosts.size()) {
    refuseAttempt(key);
    return;
  }
  // Copied, because a dial that fails at once can run on until the attempt that owns the list is
  // erased.
  const StreamHost h = a.hosts[a.next++];
  // No slot runs past the refusal. With two hosts of 3000 ms each, a second one started late at
  // 3010 ms would end at 6010 and is cut to 6000.
  a.slotEndMs = std::min(now() + options_.hostTimeoutMs, a.refuseAtMs);
  // This time includes waiting for a proxy's own answers, not just the dial; dialHost() gives the
  // dialer what is left.
  a.timer = loop_.startTimer(
      static_cast<int>(std::max<std::int64_t>(1, a.slotEndMs - now())), [this, key] {
        hostFailed(key, "no answer within " + std::to_string(options_.hostTimeoutMs) + " ms");
      });
  if (h.jid == a.from) {
    dialHost(key, h.host, h.port, !options_.localHosts);
    return;
  }
  if (!proxyJid_.empty() && proxyPort_ != 0 && gloox::JID(h.jid).full() == proxyJid_) {
    // Our own server's proxy, at the address it gave us.
    dialHost(key, proxyHost_, proxyPort_, false);
    return;
  }
  // A proxy the contact names: only at the address it gives itself, asked by us.
  std::string jid = gloox::JID(h.jid).full();
  // An expired verdict, or a question that stayed unanswered too long, is forgotten here and asked
  // anew below.
  auto c = checks_.find(jid);
  if (c != checks_.end() && now() >= c->second.untilMs) {
    checks_.erase(c);
    c = checks_.end();
  }
  if (c != checks_.end() && c->second.state == ProxyCheck::State::kGood) {
    dialHost(key, c->second.host, c->second.port, !options_.localHosts);
    return;
  }
  if (c != checks_.end() && c->second.state == ProxyCheck::State::kBad) {
    hostFailed(key, c->second.why);
    return;
  }
  // Set before checkProxy(), since proxyChecked() finds the waiting attempts by this field.
  // Several attempts can wait for one check, and only the first sends the question.
  a.checking = jid;
  if (c == checks_.end()) checkProxy(jid);
}

// Opens the check with a service discovery query. Without a client the entry just stays in
// progress, and the attempt ends its slot by its timer.
void Socks5Manager::checkProxy(const std::string& jid) {
  ProxyCheck& c = checks_[jid];
  c.state = ProxyCheck::State::kAsking;
  c.untilMs = now() + 2LL * options_.hostTimeoutMs;  // a proxy that never answers is asked again
  if (!client_) return;
  client_->askDiscoInfo(gloox::JID(jid), this, kCheckInfoContext);
}

// Stores the verdict on a proxy and lets the attempts waiting for it go on. An empty why means
// good; otherwise it is the error those attempts record.
void Socks5Manager::proxyChecked(const std::string& jid, const std::string& host, int port,
                                 const std::string& why) {
  ProxyCheck& c = checks_[jid];
  c.state = why.empty() ? ProxyCheck::State::kGood : ProxyCheck::State::kBad;
  c.host = host;
  c.port = port;
  c.why = why;
  c.untilMs = now() + (why.empty() ? kProxyGoodMs : kProxyBadMs);
  // The keys are collected first because hostFailed() can erase an attempt, which would upset a
  // loop running over the map itself.
  std::vector<std::string> waiting;
  for (auto& [k, a] : attempts_)
    if (a->checking == jid) waiting.push_back(k);
  for (const std::string& k : waiting) {
    attempts_[k]->checking.clear();
    if (why.empty())
      dialHost(k, host, port, !options_.localHosts);
    else
      hostFailed(k, why);
  }
}

// The key must be in attempts_: for a missing one the lookup would insert an empty pointer and
// then follow it.
void Socks5Manager::dialHost(const std::string& key, const std::string& host, int port,
                             bool checkAddress) {
  Attempt& a = *attempts_[key];
  // If a slot of 3000 ms has spent 1200 on checking the proxy, the dialer gets 1800. The lower
  // bound of 1 keeps an overrun slot from giving zero or a negative time.
  int left = static_cast<int>(std::max<std::int64_t>(1, a.slotEndMs - now()));
  a.dialer = std::make_unique<Socks5Dialer>(
      loop_, host, port, a.hash, left, [this, key, host, port](int fd, const std::string& error) {
        auto it = attempts_.find(key);
        if (it == attempts_.end()) {
          if (fd >= 0) ::close(fd);
          return;
        }
        retire(std::move(it->second->dialer));
        if (fd >= 0) {
          reached(key, fd);
          return;
        }
        hostFailed(key, where(host, port) + ": " + error);
      });
  // The filter has to be in place before start(), as it is applied to each address just before the
  // connect.
  if (checkAddress) a.dialer->setFilter(localAddressKind);
  // Must stay the last statement: a failure inside start() calls back at once and may erase the
  // attempt behind a.
  a.dialer->start();
}

// Reached from the slot timer, a failed dial or a bad proxy verdict. The dialer may be absent, or
// still at work when the timer was first. next - 1 is valid because tryNextHost() advances next
// before any of these can happen.
void Socks5Manager::hostFailed(const std::string& key, const std::string& error) {
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  Attempt& a = *it->second;
  retire(std::move(a.dialer));
  a.errors.push_back(a.hosts[a.next - 1].jid + " " + error);
  tryNextHost(key);
}

// The error goes out when the offer's time is over, never sooner.
void Socks5Manager::refuseAttempt(const std::string& key) {
  // With two hosts of 3000 ms each that both fail within 1000 ms, the error still waits until 6000
  // ms after the request. The first pass only sets a timer, and the second sends the error.
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  Attempt& a = *it->second;
  a.stopTimer();
  std::int64_t wait = a.refuseAtMs - now();
  if (wait > 0) {
    a.timer = loop_.startTimer(static_cast<int>(wait), [this, key] {
      auto found = attempts_.find(key);
      if (found == attempts_.end()) return;
      // Zero makes the remaining wait negative, so the second pass goes through even if the timer
      // fired slightly early.
      found->second->refuseAtMs = 0;
      refuseAttempt(key);
    });
    return;
  }
  std::string why = "no streamhost reached";
  for (const std::string& e : a.errors) why += "; " + e;
  // The contact learns only the condition; the reasons for each host stay in the local log.
  reply(a.from, a.iqId, "item-not-found", nullptr);
  log("SOCKS5 bytestream from " + a.from + " not taken: " + why);
  attempts_.erase(it);
}

// Ends an attempt with success. It leaves the map first, so late callbacks for this key find
// nothing, and its timer is stopped before it could try another host.
void Socks5Manager::reached(const std::string& key, int fd) {
  std::unique_ptr<Attempt> a = std::move(attempts_[key]);
  attempts_.erase(key);
  a->stopTimer();
  const StreamHost& h = a->hosts[a->next - 1];
  S5bQuery used = S5bQuery::used(a->sid, h.jid, a->packed);
  // The answer goes out before the stream starts, because the initiator waits for it to learn
  // which host was used.
  reply(a->from, a->iqId, "", &used);
  std::string transport =
      h.jid == a->from ? "socks5 direct " + where(h.host, h.port) : "socks5 proxy " + h.jid;
  Socks5Stream& s = adopt(fd, a->from, a->application, false, a->key, a->packed, transport);
  if (!s.isDone() && accepted_) accepted_(s);
}

void Socks5Manager::reply(const std::string& to, const std::string& id,
                          const std::string& condition, const S5bQuery* query) {
  // Without a client there is nobody to send through, and the answer is dropped. An empty
  // condition means a result, any other an error.
  if (!client_) return;
  if (condition.empty()) {
    gloox::IQ result(gloox::IQ::Result, gloox::JID(to), id);
    if (query) result.addExtension(new S5bQuery(*query));
    client_->send(result);
    return;
  }
  gloox::IQ error(gloox::IQ::Error, gloox::JID(to), id);
  addCondition(error, condition);
  client_->send(error);
}

// ---- streams ------------------------------------------------------------------------------

Socks5Stream& Socks5Manager::adopt(int fd, const std::string& peer, const std::string& application,
                                   bool initiator, const std::string& key, bool packed,
                                   const std::string& transport) {
  streams_.push_back(std::make_unique<Socks5Stream>(loop_, listener_, fd, peer, application,
                                                    initiator, key, options_.window, transport));
  // The reference outlives growth of the list, which holds pointers. It ends when tick() removes a
  // finished stream or abortAll() clears the list.
  Socks5Stream& s = *streams_.back();
  // True when the text begins with "socks5 proxy", so the wording the callers choose for transport
  // decides this setting and is not just for display.
  s.setNudging(transport.rfind("socks5 proxy", 0) == 0);
  s.setSocketBuffer(options_.socketBuffer);
  s.setPacked(packed);
  // The settings above are made before start(), so the stream begins with them.
  s.start();
  return s;
}

// Takes over a dialer that may be running its callback and destroys it from a posted task. A null
// pointer is accepted, so callers need not check. The first such task clears the whole list, and
// later ones may find it empty.
void Socks5Manager::retire(std::unique_ptr<Socks5Dialer> dialer) {
  if (!dialer) return;
  retired_.push_back(std::move(dialer));
  std::weak_ptr<int> token = alive_;
  loop_.post([this, token] {
    if (!token.expired()) retired_.clear();
  });
}

void Socks5Manager::abortAll(const std::string& why) {
  // Streams are told the reason, while pending offers and attempts go quietly in abortPending().
  for (auto& s : streams_) s->abort(why);
  streams_.clear();
  abortPending();
}

// Neither failed_ nor an error to the contact results from this. Sockets held by offers are closed
// by their destructor, and attempts stop their timers the same way.
void Socks5Manager::abortPending() {
  for (auto& [sid, o] : offers_) retire(std::move(o->dialer));
  offers_.clear();
  for (auto& [k, a] : attempts_) retire(std::move(a->dialer));
  attempts_.clear();
  pending_.clear();
}

// Periodic upkeep: drives the streams, removes finished ones, fails overdue offers and flushes the
// folded log lines. Offers have no timer of their own, so their 10 s limit is only as exact as the
// calls to this method.
void Socks5Manager::tick(std::int64_t nowMs) {
  for (auto& s : streams_) s->tick(nowMs);
  for (auto it = streams_.begin(); it != streams_.end();)
    it = (*it)->isDone() ? streams_.erase(it) : std::next(it);
  // Collected first, because fail() erases from offers_ and would invalidate the iterator of a
  // loop over it.
  std::vector<std::string> late;
  for (auto& [sid, o] : offers_)
    if (nowMs >= o->deadlineMs) late.push_back(sid);
  for (const std::string& sid : late)
    fail(sid, "no SOCKS5 bytestream within " + std::to_string(kOfferMs / 1000) + " s");
  drops_.flush(nowMs);
}

}  // namespace xmpp
