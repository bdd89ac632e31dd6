/*
 * Joins desktop clients to an XMPP session: api_ holds the user's contacts, applications and
 * streams, session_ the roster and sign-in, and ibb_ and socks5_ the two kinds of bytestream.
 * Connect requests go out through connect() and come back as bytestreamOpened(); streams from
 * contacts pass admit() and then accepted(). Both enter the stream in streams_, after which pump()
 * moves messages either way. A stream's userStream and its entry in streams_ are kept in step, and
 * userStream is cleared before a stream is finished or aborted, so that its end is not handled
 * twice. A one-second timer, started by open(), enforces the time limits.
 */
#include "xmppmessenger.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "ibbelement.h"
#include "messenger/apitext.h"
#include "platform/trace.h"

namespace xmpp {
namespace {

// Refusals of one sender closer together than this are counted and not logged; see refusedOpen().
constexpr std::int64_t kRefusalFoldMs = 10000;
// A stream whose far side ended waits this long for its reader to take anything.
constexpr std::int64_t kUnreadEndMs = 30000;
// A SOCKS5 stream whose contact is not online stays up to this long (counted while our own
// session is up, and no longer than a lost session is resumed) for the contact to come back;
// its own connection may be fine all along.
constexpr std::int64_t kMaxAbsentGraceMs = 60000;

// The order of config.bytestreams is kept as the order of attempts. Entries other than "direct"
// and "proxy" are passed over here; "ibb" is looked up by wants(). With the proxy set to "none", a
// "proxy" entry is dropped too.
Socks5Manager::Options socks5Options(const XmppConfig& config) {
  Socks5Manager::Options o;
  for (const std::string& t : config.bytestreams)
    if (t == "direct" || (t == "proxy" && config.proxy != "none")) o.order.push_back(t);
  if (config.proxy != "none") o.proxy = config.proxy;
  o.directAddress = config.directAddress;
  o.window = config.window;
  o.socketBuffer = config.socketBuffer;
  o.localHosts = config.localStreamhosts;
  return o;
}
// Senders choose their own names, so the map of refusals needs a bound: once it holds more than
// this, refusedOpen() empties it, and the counts folded so far go with it.
constexpr std::size_t kMaxRefusalEntries = 1024;

// The clock for every deadline in this class. It is steady, so setting the system time neither
// ends a stream early nor keeps it longer.
std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// "ann@host/desk" gives "ann@host". Without a slash find() returns npos and the whole text comes
// back, so a JID that is already bare passes unchanged.
std::string bareOf(const std::string& full) {
  return full.substr(0, full.find('/'));
}

// A rank for breaking ties in contactWord(), lower being more available. XA shares 3 with
// everything that is not listed.
int availability(gloox::Presence::PresenceType p) {
  switch (p) {
    case gloox::Presence::Chat:
    case gloox::Presence::Available:
      return 0;
    case gloox::Presence::Away:
      return 1;
    case gloox::Presence::DND:
      return 2;
    default:
      return 3;
  }
}

const char* wordOf(gloox::Presence::PresenceType p) {
  switch (p) {
    case gloox::Presence::Chat:
    case gloox::Presence::Available:
      return "ONLINE";
    case gloox::Presence::Away:
      return "AWAY";
    case gloox::Presence::XA:
      return "NA";
    case gloox::Presence::DND:
      return "DND";
    default:
      return "OFFLINE";
  }
}

// The way back from wordOf(), though not an exact inverse: Chat becomes ONLINE there and ONLINE
// becomes Available here. A word that is not known also counts as Available.
gloox::Presence::PresenceType typeOf(const std::string& word) {
  if (word == "AWAY") return gloox::Presence::Away;
  if (word == "NA") return gloox::Presence::XA;
  if (word == "DND") return gloox::Presence::DND;
  if (word == "OFFLINE") return gloox::Presence::Unavailable;
  return gloox::Presence::Available;
}

// Requests still pending are folded into the state that holds now: S10nToIn is "to", and a contact
// with only a request under way is "none".
const char* subscriptionWord(gloox::SubscriptionType s) {
  switch (s) {
    case gloox::S10nBoth:
      return "both";
    case gloox::S10nTo:
    case gloox::S10nToIn:
      return "to";
    case gloox::S10nFrom:
    case gloox::S10nFromOut:
      return "from";
    default:
      return "none";
  }
}

// The word a contact's best resource gives: the highest priority, then the most available.
std::string contactWord(const XmppSession::Contact& c) {
  // Priority outweighs availability: an away resource at priority 5 beats an online one at
  // priority 0, and the word is AWAY. Only at equal priority does the lower availability() rank
  // win. No resources at all means OFFLINE.
  const XmppSession::Resource* best = nullptr;
  for (const auto& [name, r] : c.resources)
    if (!best || r.priority > best->priority ||
        (r.priority == best->priority && availability(r.presence) < availability(best->presence)))
      best = &r;
  return best ? wordOf(best->presence) : "OFFLINE";
}

}  // namespace

// Percent-escapes each byte outside kSafe, so "a b" ends in "#a%20b". The percent sign is itself
// escaped, which keeps two different names from giving the same feature. Both the features we
// advertise and the lookup in bestResource() go through here, so the two must change together.
std::string applicationFeature(const std::string& app) {
  static const char* const kSafe =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::string feature = kAppNamespace + "#";
  // Room for the percent sign, two hex digits and the terminating zero. The byte is unsigned, so
  // it never prints as more than two digits.
  char escaped[4];
  for (unsigned char c : app) {
    // strchr() also finds the terminating zero of kSafe, so a zero byte has to be ruled out first
    // or it would go through unescaped.
    if (c != 0 && std::strchr(kSafe, c)) {
      feature += static_cast<char>(c);
    } else {
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      feature += escaped;
    }
  }
  return feature;
}

// The initialisers read config_, not config, which has been moved from by then. This relies on
// config_ being declared before api_, ibb_ and socks5_ in the class, since members are built in
// the order of declaration.
XmppMessenger::XmppMessenger(XmppLoop& loop, XmppConfig config, std::string password, bool verbose)
    : loop_(loop),
      config_(std::move(config)),
      verbose_(verbose),
      api_(config_.jid, "ONLINE"),
      window_("xmppmessenger"),
      control_("xmppmessenger"),
      ibb_(*this, config_.window),
      socks5_(loop_, *this, socks5Options(config_)) {
  session_ = std::make_unique<XmppSession>(loop_, config_, std::move(password), *this,
                                           [this](const std::string& line) { log(line); });
  api_.setNetwork(this);
  api_.setSink([this](messenger::ClientId client, const std::string& text) {
    window_.sendText(client, text);
  });
  window_.setVerbose(verbose_);
  // Both managers get the same admit, accepted and refused hooks, so a contact's stream meets the
  // same rules whichever transport it arrives on.
  ibb_.setAdmit([this](const gloox::JID& from, const std::string& app, std::string* condition) {
    return admit(from, app, condition);
  });
  ibb_.setAccepted([this](IbbStream& stream) { accepted(stream); });
  ibb_.setRefused(
      [this](const std::string& from, const std::string& why) { refusedOpen(from, why); });
  ibb_.setSent([this] { session_->noteSent(); });
  socks5_.setAdmit([this](const gloox::JID& from, const std::string& app, std::string* condition) {
    return admit(from, app, condition);
  });
  socks5_.setAccepted([this](Bytestream& stream) { accepted(stream); });
  socks5_.setRefused(
      [this](const std::string& from, const std::string& why) { refusedOpen(from, why); });
  socks5_.setFailed([this](const std::string& peer, const std::string& app,
                           const std::string& why) { socks5Failed(peer, app, why); });
  socks5_.setLog([this](const std::string& line) { log(line); });
}

XmppMessenger::~XmppMessenger() {
  // stop() returns at once when it has run before, so an owner may call it earlier.
  stop();
}

// Lines may carry what a contact or the server sent: control bytes are shown, not obeyed, and
// a line stays a line.
std::string XmppMessenger::printable(const std::string& text, std::size_t limit) {
  // The limit counts bytes of the input, not of the result: a newline becomes the four characters
  // \x0a. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable, though the cut may fall
  // inside a character.
  std::string out;
  char hex[5];
  for (unsigned char c : text.substr(0, limit)) {
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

void XmppMessenger::log(const std::string& line) const {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Microseconds are cut down to milliseconds and padded: 45678 prints as .045.
  std::fprintf(stderr, "%s.%03d xmppmessenger: %s\n", stamp, static_cast<int>(tv.tv_usec / 1000),
               printable(line, 2000).c_str());
}

// The steps run in order and the first failure returns 0. What was opened before it stays open
// until stop(). The timer comes last, so it runs only when everything else opened.
int XmppMessenger::open(std::string* error) {
  if (!window_.open(config_.desktop, windowHandlers(), error)) return 0;
  if (!prepareControlFolder(config_.control, error)) return 0;
  if (!control_.open(
          config_.control, [this](const std::string& line) { return control(line); }, error))
    return 0;
  // Time limits are looked at once a second, so a stream may outlive its limit by about that long.
  tickTimer_ = loop_.startTimer(1000, [this] {
    ibb_.tick(steadyMs());
    socks5_.tick(steadyMs());
    expireUnread(steadyMs());
    checkAbsent(steadyMs());
  });
  return 1;
}

void XmppMessenger::start() {
  if (config_.serverGiven)
    log("signing in as " + config_.jid + "/" + config_.resource + " at " + config_.server +
        " port " + std::to_string(config_.port) +
        (config_.tls == TlsMode::kDirect ? " (direct TLS)" : " (STARTTLS)"));
  else
    log("signing in as " + config_.jid + "/" + config_.resource + "; looking up the server of " +
        config_.server + " in DNS");
  session_->start();
}

void XmppMessenger::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (tickTimer_ != 0) loop_.stopTimer(tickTimer_);
  tickTimer_ = 0;
  for (auto& [id, stream] : streams_) {
    // Cleared first, so that a callback from finish() finds no user stream and leaves streams_
    // alone while this loop walks it.
    stream->userStream = 0;
    stream->finish({});
  }
  streams_.clear();
  session_->stop();
  ibb_.abortAll("the messenger stopped");
  ibb_.attach(nullptr);
  socks5_.abortAll("the messenger stopped");
  socks5_.attach(nullptr);
  control_.close();
  window_.close();
}

// ---- the desktop side ---------------------------------------------------------------------

messenger::ApiWindow::Handlers XmppMessenger::windowHandlers() {
  messenger::ApiWindow::Handlers h;
  h.discover = [this](messenger::ClientId client) { discover(client); };
  // Commands are taken only from clients that were attached; one still in waiting_ has to wait for
  // sessionOnline().
  h.accepts = [this](messenger::ClientId client) { return api_.isAttached(client); };
  h.command = [this](messenger::ClientId client, const std::string& text) {
    api_.command(client, text);
  };
  h.clientGone = [this](messenger::ClientId client) {
    waiting_.erase(client);
    api_.detachClient(client);
  };
  // Waiting clients are included, since they too must be noticed when they go away; clientGone
  // removes a client from both places.
  h.clients = [this] {
    std::vector<messenger::ClientId> all = api_.clients();
    all.insert(all.end(), waiting_.begin(), waiting_.end());
    return all;
  };
  return h;
}

// Without a session the messenger is not available; a client that asked hears once it is.
void XmppMessenger::discover(messenger::ClientId client) {
  if (available_) {
    api_.attachClient(client);
    window_.sendAttach(client, messenger::kAttachSuccess);
  } else {
    // sessionOnline() empties this set and attaches the clients in it. Being a set, it holds a
    // client that asks repeatedly just once.
    waiting_.insert(client);
    window_.sendAttach(client, messenger::kAttachNotAvailable);
  }
}

// ---- messenger::ApiNetwork ----------------------------------------------------------------

void XmppMessenger::presenceRequested(const std::string& presence) {
  // Also reached from control(). Going OFFLINE ends the streams on both transports, as
  // sessionBound is left false.
  session_->setPresence(typeOf(presence));
  api_.setPresence(presence);
  if (presence == "OFFLINE") endStreams("the user went offline", "");
}

// True only if connect() would find a resource to go to. The contact must also be known to api_,
// so one left out by listable() is not connectable even when it is online.
bool XmppMessenger::isConnectable(const std::string& app, const std::string& contact) {
  if (!session_->online() || api_.presence() == "OFFLINE" || !api_.findContact(contact))
    return false;
  return !bestResource(contact, app).empty();
}

// The full JID of the resource to connect to, or "" if there is none. It must advertise the
// application; among those, the highest priority wins and a tie goes to the larger since: with
// equal priorities and since 100 and 200, the second is taken.
std::string XmppMessenger::bestResource(const std::string& contact, const std::string& app) const {
  auto it = session_->roster().find(contact);
  if (it == session_->roster().end() || it->second.subscription != gloox::S10nBoth) return "";
  std::string feature = applicationFeature(app);
  const XmppSession::Resource* best = nullptr;
  std::string name;
  for (const auto& [resource, r] : it->second.resources) {
    if (!r.features.count(feature)) continue;
    if (!best || r.priority > best->priority ||
        (r.priority == best->priority && r.since > best->since)) {
      best = &r;
      name = resource;
    }
  }
  return best ? contact + "/" + name : "";
}

void XmppMessenger::connect(const std::string& app, const std::string& contact) {
  // The contact may have gone since isConnectable() was asked; the request is then dropped without
  // a word.
  std::string full = bestResource(contact, app);
  if (full.empty()) return;
  // SOCKS5 goes first. A false from open() falls through to in-band at once, while an offer that
  // fails later comes back through socks5Failed(), which makes the same fallback.
  if (socks5_.enabled() && socks5_.open(full, app)) {
    log("offering a SOCKS5 bytestream to " + full + " for " + app);
    return;
  }
  if (!wants("ibb")) {
    log("no bytestream to " + full + " for " + app + ": no SOCKS5 streamhost to offer");
    return;
  }
  log("opening a bytestream to " + full + " for " + app);
  ibb_.open(full, app);
}

bool XmppMessenger::wants(const std::string& transport) const {
  for (const std::string& t : config_.bytestreams)
    if (t == transport) return true;
  return false;
}

void XmppMessenger::socks5Failed(const std::string& peer, const std::string& app,
                                 const std::string& why) {
  // Time has passed since connect(), so besides the configuration the session is checked again: an
  // in-band stream cannot be opened without it.
  if (!wants("ibb") || !ibb_.online()) {
    log("no SOCKS5 bytestream to " + peer + " for " + app + ": " + why);
    return;
  }
  log("no SOCKS5 bytestream to " + peer + " for " + app + " (" + why +
      "): opening an in-band bytestream");
  ibb_.open(peer, app);
}

void XmppMessenger::applicationCreated(const std::string&) {
  updateFeatures();
}

void XmppMessenger::applicationDeleted(const std::string&) {
  updateFeatures();
}

// Builds the whole set anew from the applications that exist now, so creating, deleting and a new
// sign-in can all use it, and nothing has to be undone.
void XmppMessenger::updateFeatures() {
  std::set<std::string> features;
  for (const std::string& app : api_.applications()) features.insert(applicationFeature(app));
  session_->setFeatures(features);
}

void XmppMessenger::written(int stream, std::size_t) {
  pump(stream);
}

void XmppMessenger::roomMade(int stream) {
  pump(stream);
}

void XmppMessenger::streamEnded(int stream, std::deque<std::string> unsent) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  Bytestream* s = it->second;
  // Erased and unlinked before finish(), so that bytestreamEnded() finds no user stream to retire.
  // An entry left in absent_ is dropped by the next checkAbsent().
  streams_.erase(it);
  s->userStream = 0;
  s->finish(std::move(unsent));
}

// Moves what the window and the hold-back allow, both ways.
void XmppMessenger::pump(int id) {
  // An unknown id is ignored, as the stream may have ended between the event and this call.
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Bytestream& s = *it->second;
  while (api_.hasOutgoing(id) && s.canSend()) s.send(api_.takeOutgoing(id));
  // In-band messages stay in the bytestream while the session is down; a stream on its own
  // connection goes on delivering. sessionOnline() pumps again after a resume.
  if (!s.needsSession() || ibb_.online()) {
    while (const std::string* next = s.peekReceived()) {
      // The size is looked at before the message is taken. One that does not fit stays in the
      // bytestream, and roomMade() tries again once the reader has made room.
      if (!api_.canHold(id, next->size())) break;
      api_.deliver(id, s.takeReceived());
    }
  }
  api_.flush();
}

void XmppMessenger::pumpAll() {
  // The ids are copied because pumping can end a stream, which would change streams_ during the
  // walk.
  std::vector<int> ids;
  for (auto& [id, s] : streams_) ids.push_back(id);
  for (int id : ids) pump(id);
}

// Ends the user's streams (to one full JID, or all when peer is empty); with sessionBound only
// those that need the session (in band): the others are marked absent instead.
void XmppMessenger::endStreams(const std::string& why, const std::string& peer, bool sessionBound) {
  int ended = 0;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (!peer.empty() && it->second->peer() != peer) {
      ++it;
      continue;
    }
    if (sessionBound && !it->second->needsSession()) {
      markAbsent(it->first);
      ++it;
      continue;
    }
    absent_.erase(it->first);
    Bytestream* s = it->second;
    // Must come before finish() or abort(): retire() first takes the messages that have arrived
    // but were not delivered yet.
    retire(it->first, *s);
    s->userStream = 0;
    // Ending everything with the session up is an orderly close. If a single peer is ended, or
    // there is no session, the stream is aborted with the reason.
    if (peer.empty() && session_->online())
      s->finish({});
    else
      s->abort(why);
    it = streams_.erase(it);
    ++ended;
  }
  api_.flush();
  if (ended > 0 || peer.empty())
    log("streams ended: " + why + " (" + std::to_string(ended) + " stream" +
        (ended == 1 ? ")" : "s)"));
}

