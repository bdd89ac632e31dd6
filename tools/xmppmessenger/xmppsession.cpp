#include "xmppsession.h"

#include <gloox/capabilities.h>
#include <gloox/disco.h>
#include <gloox/error.h>
#include <gloox/loghandler.h>
#include <gloox/rostermanager.h>
#include <gloox/subscription.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "stanzaerror.h"
#include "starttls.h"

namespace xmpp {
namespace {

constexpr int kMaxBackoffSeconds = 30;
// What a man in the middle can cause is retried too, but less often: the line may be clean
// again in a minute, or the server's certificate renewed in a day.
constexpr int kMaxUntrustedBackoffSeconds = 300;

constexpr std::int64_t kSignInLimitMs = 30000;
// The server is asked for its acknowledgement of what gloox keeps for a resumption when this
// many stanzas wait, or once the line has been quiet a moment: its answer, sent right away,
// would otherwise hold a reply behind it for a round trip (the server's TCP waits for the
// acknowledgement of a small segment before it sends the next).
constexpr int kAckEvery = 64;
constexpr std::int64_t kAckQuietMs = 250;
constexpr std::int64_t kAckLatestMs = 10000;
constexpr int kTickMs = 250;
// A server that speaks only older versions often just hangs up on our greeting.
const std::string kInTls =
    " during the TLS handshake (this messenger speaks TLS 1.2 and TLS 1.3 only)";

const char* authText(gloox::AuthenticationError e) {
  switch (e) {
    case gloox::SaslNotAuthorized:
    case gloox::NonSaslNotAuthorized:
      return "not authorized (wrong password or no such account)";
    case gloox::SaslTemporaryAuthFailure:
      return "temporary authentication failure";
    case gloox::SaslMechanismTooWeak:
      return "mechanism too weak";
    case gloox::SaslInvalidMechanism:
      return "invalid mechanism";
    case gloox::SaslAborted:
      return "aborted";
    default:
      return "authentication failed";
  }
}

unsigned srvRandom(unsigned upTo) {
  static std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>(0, upTo)(engine);
}

// These three split gloox's combined subscription states into single questions. "To" means we
// receive the contact's presence, "from" means the contact receives ours, and "asked" means our
// own request is still unanswered. S10nFromOut, for example, answers yes to both hasFrom() and
// askedTo().
bool hasTo(gloox::SubscriptionType s) {
  return s == gloox::S10nTo || s == gloox::S10nToIn || s == gloox::S10nBoth;
}
bool hasFrom(gloox::SubscriptionType s) {
  return s == gloox::S10nFrom || s == gloox::S10nFromOut || s == gloox::S10nBoth;
}
bool askedTo(gloox::SubscriptionType s) {
  return s == gloox::S10nNoneOut || s == gloox::S10nNoneOutIn || s == gloox::S10nFromOut;
}

std::string subscriptionName(gloox::SubscriptionType s) {
  if (s == gloox::S10nBoth) return "both";
  if (hasTo(s)) return "to";
  if (hasFrom(s)) return "from";
  return "none";
}

}  // namespace

void XmppSession::GlooxLog::handleLog(gloox::LogLevel, gloox::LogArea, const std::string& text) {
  if (log) log("gloox: " + text.substr(0, 300));
}

XmppSession::XmppSession(XmppLoop& loop, const XmppConfig& config, std::string password,
                         Listener& listener, Log log)
    : loop_(loop),
      config_(config),
      password_(std::move(password)),
      listener_(listener),
      log_(std::move(log)),
      refusals_(10000, log_) {
  glooxLog_.log = log_;
}

XmppSession::~XmppSession() {
  if (lookupWatch_ != 0) loop_.unwatch(lookupWatch_);
  if (tickTimer_ != 0) loop_.stopTimer(tickTimer_);
  if (attemptTimer_ != 0) loop_.stopTimer(attemptTimer_);
  client_.reset();
  retired_.clear();
  std::fill(password_.begin(), password_.end(), '\0');
}

std::int64_t XmppSession::now() const {
  using namespace std::chrono;
  // A steady clock, so setting the system time cannot trigger or delay a limit. tick() compares
  // these values with lastReceiveMs(), so both have to count on the same clock.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

LoopConnection* XmppSession::connection() const {
  // The cast holds because newClient() installs a LoopConnection in each client; another
  // connection type there would break it.
  return client_ ? static_cast<LoopConnection*>(client_->connectionImpl()) : nullptr;
}

std::string XmppSession::localAddress() const {
  LoopConnection* c = connection();
  return c ? c->localAddress() : "";
}

std::string XmppSession::fullJid() const {
  // The server may bind another resource than the one asked for, so the client's own JID counts
  // once online. Before that only the configured one is known.
  if (client_ && state_ == State::kOnline) return client_->jid().full();
  return config_.jid + "/" + config_.resource;
}

void XmppSession::start() {
  if (state_ != State::kIdle) return;
  state_ = State::kConnecting;
  tickTimer_ = loop_.startTimer(kTickMs, [this] { tick(); });
  beginRound();
}

void XmppSession::stop() {
  // Set before disconnect(), so that an onDisconnect() arriving from that call ends in kStopped
  // instead of planning a retry.
  stopping_ = true;
  if (attemptTimer_ != 0) loop_.stopTimer(attemptTimer_);
  attemptTimer_ = 0;
  if (client_ && state_ == State::kOnline) {
    client_->setPresence(gloox::Presence::Unavailable, 0);
    client_->disconnect();
  }
  state_ = State::kStopped;
}

void XmppSession::newClient() {
  retireClient();
  gloox::JID jid(config_.jid + "/" + config_.resource);
  client_ = std::make_unique<XmppClient>(jid, password_);
  outcome_ = std::make_shared<TlsOutcome>();
  bool direct = endpoint_.directTls;
  // No plain sign-in: STARTTLS is required, or the connection is TLS from its first byte.
  client_->setTls(direct ? gloox::TLSDisabled : gloox::TLSRequired);
  client_->setCompression(false);
  // The -PLUS bit is never chosen (our TLS offers no channel binding), but without it gloox
  // announces "y," in SCRAM's first message and then proves "n,,", which servers refuse.
  // PLAIN hands the server the password itself: only when the user allowed it.
  client_->setSASLMechanisms(gloox::SaslMechScramSha1 | gloox::SaslMechScramSha1Plus |
                             (config_.allowPlain ? gloox::SaslMechPlain : 0));
  client_->setStreamManagement(true, true);
  LoopConnection::Options options;
  options.host = endpoint_.host;
  options.port = endpoint_.port;
  options.directTls = direct;
  options.domain = jid.server();
  options.caFile = config_.caFile;
  options.outcome = outcome_;
  client_->setConnectionImpl(new LoopConnection(client_.get(), loop_, options));
  if (!direct)
    client_->setEncryptionImpl(new StartTls(client_.get(), jid.server(), config_.caFile, outcome_,
                                            [this](const std::string& why) {
                                              if (LoopConnection* c = connection()) c->drop(why);
                                            }));
  client_->setOverflow([this](const std::string& why) {
    if (LoopConnection* c = connection()) c->drop(why);
  });
  client_->registerConnectionListener(this);
  // gloox's warnings are events too; its XML never reaches the log (it would carry secrets).
  client_->logInstance().registerLogHandler(
      gloox::LogLevelWarning,
      gloox::LogAreaAll & ~(gloox::LogAreaXmlIncoming | gloox::LogAreaXmlOutgoing), &glooxLog_);
  client_->rosterManager()->registerRosterListener(this, true);
  client_->registerPresenceHandler(this);
  client_->registerStanzaExtension(new gloox::Capabilities());
  // What contacts see; the gate shows strangers a plain client instead. The capabilities in
  // our presence are the hash of exactly this.
  client_->disco()->setIdentity("client", "pc", "pontra");
  client_->disco()->setVersion("xmppmessenger", "1");
  client_->disco()->addFeature("http://jabber.org/protocol/ibb");
  client_->disco()->addFeature("http://jabber.org/protocol/bytestreams");
  client_->gate().setLog(log_);
  client_->gate().setContacts([this](const std::string& bare) { return isContact(bare); });
  advertised_.clear();
  for (const std::string& f : features_) client_->disco()->addFeature(f);
  advertised_ = features_;
  client_->setPresence(presence_, 0);
  resumedNow_ = false;
  ackRequestedAt_ = 0;
  listener_.clientCreated(*client_);
}

// A client is never destroyed under one of its own calls, and its list of connection
// listeners is not changed under them either: a session that ends inside onDisconnect is
// retired while gloox walks that list.
void XmppSession::retireClient() {
  if (!client_) return;
  client_->removePresenceHandler(this);
  client_->rosterManager()->removeRosterListener();
  retired_.push_back(std::move(client_));
  std::weak_ptr<int> token = alive_;
  loop_.post([this, token] {
    if (token.expired()) return;
    for (auto& c : retired_) c->removeConnectionListener(this);
    retired_.clear();
  });
}

// A fresh round of sign-in: where the server is (the DNS service records of the domain, unless
// the settings name it), then the first place of the list.
void XmppSession::beginRound() {
  endpoints_.clear();
  nextEndpoint_ = 0;
  if (!looksUpServer(config_)) {
    std::string why;
    endpoints_ = serverEndpoints(config_, {}, {}, srvRandom, &why);
    tryNextEndpoint();
    return;
  }
  if (lookup_) return;
  bool direct = config_.tls == TlsMode::kDirect;
  lookup_ = SrvJob::start(domain(), !config_.tlsGiven || !direct, !config_.tlsGiven || direct);
  if (!lookup_) {
    looked();
    return;
  }
  lookupWatch_ = loop_.watchReadable(lookup_->pipe[0], [this] { looked(); });
}

void XmppSession::looked() {
  if (lookupWatch_ != 0) loop_.unwatch(lookupWatch_);
  lookupWatch_ = 0;
  std::shared_ptr<SrvJob> job = std::move(lookup_);
  lookup_.reset();
  if (stopping_) return;
  std::string why;
  endpoints_ = job ? serverEndpoints(config_, job->startTls, job->directTls, srvRandom, &why)
                   : serverEndpoints(config_, {}, {}, srvRandom, &why);
  if (endpoints_.empty()) {
    std::string line = failures_.line("sign-in failed: " + why, backoffSeconds_);
    if (!line.empty()) log_(line);
    scheduleAttempt(true, kMaxBackoffSeconds);
    return;
  }
  std::string places;
  for (const ServerEndpoint& e : endpoints_)
    places += (places.empty() ? "" : ", ") + e.host + " port " + std::to_string(e.port) +
              (e.directTls ? " (direct TLS)" : " (STARTTLS)");
  places = (endpoints_[0].fromSrv ? "the DNS service records of " + domain() + " name "
                                  : domain() + " has no DNS service records: ") +
           places;
  if (places != placesLogged_) log_(places);
  placesLogged_ = places;
  tryNextEndpoint();
}

void XmppSession::tryNextEndpoint() {
  if (nextEndpoint_ >= endpoints_.size()) return;
  endpoint_ = endpoints_[nextEndpoint_++];
  newClient();
  attempt();
}

std::string XmppSession::domain() const {
  return config_.jid.substr(config_.jid.find('@') + 1);
}

void XmppSession::attempt() {
  if (!client_ || stopping_) return;
  attemptStarted_ = now();
  XmppClient::seedRandom();
  client_->connect(false);
}

void XmppSession::scheduleAttempt(bool fresh, int maxSeconds) {
  if (attemptTimer_ != 0 || stopping_) return;
  int delay = std::min(backoffSeconds_, maxSeconds);
  backoffSeconds_ = std::min(delay * 2, maxSeconds);
  attemptTimer_ = loop_.startTimer(delay * 1000, [this, fresh] {
    loop_.stopTimer(attemptTimer_);
    attemptTimer_ = 0;
    if (state_ == State::kStopped) return;
    if (fresh)
      beginRound();
    else
      attempt();
  });
}

void XmppSession::endSession(const std::string& why) {
  state_ = State::kConnecting;
  roster_.clear();
  asking_.clear();
  listener_.sessionEnded(why);
  retireClient();
}

void XmppSession::tick() {
  std::int64_t t = now();
  if (client_) client_->gate().tick(t);
  refusals_.flush(t);
  LoopConnection* c = connection();
  bool attempting = state_ == State::kConnecting || state_ == State::kResuming;
  if (attempting && c && c->state() != gloox::StateDisconnected &&
      t - attemptStarted_ > kSignInLimitMs) {
    c->drop("signing in took too long");
  }
  if (state_ == State::kResuming && t - lostAt_ > config_.resumeSeconds * 1000LL) {
    if (attemptTimer_ != 0) loop_.stopTimer(attemptTimer_);
    attemptTimer_ = 0;
    endSession("not resumed within " + std::to_string(config_.resumeSeconds) + " s");
    scheduleAttempt(true, kMaxBackoffSeconds);
    return;
  }
  if (state_ != State::kOnline || !c) return;
  // A server silent for PINGSECONDS is pinged; one that leaves the ping unanswered as long
  // again is taken as gone.
  std::int64_t ping = config_.pingSeconds * 1000LL;
  bool outstanding = pingSent_ > c->lastReceiveMs();
  if (outstanding && t - pingSent_ >= ping) {
    c->drop("no answer from the server for " + std::to_string((t - c->lastReceiveMs()) / 1000) +
            " s");
    return;
  }
  if (!outstanding && t - c->lastReceiveMs() >= ping) {
    pingSent_ = t;
    client_->xmppPing(gloox::JID(client_->jid().server()), this);
  }
  if (client_->streamManaged() && client_->sentStanzas() != ackRequestedAt_ &&
      (t - lastSentMs_ >= kAckQuietMs || t - ackRequestTime_ >= kAckLatestMs)) {
    ackRequestTime_ = t;
    ackRequestedAt_ = client_->sentStanzas();
    client_->reqStreamManagement();
  }
}

void XmppSession::noteSent() {
  lastSentMs_ = now();
  if (state_ != State::kOnline || !client_->streamManaged()) return;
  if (client_->sentStanzas() - ackRequestedAt_ < kAckEvery) return;
  ackRequestedAt_ = client_->sentStanzas();
  ackRequestTime_ = lastSentMs_;
  client_->reqStreamManagement();
}

// ---- gloox::ConnectionListener ------------------------------------------------------------

void XmppSession::onConnect() {
  backoffSeconds_ = 1;
  failures_.reset();
  std::weak_ptr<int> token = alive_;
  if (state_ == State::kResuming && resumedNow_) {
    state_ = State::kOnline;
    ++resumed_;
    client_->rearmResumption();
    log_("session resumed as " + client_->jid().full() + " after " +
         std::to_string((now() - lostAt_) / 1000) + " s");
    // gloox sends again what the server had not received right after this call; anything
    // new must follow it.
    loop_.post([this, token] {
      if (!token.expired() && state_ == State::kOnline) listener_.sessionOnline(true);
    });
    return;
  }
  if (state_ == State::kResuming) {
    // Signed in afresh instead: whatever the lost session carried is gone. Ending it detached
    // the bytestreams from the client, which carries the new session.
    log_("streams of the lost session are gone: the server started a new one");
    listener_.sessionEnded("the session could not be resumed");
    listener_.clientCreated(*client_);
  }
  state_ = State::kOnline;
  ++signins_;
  log_("signed in as " + client_->jid().full() + " (" + outcome_->description + ")");
  subscribeConfigured();
  loop_.post([this, token] {
    if (!token.expired() && state_ == State::kOnline) listener_.sessionOnline(false);
  });
}

std::string XmppSession::describe(gloox::ConnectionError e) const {
  switch (e) {
    case gloox::ConnStreamError:
      return "stream error " + std::to_string(client_ ? client_->streamError() : 0);
    case gloox::ConnStreamClosed:
      if (outcome_ && outcome_->handshaking) return "the server closed the connection" + kInTls;
      return "the server closed the connection";
    case gloox::ConnIoError:
      if (connection() && !connection()->dropReason().empty()) return connection()->dropReason();
      if (outcome_ && outcome_->handshaking) return "the connection broke" + kInTls;
      return "the connection broke";
    case gloox::ConnParseError:
      return "the server sent malformed XML";
    case gloox::ConnConnectionRefused:
      return "cannot connect to " + endpoint_.host + " port " + std::to_string(endpoint_.port);
    case gloox::ConnDnsError:
      return "cannot resolve " + endpoint_.host;
    case gloox::ConnTlsFailed:
      return outcome_ && !outcome_->failure.empty() ? outcome_->failure : "TLS failed";
    case gloox::ConnUserDisconnected:
      return "the session was given up";
    default:
      return "connection error " + std::to_string(e);
  }
}

// No mechanism both sides have: what the server offered, and whether ALLOWPLAIN would help.
std::string XmppSession::mechanismRefusal() const {
  std::string list;
  bool plain = false;
  for (const std::string& m : client_->offeredMechanisms()) {
    list += (list.empty() ? "" : ", ") + m.substr(0, 40);
    plain = plain || m == "PLAIN";
    if (list.size() > 200) break;
  }
  if (list.empty()) list = "no mechanism";
  if (plain && !config_.allowPlain)
    return "the server offers " + list +
           "; this messenger signs in with SCRAM-SHA-1, and with PLAIN (which hands the server "
           "the password itself) only when ALLOWPLAIN = 1";
  return "the server offers " + list + ", none of which this messenger uses (SCRAM-SHA-1" +
         (config_.allowPlain ? ", PLAIN)" : ")");
}

// The refusals that retrying cannot mend: what the server said once TLS showed it is the
// account's server, and what is wrong with the settings here; "" for everything else.
std::string XmppSession::refusal(gloox::ConnectionError e) const {
  bool trusted = outcome_ && outcome_->secure;
  switch (e) {
    case gloox::ConnAuthenticationFailed:
      return std::string("sign-in refused: ") + authText(client_->authError()) + " for " +
             config_.jid;
    case gloox::ConnTlsFailed:
      if (outcome_ && outcome_->local) return "certificate refused: " + outcome_->failure;
      return "";
    case gloox::ConnNoSupportedAuth:
      if (!trusted) return "";
      return "sign-in refused: " + mechanismRefusal();
    case gloox::ConnStreamError:
      if (!trusted) return "";
      if (client_->streamError() == gloox::StreamErrorNotAuthorized)
        return "sign-in refused: not authorized";
      if (client_->streamError() == gloox::StreamErrorHostUnknown)
        return "sign-in refused: the server does not serve " + client_->jid().server();
      return "";
    default:
      return "";
  }
}

// Failures that anyone on the line can cause, before TLS proved the server: retried, but with
// the longer backoff; "" for the others.
std::string XmppSession::untrusted(gloox::ConnectionError e) const {
  if (e == gloox::ConnTlsFailed && outcome_ && outcome_->certificateRefused)
    return "certificate refused: " + outcome_->failure;
  if (e == gloox::ConnTlsNotAvailable)
    return "sign-in failed: " + endpoint_.host +
           " offers no TLS (signing in without it is not done; someone on the line may have "
           "removed it)";
  return "";
}

void XmppSession::onDisconnect(gloox::ConnectionError e) {
  if (stopping_ || state_ == State::kStopped) {
    state_ = State::kStopped;
    return;
  }
  std::string refused = refusal(e);
  if (!refused.empty()) {
    state_ = State::kStopped;
    log_(refused);
    std::weak_ptr<int> token = alive_;
    loop_.post([this, token, refused] {
      if (!token.expired()) listener_.sessionRefused(refused);
    });
    return;
  }
  std::string why = describe(e);
  if (state_ == State::kOnline) {
    if (client_->streamManaged() && config_.resumeSeconds > 0) {
      state_ = State::kResuming;
      resumedNow_ = false;
      lostAt_ = now();
      log_("session lost: " + why + "; resuming for up to " +
           std::to_string(config_.resumeSeconds) + " s");
      listener_.sessionLost(why);
      scheduleAttempt(false, kMaxBackoffSeconds);
    } else {
      log_("session lost: " + why);
      endSession(why);
      scheduleAttempt(true, kMaxBackoffSeconds);
    }
    return;
  }
  if (state_ == State::kResuming) {
    scheduleAttempt(false, kMaxBackoffSeconds);
    return;
  }
  // A place that cannot be reached: the next one of the list at once.
  bool unreachable = e == gloox::ConnConnectionRefused || e == gloox::ConnDnsError ||
                     (e == gloox::ConnIoError && !(outcome_ && outcome_->secure));
  if (unreachable && nextEndpoint_ < endpoints_.size()) {
    log_("sign-in failed: " + why + "; trying " + endpoints_[nextEndpoint_].host + " port " +
         std::to_string(endpoints_[nextEndpoint_].port) + " next");
    std::weak_ptr<int> token = alive_;
    loop_.post([this, token] {
      if (!token.expired() && state_ == State::kConnecting && !stopping_) tryNextEndpoint();
    });
    return;
  }
  std::string suspect = untrusted(e);
  int maxSeconds = suspect.empty() ? kMaxBackoffSeconds : kMaxUntrustedBackoffSeconds;
  std::string line = failures_.line(suspect.empty() ? "sign-in failed: " + why : suspect,
                                    std::min(backoffSeconds_, maxSeconds));
  if (!line.empty()) log_(line);
  scheduleAttempt(true, maxSeconds);
}

void XmppSession::onResourceBindError(const gloox::Error*) {
  log_("sign-in failed: the server refused the resource " + config_.resource);
  // Dropping leads to onDisconnect(), which plans the next attempt.
  if (LoopConnection* c = connection()) c->drop("resource refused");
}

void XmppSession::onSessionCreateError(const gloox::Error*) {
  log_("sign-in failed: the server refused the session");
  if (LoopConnection* c = connection()) c->drop("session refused");
}

// The certificate was checked by our own TLS layer before gloox hears of the handshake.
bool XmppSession::onTLSConnect(const gloox::CertInfo&) {
  return true;
}

void XmppSession::onStreamEvent(gloox::StreamEvent event) {
  if (event == gloox::StreamEventSMResumed) {
    resumedNow_ = true;
  } else if (event == gloox::StreamEventSMResumeFailed) {
    // gloox leaves the stream signed in but without a resource: start over.
    std::weak_ptr<int> token = alive_;
    // Posted because it replaces the client whose callback is running. The state is tested again,
    // since the session may have been stopped or ended by then.
    loop_.post([this, token] {
      if (token.expired() || state_ != State::kResuming) return;
      endSession("the server no longer holds the session");
      // The server has just answered, so there is no reason to keep the longer waits of the resume
      // attempts.
      backoffSeconds_ = 1;
      newClient();
      attempt();
    });
  } else if (event == gloox::StreamEventSMEnableFailed) {
    log_("the server refused stream management: a lost connection will end the streams");
  }
}

// ---- roster -------------------------------------------------------------------------------

bool XmppSession::accepts(const std::string& bare) const {
  // Compares exact strings, so the configured entries must be bare JIDs in the form gloox gives
  // them: no resource, and a lower-case account and domain.
  auto in = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), bare) != list.end();
  };
  return in(config_.accept) || in(config_.subscribe);
}