// The contact of a stream that lives on its own connection is not online: the stream waits
// for it, the grace counted once our own session is up.
void XmppMessenger::markAbsent(int id) {
  // The first call sets the deadline; later ones do not push it back. 0 means that the time is not
  // running yet, and checkAbsent() starts it once the session is up.
  if (absent_.count(id)) return;
  absent_[id] = session_->online() ? steadyMs() + absentGraceMs() : 0;
  auto it = streams_.find(id);
  if (it != streams_.end())
    log("stream " + bareOf(it->second->peer()) + ":" + std::to_string(id) + " over " +
        it->second->transport() + " stays up while its connection does; " + it->second->peer() +
        " is not online");
}

std::int64_t XmppMessenger::absentGraceMs() const {
  // resumeSeconds of 20 gives 20000 ms, while 300 would give 300000 and is held to 60000.
  return std::min<std::int64_t>(config_.resumeSeconds * 1000LL, kMaxAbsentGraceMs);
}

// Streams whose contact came back are no longer absent; those whose contact stays away past
// the grace, or is no longer a contact, end.
void XmppMessenger::checkAbsent(std::int64_t nowMs) {
  // Endings are collected first and carried out after the walk, since each of them erases from
  // absent_.
  std::vector<std::pair<int, std::string>> ending;
  for (auto it = absent_.begin(); it != absent_.end();) {
    auto s = streams_.find(it->first);
    if (s == streams_.end()) {
      it = absent_.erase(it);
      continue;
    }
    const std::string& peer = s->second->peer();
    auto contact = session_->roster().find(bareOf(peer));
    bool listed =
        contact != session_->roster().end() && contact->second.subscription == gloox::S10nBoth;
    // The very same resource has to be back, since the connection belongs to it; the contact being
    // online elsewhere does not count.
    bool back = listed && contact->second.resources.count(peer.substr(peer.find('/') + 1));
    if (session_->online() && back) {
      it = absent_.erase(it);
      continue;
    }
    // With a grace of 60000, a session that is back at 5000 sets the deadline to 65000, and the
    // first check at or after that ends the stream.
    if (it->second == 0 && session_->online()) it->second = nowMs + absentGraceMs();
    // An empty roster is not taken as proof that the contact was removed; in that case only the
    // deadline can end the stream.
    if (session_->online() && !listed && !session_->roster().empty())
      ending.emplace_back(it->first, peer + " is no longer a contact");
    else if (session_->online() && it->second != 0 && nowMs >= it->second)
      ending.emplace_back(it->first, peer + " still offline " +
                                         std::to_string(absentGraceMs() / 1000) + " s later");
    ++it;
  }
  for (const auto& [id, why] : ending) {
    auto s = streams_.find(id);
    if (s == streams_.end()) continue;
    Bytestream* stream = s->second;
    streams_.erase(s);
    absent_.erase(id);
    retire(id, *stream);
    stream->userStream = 0;
    stream->finish({});
    api_.flush();
    log("streams ended: " + why + " (1 stream)");
  }
}

// ---- bytestreams --------------------------------------------------------------------------

// Who sent it was checked at the gate (contacts with subscription both only); here: whether
// this side takes it.
std::string XmppMessenger::admit(const gloox::JID& from, const std::string& app,
                                 std::string* condition) {
  *condition = "not-acceptable";
  // An empty answer admits the stream; any other text is the reason for the log. listable() is
  // asked so that no stream appears from a contact the clients were never shown.
  if (!listable(from.bare())) return "a contact the gateways cannot list";
  if (app.empty() || !api_.hasApplication(app))
    return "no application '" + printable(app, 100) + "' was created here";
  if (api_.presence() == "OFFLINE") return "the user is offline";
  return "";
}

void XmppMessenger::accepted(Bytestream& stream) {
  // Revoked while its SOCKS5 connection was being made.
  if (!session_->isContact(bareOf(stream.peer()))) {
    stream.abort(bareOf(stream.peer()) + " is no longer a contact");
    return;
  }
  int id = api_.openStream(stream.application(), bareOf(stream.peer()));
  // api_ gave no stream, so there is nothing to attach and the bytestream is closed again.
  if (id == 0) {
    stream.finish({});
    return;
  }
  stream.userStream = id;
  streams_[id] = &stream;
  log("bytestream from " + stream.peer() + " for " + stream.application() + " is " +
      bareOf(stream.peer()) + ":" + std::to_string(id) + " over " + stream.transport());
  api_.flush();
}