bool XmppSession::isContact(const std::string& bare) const {
  auto it = roster_.find(bare);
  return it != roster_.end() && it->second.subscription == gloox::S10nBoth;
}

void XmppSession::handleRoster(const gloox::Roster& roster) {
  std::map<std::string, Contact> fresh;
  for (const auto& [jid, item] : roster) {
    if (item->jidJID().bare().empty()) {
      log_("roster item left out: '" + jid.substr(0, 80) + "' is not a valid JID");
      continue;
    }
    Contact c;
    c.subscription = item->subscription();
    auto old = roster_.find(item->jidJID().bare());
    if (old != roster_.end()) c.resources = std::move(old->second.resources);
    fresh[item->jidJID().bare()] = std::move(c);
  }
  roster_ = std::move(fresh);
  listener_.rosterChanged();
}

// Asks the configured contacts for their subscription and lets them have ours beforehand.
void XmppSession::subscribeConfigured() {
  for (const std::string& jid : config_.subscribe) {
    auto it = roster_.find(jid);
    // A contact not in the roster counts as S10nNone and gets both stanzas. With S10nNoneOut our
    // request is already pending, so only the approval is sent; with S10nFrom only the request is.
    gloox::SubscriptionType s = it == roster_.end() ? gloox::S10nNone : it->second.subscription;
    if (!hasTo(s) && !askedTo(s)) client_->rosterManager()->subscribe(gloox::JID(jid));
    if (!hasFrom(s))
      client_->send(gloox::Subscription(gloox::Subscription::Subscribed, gloox::JID(jid)));
  }
}