void XmppMessenger::refusedOpen(const std::string& from, const std::string& why) {
  std::int64_t now = steadyMs();
  if (refusals_.size() > kMaxRefusalEntries) refusals_.clear();
  Refusals& r = refusals_[from];
  // For one sender, a refusal at 50000 is logged, those at 52000 and 55000 are counted, and one at
  // 61000 is logged with "(and 2 more before)". Folded refusals leave lastMs alone, so a steady
  // stream of them still gives a line about every ten seconds.
  if (r.lastMs != 0 && now - r.lastMs < kRefusalFoldMs) {
    ++r.folded;
    return;
  }
  std::string more = r.folded > 0 ? " (and " + std::to_string(r.folded) + " more before)" : "";
  r.lastMs = now;
  r.folded = 0;
  log("refused bytestream from " + from + ": " + why + more);
}

void XmppMessenger::bytestreamOpened(Bytestream& stream) {
  if (!session_->isContact(bareOf(stream.peer()))) {
    stream.abort(bareOf(stream.peer()) + " is no longer a contact");
    return;
  }
  // The application may have been deleted while the bytestream was being set up. It then gets no
  // user stream and is closed like one that api_ turned down.
  int id = api_.hasApplication(stream.application())
               ? api_.openStream(stream.application(), bareOf(stream.peer()))
               : 0;
  if (id == 0) {
    stream.finish({});
    return;
  }
  stream.userStream = id;
  streams_[id] = &stream;
  log("bytestream to " + stream.peer() + " for " + stream.application() + " is " +
      bareOf(stream.peer()) + ":" + std::to_string(id) + " over " + stream.transport());
  api_.flush();
  pump(id);
}

void XmppMessenger::bytestreamChanged(Bytestream& stream) {
  if (stream.userStream != 0) pump(stream.userStream);
}

void XmppMessenger::bytestreamEnded(Bytestream& stream, const std::string& why) {
  int id = stream.userStream;
  stream.userStream = 0;
  auto it = streams_.find(id);
  // Reached for a bytestream that never became a user stream and for one this side has already let
  // go; neither has anything to retire.
  if (id == 0 || it == streams_.end()) {
    if (!stream.isOpen()) log("bytestream to " + stream.peer() + " ended: " + why);
    return;
  }
  streams_.erase(it);
  retire(id, stream);
  api_.flush();
  log("streams ended: " + stream.peer() + " " + why + " (1 stream)");
}

// The user's stream of a bytestream that ends: whatever arrived before the end is still read,
// then the stream goes.
void XmppMessenger::retire(int id, Bytestream& stream) {
  // Delivered without asking canHold(), because the bytestream is going away and cannot keep them.
  // This has to precede endStreamWhenRead(), or the last messages would come after the end.
  for (std::string& m : stream.takeLeftovers()) api_.deliver(id, std::move(m));
  api_.endStreamWhenRead(id);
  messenger::ApiUser::StreamInfo info = api_.stream(id);
  // The stream still exists when its reader has something left to take; expireUnread() watches it
  // from here on.
  if (info.id != 0) unread_[id] = Unread{info.heldMessages, steadyMs()};
}