// removed: gloox tells of a removal before it deletes the item, which still reads as it was.
void XmppSession::syncItem(const gloox::JID& jid, bool removed) {
  if (!client_) return;
  const std::string bare = jid.bare();
  if (bare.empty()) {
    log_("roster change left out: not a valid JID");
    return;
  }
  bool was = isContact(bare);
  gloox::RosterItem* item =
      removed ? nullptr : client_->rosterManager()->getRosterItem(jid.bareJID());
  if (!item) {
    roster_.erase(bare);
  } else {
    roster_[bare].subscription = item->subscription();
  }
  // Its streams end and new ones are refused from here on (the listener hears it next).
  if (was && !isContact(bare))
    log_("contact revoked: " + bare +
         (item ? " (subscription now " + subscriptionName(item->subscription()) + ")"
               : " (removed from the roster)"));
  listener_.rosterChanged();
}

void XmppSession::handleItemAdded(const gloox::JID& jid) {
  syncItem(jid, false);
}
void XmppSession::handleItemSubscribed(const gloox::JID& jid) {
  syncItem(jid, false);
}
void XmppSession::handleItemRemoved(const gloox::JID& jid) {
  syncItem(jid, true);
}
void XmppSession::handleItemUpdated(const gloox::JID& jid) {
  syncItem(jid, false);
}
void XmppSession::handleItemUnsubscribed(const gloox::JID& jid) {
  syncItem(jid, false);
}