// A reader that takes nothing of an ended stream for kUnreadEndMs does not hold it for good.
void XmppMessenger::expireUnread(std::int64_t nowMs) {
  for (auto it = unread_.begin(); it != unread_.end();) {
    messenger::ApiUser::StreamInfo info = api_.stream(it->first);
    if (info.id == 0) {
      it = unread_.erase(it);
      continue;
    }
    // Any change in the count restarts the time. With 3 messages held at 0 and 2 seen at 20000,
    // the stream may stay until 50000; with 3 still held at 30000 it ends.
    if (info.heldMessages != it->second.messages) {
      it->second = Unread{info.heldMessages, nowMs};
    } else if (nowMs - it->second.sinceMs >= kUnreadEndMs) {
      api_.endStream(info.id);
      api_.flush();
      log("stream " + info.peer + ":" + std::to_string(info.id) + " ended with " +
          std::to_string(info.heldMessages) + " unread messages: its reader took nothing for " +
          std::to_string(kUnreadEndMs / 1000) + " s");
      it = unread_.erase(it);
      continue;
    }
    ++it;
  }
}

// ---- the session --------------------------------------------------------------------------

void XmppMessenger::clientCreated(XmppClient& client) {
  client.gate().setRefused(
      [this](const std::string& from, const std::string& why) { refusedOpen(from, why); });
  ibb_.attach(&client);
  socks5_.attach(&client);
}