bool XmppSession::handleSubscriptionRequest(const gloox::JID& jid, const std::string&) {
  std::string bare = jid.bare();
  if (!accepts(bare)) {
    // Strangers may ask again and again (the server passes each on once ours is answered).
    refusals_.note("subscription " + bare, "refused subscription from " + bare, now());
    return false;
  }
  log_("accepted subscription from " + bare);
  auto in = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), bare) != list.end();
  };
  auto it = roster_.find(bare);
  gloox::SubscriptionType s = it == roster_.end() ? gloox::S10nNone : it->second.subscription;
  if (in(config_.subscribe) && !hasTo(s) && !askedTo(s))
    client_->rosterManager()->subscribe(jid.bareJID());
  return true;
}

bool XmppSession::handleUnsubscriptionRequest(const gloox::JID&, const std::string&) {
  return true;
}

void XmppSession::handleRosterError(const gloox::IQ& iq) {
  log_("the server refused a roster request: " + conditionOf(iq));
}

// ---- presence and features ----------------------------------------------------------------

// An error in answer to our presence or subscription (a contact's server that cannot be
// reached, say): told once per contact and condition, for contacts and configured JIDs only.
void XmppSession::presenceError(const gloox::Presence& presence) {
  const std::string bare = presence.from().bare();
  bool known = roster_.count(bare) > 0 || accepts(bare);
  if (!known) return;
  std::string condition = conditionOf(presence);
  const gloox::Error* e = presence.error();
  std::string text = e ? e->text() : "";
  std::string& last = presenceErrors_[bare];
  if (last == condition) return;
  last = condition;
  log_("presence error from " + bare + ": " + condition +
       (text.empty() ? "" : " (" + text.substr(0, 200) + ")"));
}

void XmppSession::handlePresence(const gloox::Presence& presence) {
  const gloox::JID& from = presence.from();
  if (presence.subtype() == gloox::Presence::Error) {
    presenceError(presence);
  } else {
    presenceErrors_.erase(from.bare());
  }
  if (from.bare() == config_.jid || from.resource().empty()) return;
  auto it = roster_.find(from.bare());
  if (it == roster_.end()) return;
  Contact& contact = it->second;
  gloox::Presence::PresenceType type = presence.subtype();
  if (type == gloox::Presence::Unavailable || type == gloox::Presence::Error) {
    if (contact.resources.erase(from.resource()) > 0) listener_.resourceGone(from.full());
    listener_.rosterChanged();
    return;
  }
  if (type == gloox::Presence::Probe || type == gloox::Presence::Invalid) return;
  auto [res, added] = contact.resources.try_emplace(from.resource());
  Resource& r = res->second;
  r.presence = type;
  r.priority = presence.priority();
  if (added) r.since = now();
  const auto* caps = presence.findExtension<gloox::Capabilities>(gloox::ExtCaps);
  std::string ver = caps ? caps->ver() : "";
  r.caps = ver;
  askFeatures(from.bare());
  listener_.rosterChanged();
}

// A contact may change its capabilities, or go and come again, as fast as it can send
// presence, and every question waits for its answer (in gloox and in the gate, whose oldest
// would crowd out other answers): one question at a time per resource and a few per contact;
// asked again once answered, if they changed meanwhile, or once unanswered for a while.
void XmppSession::askFeatures(const std::string& bare) {
  constexpr std::int64_t kUnansweredMs = 30000;
  constexpr int kPerContact = 8;
  auto contact = roster_.find(bare);
  if (contact == roster_.end()) return;
  std::int64_t t = now();
  const std::string prefix = bare + "/";
  int open = 0;
  for (auto q = asking_.lower_bound(prefix);
       q != asking_.end() && q->first.compare(0, prefix.size(), prefix) == 0;) {
    if (t - q->second.at >= kUnansweredMs) {
      q = asking_.erase(q);
    } else {
      ++open;
      ++q;
    }
  }
  for (auto& [resource, r] : contact->second.resources) {
    if (open >= kPerContact) return;
    if (r.asked && r.askedCaps == r.caps) continue;
    const std::string full = prefix + resource;
    if (asking_.count(full)) continue;
    asking_[full] = Question{t, r.caps};
    r.asked = true;
    r.askedCaps = r.caps;
    ++open;
    client_->askDiscoInfo(gloox::JID(full), this, 0);
  }
}