void XmppMessenger::sessionOnline(bool resumed) {
  // The managers go online before anything below, since pump() holds back in-band messages until
  // ibb_ is online.
  ibb_.setOnline(true);
  socks5_.setOnline(true, session_->localAddress());
  checkAbsent(steadyMs());
  // After a resume the streams and the attached clients are still in place, so only what was held
  // back has to move. Otherwise everything below is set up anew.
  if (resumed) {
    pumpAll();
    return;
  }
  available_ = true;
  // Silently, because the clients are attached again just below and start from the finished list.
  refreshContacts(true);
  updateFeatures();
  // Clients that were told the messenger is not available hear that it is again, and are
  // attached: they start over (contacts, presence, applications).
  std::vector<messenger::ClientId> clients = api_.clients();
  clients.insert(clients.end(), waiting_.begin(), waiting_.end());
  waiting_.clear();
  for (messenger::ClientId c : clients) {
    window_.sendAttach(c, messenger::kAttachApiAvailable);
    api_.attachClient(c);
    window_.sendAttach(c, messenger::kAttachSuccess);
  }
}

// The session may still be resumed, so no stream ends and the clients are told nothing;
// sessionEnded() does both.
void XmppMessenger::sessionLost(const std::string&) {
  ibb_.setOnline(false);
  socks5_.setOnline(false, "");
  // Who is online is known again once the session is back; the grace starts over then.
  for (auto& [id, until] : absent_) until = 0;
}

void XmppMessenger::sessionEnded(const std::string& why) {
  ibb_.setOnline(false);
  // Goes before abortAll(), so that the user's in-band streams are retired with what they had
  // received. SOCKS5 streams are only marked absent, and abortPending() below leaves the
  // established ones running.
  endStreams(why, "", true);
  ibb_.abortAll(why);
  ibb_.attach(nullptr);
  socks5_.abortPending();
  socks5_.attach(nullptr);
  for (auto& [id, until] : absent_) until = 0;
  socks5_.setOnline(false, "");
  for (const messenger::ApiUser::Contact& c : api_.contacts())
    if (c.presence != "OFFLINE") api_.setContactPresence(c.handle, "OFFLINE");
  // Clients are told once, however many sign-in attempts end before the next success.
  if (!available_) return;
  available_ = false;
  for (messenger::ClientId c : api_.clients())
    window_.sendAttach(c, messenger::kAttachNotAvailable);
}

void XmppMessenger::sessionRefused(const std::string&) {
  ibb_.setOnline(false);
  // There will be no session to come back to, so SOCKS5 streams end as well, and the loop is told
  // to quit with exit code 1.
  endStreams("signing in was refused", "");
  loop_.quit(1);
}

void XmppMessenger::rosterChanged() {
  // Before the first sign-in is complete there is no list to compare with; sessionOnline() loads
  // it in one go.
  if (available_) refreshContacts(false);
  if (!absent_.empty()) checkAbsent(steadyMs());
}

void XmppMessenger::resourceGone(const std::string& fullJid) {
  // In-band streams to this resource end, while those on their own connection are given the grace
  // by markAbsent().
  endStreams(fullJid + " went offline", fullJid, true);
}

bool XmppMessenger::listable(const std::string& jid) {
  std::string why;
  if (jid.empty())
    why = "not a valid JID";
  else if (jid.size() > kMaxHandleBytes)
    why = "longer than " + std::to_string(kMaxHandleBytes) + " bytes";
  else if (jid.find_first_of(" ,:=") != std::string::npos)
    why = "holds a character the contact lists cannot carry";
  if (why.empty()) return true;
  // insert() tells whether the JID is new, so each one is logged once, although this runs on every
  // refresh and every request.
  if (leftOut_.insert(jid).second) log("contact left out: " + jid + " (" + why + ")");
  return false;
}

std::vector<messenger::ApiUser::Contact> XmppMessenger::listedContacts() {
  std::vector<messenger::ApiUser::Contact> list;
  for (const auto& [jid, c] : session_->roster())
    if (c.subscription == gloox::S10nBoth && listable(jid)) list.push_back({jid, contactWord(c)});
  return list;
}

// Unless silent, passes on only the differences from what api_ holds: first the contacts that
// went, with their streams, then new ones and changed presences.
void XmppMessenger::refreshContacts(bool silently) {
  std::vector<messenger::ApiUser::Contact> fresh = listedContacts();
  if (silently) {
    api_.setContacts(std::move(fresh));
    return;
  }
  std::vector<messenger::ApiUser::Contact> old = api_.contacts();
  for (const auto& o : old) {
    bool kept =
        std::any_of(fresh.begin(), fresh.end(), [&](auto& f) { return f.handle == o.handle; });
    if (kept) continue;
    api_.removeContact(o.handle);
    // No stream outlives the subscription it was admitted for.
    std::set<std::string> peers;
    // The full JIDs are gathered first, as endStreams() erases from streams_. A contact may have
    // streams to several resources, and the set names each once.
    for (const auto& [id, s] : streams_)
      if (bareOf(s->peer()) == o.handle) peers.insert(s->peer());
    for (const std::string& peer : peers) endStreams(o.handle + " is no longer a contact", peer);
  }
  for (const auto& f : fresh) {
    const messenger::ApiUser::Contact* now = api_.findContact(f.handle);
    if (!now)
      api_.addContact(f.handle, f.presence);
    else if (now->presence != f.presence)
      api_.setContactPresence(f.handle, f.presence);
  }
}