// The answer (or error) to the question put to from.
void XmppSession::featuresAnswered(const gloox::JID& from) {
  auto q = asking_.find(from.full());
  if (q == asking_.end()) return;
  std::string caps = q->second.caps;
  asking_.erase(q);
  auto it = roster_.find(from.bare());
  if (it == roster_.end()) return;
  auto res = it->second.resources.find(from.resource());
  if (res != it->second.resources.end()) {
    res->second.asked = true;
    res->second.askedCaps = caps;
  }
  askFeatures(from.bare());
}

void XmppSession::handleDiscoInfo(const gloox::JID& from, const gloox::Disco::Info& info, int) {
  auto it = roster_.find(from.bare());
  if (it == roster_.end()) return;
  auto res = it->second.resources.find(from.resource());
  if (res != it->second.resources.end()) {
    const gloox::StringList& features = info.features();
    res->second.features = std::set<std::string>(features.begin(), features.end());
  }
  featuresAnswered(from);
  listener_.rosterChanged();
}

void XmppSession::handleDiscoError(const gloox::JID& from, const gloox::Error*, int) {
  auto it = roster_.find(from.bare());
  if (it == roster_.end()) return;
  auto res = it->second.resources.find(from.resource());
  if (res != it->second.resources.end()) res->second.features.clear();
  featuresAnswered(from);
}

void XmppSession::setPresence(gloox::Presence::PresenceType presence) {
  // Remembered even without a client, since newClient() applies it to the next one.
  presence_ = presence;
  if (client_) client_->setPresence(presence, 0);
}

void XmppSession::setFeatures(const std::set<std::string>& features) {
  features_ = features;
  // Without a client the set is just stored, and newClient() adds it. An unchanged set stops here
  // and sends no needless presence.
  if (!client_ || features_ == advertised_) return;
  // Only the difference is applied: going from {a, b} to {b, c} removes a and adds c. This has to
  // precede the presence below, whose capabilities are derived from what disco holds.
  for (const std::string& f : advertised_)
    if (!features_.count(f)) client_->disco()->removeFeature(f);
  for (const std::string& f : features_)
    if (!advertised_.count(f)) client_->disco()->addFeature(f);
  advertised_ = features_;
  // The capabilities in the presence change with the features; contacts ask again.
  if (presence_ != gloox::Presence::Unavailable) client_->setPresence(presence_, 0);
}

}  // namespace xmpp