// ---- control ------------------------------------------------------------------------------

std::string XmppMessenger::statusText() const {
  const char* state = "offline";
  switch (session_->state()) {
    case XmppSession::State::kOnline:
      state = "online";
      break;
    case XmppSession::State::kConnecting:
    case XmppSession::State::kResuming:
      state = "connecting";
      break;
    default:
      break;
  }
  std::ostringstream out;
  out << "state: " << state << "\n"
      << "jid: " << session_->fullJid() << "\n"
      << "streams: " << streams_.size() << "\n"
      << "resumed: " << session_->resumedCount() << "\n"
      << "signins: " << session_->signinCount() << "\n";
  for (const auto& [id, s] : streams_) {
    messenger::ApiUser::StreamInfo info = api_.stream(id);
    // Null for a SOCKS5 stream, which then shows 0 for in-flight and unanswered.
    const auto* ibb = dynamic_cast<const IbbStream*>(s);
    out << "stream: " << info.peer << ":" << id << " " << s->peer() << " sending "
        << info.outMessages << " in-flight " << (ibb ? ibb->inFlight() : 0) << " unanswered "
        << (ibb ? ibb->waiting() : 0) << " unread " << info.heldMessages << " "
        << streamMemory(*s, info) << "\n";
  }
  return out.str();
}

// What carries the stream and what it holds: the in-band window (its size, bound, shortest
// round trip and rate), or the SOCKS5 connection's kernel buffers and queues; the bytes held.
std::string XmppMessenger::streamMemory(const Bytestream& s,
                                        const messenger::ApiUser::StreamInfo& info) {
  std::ostringstream out;
  // Starts with what api_ holds both ways and adds what the transport holds: 100 out, 50 unread
  // and 200 in the in-band stream print as "holds 350 B".
  std::size_t held = info.outBytes + info.heldBytes;
  if (const auto* ibb = dynamic_cast<const IbbStream*>(&s)) {
    const FlowWindow& w = ibb->window();
    out << "window " << w.size() << "/" << w.maximum() << " rtt " << w.minRttMs() << " ms rate "
        << w.rate() << " B/s";
    held += ibb->heldBytes();
  } else if (const auto* socks5 = dynamic_cast<const Socks5Stream*>(&s)) {
    Socks5Stream::Held h = socks5->held();
    out << "buffers " << h.sendBuffer << "/" << h.receiveBuffer << " queued " << h.sendQueue << "/"
        << h.receiveQueue;
    held += h.unsent + h.sendQueue + h.receiveQueue;
  }
  out << " holds " << held << " B";
  return out.str();
}

// Lists the whole roster, including items without a mutual subscription, which the desktop clients
// are not shown.
std::string XmppMessenger::contactsText() const {
  std::string out;
  for (const auto& [jid, c] : session_->roster())
    out += jid + " " + subscriptionWord(c.subscription) + " " + contactWord(c) + "\n";
  return out;
}

std::string XmppMessenger::control(const std::string& line) {
  std::string_view rest = line;
  std::string verb(messenger::nextWord(rest));
  std::string arg(messenger::nextWord(rest));
  // nextWord() moves rest past the word it returns, so this tells whether anything follows the
  // argument. "presence away now" is therefore an unknown command.
  bool more = !messenger::onlyBlanks(rest);
  if (verb == "status" && arg.empty()) return "OK\n" + statusText();
  if (verb == "contacts" && arg.empty()) return "OK\n" + contactsText();
  if (verb == "presence" && !more) {
    static const std::map<std::string, std::string> kWords = {
        {"online", "ONLINE"}, {"away", "AWAY"}, {"dnd", "DND"}, {"xa", "NA"}};
    auto it = kWords.find(arg);
    // Going offline is not offered here, so "presence offline" gets this error, as does presence
    // without a word.
    if (it == kWords.end()) return "ERROR presence must be online, away, dnd or xa\n";
    presenceRequested(it->second);
    return "OK\n";
  }
  if (verb == "quit" && arg.empty()) {
    log("quit asked on the control socket");
    // Posted rather than called, so the OK is returned before the loop is told to quit.
    loop_.post([this] { loop_.quit(0); });
    return "OK\n";
  }
  return "ERROR unknown control command: " + line + "\n";
}

}  // namespace xmpp
