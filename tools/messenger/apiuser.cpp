/*
 * Executes one user's text commands against the state kept here: attached clients, applications
 * with their creators, contacts, and streams that buffer data in both directions. command() picks
 * a handler by the first word; the handler replies through emit(), notes changed stream lists with
 * mark(), and flush() then sends those lists. The network works on streams by id: it opens and
 * ends them, takes from the outbox and fills the hold-back. Those operations only mark lists, so a
 * change made outside a command reaches the client with the next flush(). Streams count as untaken
 * until a READ or WRITE names them or they end, and that count limits how many may open.
 */
#include "apiuser.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "apitext.h"
#include "platform/trace.h"

namespace messenger {

int parsePresence(std::string_view word, std::string* normalized) {
  std::string up(word);
  // toupper is undefined for negative values other than EOF, so a char above 127 goes through
  // unsigned char first.
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kKnown[] = {"ONLINE", "OFFLINE", "AWAY", "NA", "DND"};
  for (const char* k : kKnown)
    if (up == k) {
      *normalized = up;
      return 1;
    }
  // *normalized is left untouched for an unknown word, so callers must look at the result before
  // using it.
  return 0;
}

ApiUser::ApiUser(std::string handle, std::string presence)
    : handle_(std::move(handle)), presence_(std::move(presence)) {}

// Both limits are raised to at least 1, so a zero or negative setting still leaves a usable hold.
// canHold() reads them on each call, so a change also applies to streams that are already open.
void ApiUser::setHold(Hold hold) {
  hold_.messages = std::max(1, hold.messages);
  hold_.bytes = std::max<std::size_t>(1, hold.bytes);
}

void ApiUser::setPresence(const std::string& presence) {
  presence_ = presence;
  emitToAll("USERSTATUS " + presence_);
}

// ---- clients ------------------------------------------------------------------------------

bool ApiUser::attachClient(ClientId client) {
  if (isAttached(client)) return false;
  clients_.push_back(client);
  return true;
}

bool ApiUser::isAttached(ClientId client) const {
  return std::find(clients_.begin(), clients_.end(), client) != clients_.end();
}

// The client leaves clients_ first, so texts for everyone sent while its applications are being
// deleted no longer go to it.
void ApiUser::detachClient(ClientId client) {
  if (!isAttached(client)) return;
  std::erase(clients_, client);
  // The names are copied before any deletion: deleteApp() can erase entries of apps_, which would
  // break this loop and leave a reference to an erased key.
  std::vector<std::string> owned;
  for (auto& [name, creators] : apps_)
    if (created(name, client)) owned.push_back(name);
  for (const std::string& name : owned) deleteApp(name, client);
  flush();
}

// ---- output -------------------------------------------------------------------------------

void ApiUser::emit(ClientId client, std::string text) {
  // Without a sink the text is dropped, while the state changes around the call still happen.
  if (sink_) sink_(client, std::move(text));
}

void ApiUser::emitToAll(const std::string& text) {
  for (ClientId c : clients_) emit(c, text);
}

// Only the newest creator is told, the same client that a stream opening now would belong to.
void ApiUser::emitToApp(const std::string& app, const std::string& text) {
  auto it = apps_.find(app);
  if (it != apps_.end() && !it->second.empty()) emit(it->second.back(), text);
}

void ApiUser::error(ClientId client, int code, const char* text) {
  emit(client, "ERROR " + std::to_string(code) + " " + text);
}

// ---- contacts -----------------------------------------------------------------------------

const ApiUser::Contact* ApiUser::findContact(std::string_view handle) const {
  for (const Contact& c : contacts_)
    if (c.handle == handle) return &c;
  return nullptr;
}

void ApiUser::addContact(const std::string& handle, const std::string& presence) {
  // A handle already listed is left as it is, even when the presence differs; setContactPresence()
  // is the way to change that.
  if (findContact(handle)) return;
  contacts_.push_back(Contact{handle, presence});
  emitToAll("USER " + handle + " BUDDYSTATUS 3");
  emitToAll("USER " + handle + " ONLINESTATUS " + presence);
}

void ApiUser::removeContact(const std::string& handle) {
  auto it = std::find_if(contacts_.begin(), contacts_.end(),
                         [&](const Contact& c) { return c.handle == handle; });
  if (it == contacts_.end()) return;
  contacts_.erase(it);
  emitToAll("USER " + handle + " BUDDYSTATUS 1");
}

// An unknown handle is ignored. A known one is announced even when the presence is the same as
// before.
void ApiUser::setContactPresence(const std::string& handle, const std::string& presence) {
  for (Contact& c : contacts_)
    if (c.handle == handle) {
      c.presence = presence;
      emitToAll("USER " + handle + " ONLINESTATUS " + presence);
      return;
    }
}

std::vector<std::string> ApiUser::applications() const {
  std::vector<std::string> names;
  for (auto& [name, creators] : apps_) names.push_back(name);
  return names;
}

bool ApiUser::created(const std::string& app, ClientId client) const {
  auto it = apps_.find(app);
  return it != apps_.end() &&
         std::find(it->second.begin(), it->second.end(), client) != it->second.end();
}

// With creators 5 and 7, client 5 gets its own lists, while client 9, which did not create the
// application, gets those of 7. The result is 0 when nobody has created it.
ClientId ApiUser::listOwner(const std::string& app, ClientId asker) const {
  if (created(app, asker)) return asker;
  auto it = apps_.find(app);
  return it == apps_.end() || it->second.empty() ? 0 : it->second.back();
}

// ---- streams ------------------------------------------------------------------------------

ApiUser::Stream* ApiUser::find(int id) {
  // The pointer refers into the streams_ vector, so it must not be used after a stream has been
  // opened or ended.
  for (Stream& s : streams_)
    if (s.id == id) return &s;
  return nullptr;
}

const ApiUser::Stream* ApiUser::find(int id) const {
  for (const Stream& s : streams_)
    if (s.id == id) return &s;
  return nullptr;
}

ApiUser::Stream* ApiUser::findByRef(const std::string& app, std::string_view ref) {
  std::string_view peer;
  int id = 0;
  if (!parseRef(ref, &peer, &id)) return nullptr;
  Stream* s = find(id);
  // The id alone would find the stream; application and peer must match too, so a reference with
  // the right number but another peer's name is rejected.
  return s && s->app == app && s->peer == peer ? s : nullptr;
}

// Changes to the same application and owner gather in one entry: STREAMS (1) and then SENDING (4)
// give flags 5. The entry copies the names instead of pointing at the stream, so it stays valid
// after endStream() has erased it.
void ApiUser::mark(const Stream& s, int what) {
  for (DirtyList& d : dirty_)
    if (d.app == s.app && d.owner == s.owner) {
      d.flags |= what;
      return;
    }
  dirty_.push_back(DirtyList{s.app, s.owner, what});
}

// The client has used the stream: it no longer counts against the peer's untaken streams.
void ApiUser::take(Stream& s) {
  if (s.taken) return;
  // This has to come before the flag is set, because forgetUntaken() does nothing for a stream
  // already marked as taken and the counts would never go down.
  forgetUntaken(s);
  s.taken = true;
}

// Called on first use and again when a stream ends; the taken flag keeps one stream from being
// subtracted twice. A peer's entry goes when its count reaches 0, so the map holds only peers with
// untaken streams.
void ApiUser::forgetUntaken(const Stream& s) {
  if (s.taken) return;
  --untaken_;
  auto it = untakenByPeer_.find(s.peer);
  if (it != untakenByPeer_.end() && --it->second <= 0) untakenByPeer_.erase(it);
}

// The peer's own bound is checked first, then the bound for all peers, then the length of the
// newest creator's STREAMS list. With 16 untaken streams a peer's 17th is refused. The 12 added to
// the peer's length covers the blank, the colon and an id of up to ten digits. Asking is not free
// of effects: it updates the records behind the refusal traces.
bool ApiUser::mayOpenStream(const std::string& app, const std::string& peer) {
  auto it = untakenByPeer_.find(peer);
  int fromPeer = it == untakenByPeer_.end() ? 0 : it->second;
  if (fromPeer >= kMaxUntakenPerPeer) {
    noteRefused(peer, std::to_string(fromPeer) + " of " + peer + " not taken by its client");
  } else if (untaken_ >= kMaxUntaken) {
    noteRefused("", std::to_string(untaken_) + " not taken by its client");
  } else if (hasApplication(app) &&
             listText(app, apps_[app].back(), kStreams).size() + peer.size() + 12 > kMaxListBytes) {
    noteRefused("", "the STREAMS list of " + app + " is full");
  } else {
    noteOpened(peer);
    return true;
  }
  return false;
}

// The first refusal for a key is traced at once, later ones are counted until the period is over.
// With refusals at 0, 3000, 9000 and 10500 ms, the first gives a line, the next two are silent,
// and the last reports 3 more in 10 s and starts a new period.
void ApiUser::noteRefused(const std::string& key, const std::string& why) {
  std::int64_t at = now();
  // try_emplace leaves an existing record alone, so its count and time survive; first tells
  // whether this refusal began the record.
  auto [it, first] = refusedOpens_.try_emplace(key, Refusals{0, at});
  Refusals& r = it->second;
  if (first) {
    platform::trace("messenger %s: new streams%s%s refused: %s\n", handle_.c_str(),
                    key.empty() ? "" : " of ", key.c_str(), why.c_str());
    return;
  }
  ++r.count;
  if (at - r.lineMs < kRefusalFoldMs) return;
  platform::trace("messenger %s: %ld more streams%s%s refused in %lld s: %s\n", handle_.c_str(),
                  r.count, key.empty() ? "" : " of ", key.c_str(),
                  static_cast<long long>((at - r.lineMs) / 1000), why.c_str());
  r = Refusals{0, at};
}

// A refusing ends once a period has passed without a line.
void ApiUser::noteOpened(const std::string& peer) {
  if (refusedOpens_.empty()) return;
  std::int64_t at = now();
  // A stream that opens has passed the peer's bound and the common ones, so both records are
  // examined, the peer's and the one under the empty key.
  for (const std::string& key : {peer, std::string()}) {
    auto it = refusedOpens_.find(key);
    // A recent record stays even though a stream has just opened. Otherwise a peer hovering at its
    // bound would start a new record, and a new trace line, with every other attempt.
    if (it == refusedOpens_.end() || at - it->second.lineMs < kRefusalFoldMs) continue;
    if (it->second.count > 0)
      platform::trace("messenger %s: streams%s%s open again; %ld more were refused\n",
                      handle_.c_str(), key.empty() ? "" : " of ", key.c_str(), it->second.count);
    refusedOpens_.erase(it);
  }
}

// The fallback is a steady clock, which does not jump when the system time is set. Its values have
// no meaning as a date; only differences between them are used here.
std::int64_t ApiUser::now() const {
  if (clock_) return clock_();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int ApiUser::openStream(const std::string& app, const std::string& peer) {
  if (!hasApplication(app) || !mayOpenStream(app, peer)) return 0;
  Stream s;
  s.id = nextStreamId_++;
  s.app = app;
  s.peer = peer;
  // The owner is fixed at this moment. If another client creates the application later, it gets
  // the streams opened from then on, while this one stays where it is.
  s.owner = apps_[app].back();
  ++untaken_;
  ++untakenByPeer_[peer];
  // Growing the vector can move the other streams, so pointers from an earlier find() are no
  // longer valid after this.
  streams_.push_back(std::move(s));
  mark(streams_.back(), kStreams);
  return streams_.back().id;
}

// Unknown ids are ignored, so ending a stream twice does no harm. The network is not told, and
// whatever is still buffered is discarded; callers that must hand over unsent messages move them
// out beforehand.
void ApiUser::endStream(int id) {
  auto it = std::find_if(streams_.begin(), streams_.end(), [id](auto& s) { return s.id == id; });
  if (it == streams_.end()) return;
  // SENDING and RECEIVED need sending again only if the stream appeared in them, that is, if it
  // had data in that direction. STREAMS always loses an entry.
  int what = kStreams | (it->outbox.empty() ? 0 : kSending) | (it->held.empty() ? 0 : kReceived);
  mark(*it, what);
  forgetUntaken(*it);
  streams_.erase(it);
}

void ApiUser::endStreamWhenRead(int id) {
  Stream* s = find(id);
  if (!s) return;
  if (s->held.empty()) {
    endStream(id);
    return;
  }
  s->ending = true;
  // Tested before the clear below, since afterwards there would be no sign that the stream had
  // been listed as sending.
  if (!s->outbox.empty()) mark(*s, kSending);
  s->outbox.clear();
  s->outboxBytes = 0;
}

std::vector<ApiUser::StreamInfo> ApiUser::streams() const {
  std::vector<StreamInfo> out;
  for (const Stream& s : streams_) out.push_back(stream(s.id));
  return out;
}

ApiUser::StreamInfo ApiUser::stream(int id) const {
  const Stream* s = find(id);
  if (!s) return StreamInfo{};
  // An unknown id gives a default StreamInfo with id 0. Otherwise this is a copy, so later changes
  // to the stream do not show in it.
  return StreamInfo{s->id,          s->app,         s->peer,      s->outbox.size(),
                    s->outboxBytes, s->held.size(), s->heldBytes, s->ending};
}

bool ApiUser::hasOutgoing(int id) const {
  const Stream* s = find(id);
  return s && !s->ending && !s->outbox.empty();
}

// The pointer leads into the outbox itself. Use it before the message is taken and before any
// stream is opened or ended.
const std::string* ApiUser::peekOutgoing(int id) const {
  const Stream* s = find(id);
  return s && !s->outbox.empty() ? &s->outbox.front() : nullptr;
}

std::string ApiUser::takeOutgoing(int id) {
  Stream* s = find(id);
  // An empty result can only mean that there was nothing to take, because write() refuses empty
  // data and so never queues an empty message.
  if (!s || s->outbox.empty()) return {};
  std::string text = std::move(s->outbox.front());
  s->outbox.pop_front();
  s->outboxBytes -= text.size();
  // Marked for every message taken, so the client sees the SENDING count fall and finally the
  // entry disappear.
  mark(*s, kSending);
  return text;
}

bool ApiUser::canHold(int id, std::size_t size) const {
  const Stream* s = find(id);
  if (!s) return false;
  // An empty hold takes any one message, so a large one cannot wedge the stream.
  if (s->held.empty()) return true;
  // Both limits apply once something is held. With the defaults and 150000 bytes in one message,
  // another 50000 bytes fit and 50001 do not. Nothing is reserved by asking.
  return static_cast<int>(s->held.size()) < hold_.messages && s->heldBytes + size <= hold_.bytes;
}

// The limits are not applied here; the caller asks canHold() first.
void ApiUser::deliver(int id, std::string text) {
  Stream* s = find(id);
  if (!s) return;
  // Only the step from empty to not empty is announced, so this test must come before the message
  // is added. Later arrivals stay quiet until a READ, which marks the list again with the new
  // total.
  if (s->held.empty()) mark(*s, kReceived);
  s->heldBytes += text.size();
  s->held.push_back(std::move(text));
}

std::string ApiUser::listText(const std::string& app, ClientId owner, Dirty which) const {
  // Indexed by the flag value itself, 1, 2 or 4, hence the empty slots at 0 and 3. The argument
  // must be a single flag, not a combination.
  static const char* const kWords[] = {"", " STREAMS", " RECEIVED", "", " SENDING"};
  // For a stream 7 with bob holding 100 and 50 bytes, the RECEIVED list of chat reads "APPLICATION
  // chat RECEIVED bob:7=150". When no stream qualifies, the bare heading is sent, which tells the
  // client that the list is now empty.
  std::string text = "APPLICATION " + app + kWords[which];
  for (const Stream& s : streams_) {
    if (s.app != app || s.owner != owner) continue;
    std::string ref = " " + s.peer + ":" + std::to_string(s.id);
    if (which == kStreams)
      text += ref;
    else if (which == kReceived && !s.held.empty())
      text += ref + "=" + std::to_string(s.heldBytes);
    else if (which == kSending && !s.outbox.empty())
      text += ref + "=" + std::to_string(s.outboxBytes);
  }
  return text;
}

// Texts are built here and not when a change is marked, so several changes to one list cost a
// single text showing the latest state.
void ApiUser::flush() {
  while (!dirty_.empty()) {
    // The entries are moved out before anything is sent. A sink that causes further changes then
    // adds to a fresh list instead of the one being walked, and the outer loop picks those up.
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (const DirtyList& d : dirty) {
      // A client whose application went hears nothing more of it.
      if (!created(d.app, d.owner)) continue;
      // STREAMS goes first, so a client has heard of a new stream before a RECEIVED or SENDING
      // list mentions it.
      for (Dirty which : {kStreams, kReceived, kSending})
        if (d.flags & which) emit(d.owner, listText(d.app, d.owner, which));
    }
  }
}

// ---- commands -----------------------------------------------------------------------------

void ApiUser::command(ClientId client, std::string_view text) {
  if (!isAttached(client)) return;
  std::string_view rest = text;
  std::string_view verb = nextWord(rest);
  if (isKeyword(verb, "SEARCH")) {
    std::string_view what = nextWord(rest);
    if (!isKeyword(what, "FRIENDS") || !onlyBlanks(rest)) {
      error(client, kErrUnknownCommand, "Unknown command");
    } else {
      std::string list;
      for (const Contact& c : contacts_) list += (list.empty() ? "" : ",") + c.handle;
      emit(client, list.empty() ? "USERS" : "USERS " + list);
    }
  } else if (isKeyword(verb, "GET")) {
    commandGet(client, rest);
  } else if (isKeyword(verb, "SET")) {
    commandSet(client, rest);
  } else if (isKeyword(verb, "CREATE")) {
    commandCreate(client, rest);
  } else if (isKeyword(verb, "DELETE")) {
    commandDelete(client, rest);
  } else if (isKeyword(verb, "ALTER")) {
    // The size of the whole command goes along because write() measures its limit against that,
    // not against the data alone.
    commandAlter(client, rest, text.size());
  } else if (isKeyword(verb, "PING") && onlyBlanks(rest)) {
    emit(client, "PONG");
  } else {
    error(client, kErrUnknownCommand, "Unknown command");
  }
  // Runs after the handler, so the direct reply comes before the lists that the command changed.
  flush();
}

void ApiUser::commandGet(ClientId client, std::string_view rest) {
  std::string_view what = nextWord(rest);
  if (isKeyword(what, "CURRENTUSERHANDLE") && onlyBlanks(rest)) {
    emit(client, "CURRENTUSERHANDLE " + handle_);
  } else if (isKeyword(what, "USERSTATUS") && onlyBlanks(rest)) {
    emit(client, "USERSTATUS " + presence_);
  } else if (isKeyword(what, "USER")) {
    std::string name(nextWord(rest));
    std::string_view property = nextWord(rest);
    if (name.empty() || !onlyBlanks(rest)) {
      error(client, kErrUnknownCommand, "Unknown command");
      return;
    }
    const Contact* c = findContact(name);
    if (isKeyword(property, "ONLINESTATUS")) {
      // The user's own handle wins over a contact entry of the same name, and a handle that is
      // neither counts as OFFLINE.
      std::string presence = name == handle_ ? presence_ : c ? c->presence : "OFFLINE";
      emit(client, "USER " + name + " ONLINESTATUS " + presence);
    } else if (isKeyword(property, "BUDDYSTATUS")) {
      emit(client, "USER " + name + " BUDDYSTATUS " + (c ? "3" : "0"));
    } else {
      error(client, kErrUnknownCommand, "Unknown command");
    }
  } else if (isKeyword(what, "APPLICATION")) {
    std::string app(nextWord(rest));
    std::string_view property = nextWord(rest);
    if (!onlyBlanks(rest) || property.empty()) {
      error(client, kErrUnknownCommand, "Unknown command");
    } else if (!hasApplication(app)) {
      error(client, kErrApplication, "Invalid application name");
    } else if (isKeyword(property, "CONNECTABLE")) {
      std::string text = "APPLICATION " + app + " CONNECTABLE";
      for (const Contact& c : contacts_)
        if (network_ && network_->isConnectable(app, c.handle)) text += " " + c.handle;
      emit(client, text);
    } else if (isKeyword(property, "STREAMS")) {
      // A client that did not create the application still gets an answer: the lists of the newest
      // creator.
      emit(client, listText(app, listOwner(app, client), kStreams));
    } else if (isKeyword(property, "SENDING")) {
      emit(client, listText(app, listOwner(app, client), kSending));
    } else if (isKeyword(property, "RECEIVED")) {
      emit(client, listText(app, listOwner(app, client), kReceived));
    } else {
      error(client, kErrUnknownCommand, "Unknown command");
    }
  } else {
    error(client, kErrUnknownCommand, "Unknown command");
  }
}

void ApiUser::commandSet(ClientId client, std::string_view rest) {
  std::string_view what = nextWord(rest);
  std::string_view value = nextWord(rest);
  std::string presence;
  if (!isKeyword(what, "USERSTATUS") || !onlyBlanks(rest)) {
    error(client, kErrUnknownCommand, "Unknown command");
  } else if (!parsePresence(value, &presence)) {
    error(client, kErrStatus, "Invalid status");
  } else if (network_) {
    // No reply is sent here and presence_ keeps its old value; the clients hear USERSTATUS when
    // the network calls setPresence(). Without a network the change takes effect at once.
    network_->presenceRequested(presence);
  } else {
    setPresence(presence);
  }
}

void ApiUser::commandCreate(ClientId client, std::string_view rest) {
  std::string_view what = nextWord(rest);
  std::string app(nextWord(rest));
  if (!isKeyword(what, "APPLICATION") || !onlyBlanks(rest)) {
    error(client, kErrUnknownCommand, "Unknown command");
  } else if (app.empty()) {
    error(client, kErrApplication, "Invalid application name");
  } else {
    // Created again, it is this client's newest: streams that open go to it.
    std::vector<ClientId>& creators = apps_[app];
    // Erasing first avoids a duplicate and moves the client to the end: if client 5 creates again,
    // creators 5, 7 become 7, 5.
    std::erase(creators, client);
    creators.push_back(client);
    emit(client, "CREATE APPLICATION " + app);
    if (network_) network_->applicationCreated(app);
  }
}

void ApiUser::commandDelete(ClientId client, std::string_view rest) {
  std::string_view what = nextWord(rest);
  std::string app(nextWord(rest));
  if (!isKeyword(what, "APPLICATION") || !onlyBlanks(rest)) {
    error(client, kErrUnknownCommand, "Unknown command");
  } else if (!created(app, client)) {
    error(client, kErrApplication, "Invalid application name");
  } else {
    emit(client, "DELETE APPLICATION " + app);
    deleteApp(app, client);
  }
}

void ApiUser::deleteApp(const std::string& app, ClientId client) {
  auto it = apps_.find(app);
  if (it == apps_.end()) return;
  std::erase(it->second, client);
  bool last = it->second.empty();
  // An empty creator list must not stay behind: hasApplication() goes by the key alone, and
  // openStream() then calls back() on the list.
  if (last) apps_.erase(it);
  // The client is no longer a creator at this point, so flush() skips the list changes that ending
  // its streams marks. The network hears of each stream before it hears that the application is
  // gone.
  endStreamsOf(app, client);
  if (last && network_) network_->applicationDeleted(app);
}

void ApiUser::endStreamsOf(const std::string& app, ClientId owner) {
  // The ids are collected first because endStream() erases from streams_, which would upset a loop
  // over it.
  std::vector<int> ids;
  for (const Stream& s : streams_)
    if (s.app == app && s.owner == owner) ids.push_back(s.id);
  for (int id : ids) {
    Stream* s = find(id);
    // Moved out before endStream() destroys the stream, so the network can still be given what it
    // had not taken.
    std::deque<std::string> unsent = std::move(s->outbox);
    endStream(id);
    if (network_) network_->streamEnded(id, std::move(unsent));
  }
}

void ApiUser::commandAlter(ClientId client, std::string_view rest, std::size_t commandBytes) {
  std::string_view what = nextWord(rest);
  std::string app(nextWord(rest));
  std::string_view verb = nextWord(rest);
  if (!isKeyword(what, "APPLICATION") || verb.empty()) {
    error(client, kErrUnknownCommand, "Unknown command");
  } else if (!hasApplication(app)) {
    error(client, kErrApplication, "Invalid application name");
  } else if (isKeyword(verb, "CONNECT")) {
    connect(client, app, rest);
  } else if (isKeyword(verb, "WRITE")) {
    write(client, app, rest, commandBytes);
  } else if (isKeyword(verb, "READ")) {
    read(client, app, rest);
  } else if (isKeyword(verb, "DISCONNECT")) {
    disconnect(client, app, rest);
  } else {
    error(client, kErrUnknownCommand, "Unknown command");
  }
}

void ApiUser::connect(ClientId client, const std::string& app, std::string_view rest) {
  std::string target(nextWord(rest));
  if (target.empty() || !onlyBlanks(rest) || !network_ || !network_->isConnectable(app, target)) {
    error(client, kErrUser, "Invalid user");
    return;
  }
  emit(client, "ALTER APPLICATION " + app + " CONNECT " + target);
  // The echo goes to the client that asked, this notice to the newest creator, which may be a
  // different client.
  emitToApp(app, "APPLICATION " + app + " CONNECTING " + target);
  // Called last because the network may answer at once by opening the stream, and the texts above
  // should already be out.
  network_->connect(app, target);
}

void ApiUser::write(ClientId client, const std::string& app, std::string_view rest,
                    std::size_t commandBytes) {
  std::string_view ref = nextWord(rest);
  Stream* s = findByRef(app, ref);
  if (!s) {
    error(client, kErrStream, "Invalid stream");
    return;
  }
  // One blank separates the reference from the data; the data is kept byte for byte.
  std::string_view data = rest.empty() ? rest : rest.substr(1);
  // Of the text left after the reference, only the first blank is dropped: two blanks and "hi"
  // give the data " hi". Nothing after the reference, or a single blank, counts as missing data.
  if (data.empty()) {
    error(client, kErrData, "Missing data");
    return;
  }
  if (commandBytes > kMaxCommandBytes) {
    error(client, kErrTooLong, "Data too long");
    return;
  }
  // The echo leaves out the data: the writer ignores it, and repeating 20 KB per packet would
  // cost both processes a large datagram for nothing.
  emit(client, "ALTER APPLICATION " + app + " WRITE " + std::string(ref));
  int id = s->id;
  // Even a write to a stream that is ending counts as use, so it is taken before that case returns
  // below.
  take(*s);
  mark(*s, kSending);
  // Nothing carries it any more: the list says it went, as the far side's end would have.
  if (s->ending) return;
  // The message and its byte count must be in place before written() is called, since the network
  // may call takeOutgoing() from inside it.
  s->outbox.emplace_back(data);
  s->outboxBytes += data.size();
  // A network that takes the message at once lets the list say so right away.
  if (network_) network_->written(id, data.size());
}

void ApiUser::read(ClientId client, const std::string& app, std::string_view rest) {
  std::string_view ref = nextWord(rest);
  Stream* s = findByRef(app, ref);
  if (!s || !onlyBlanks(rest)) {
    error(client, kErrStream, "Invalid stream");
    return;
  }
  // A READ that finds nothing also counts as use and frees the peer's place among the untaken
  // streams.
  take(*s);
  if (s->held.empty()) {
    // Nothing to read: say so with the current list instead of an empty READ.
    emit(client, listText(app, s->owner, kReceived));
    return;
  }
  std::string text = std::move(s->held.front());
  s->held.pop_front();
  s->heldBytes -= text.size();
  std::string reply;
  // The fixed words and blanks come to 25 characters, so with 32 spare the reply is built without
  // growing the string.
  reply.reserve(app.size() + ref.size() + text.size() + 32);
  reply.append("ALTER APPLICATION ").append(app).append(" READ ").append(ref).append(" ");
  reply.append(text);
  emit(client, std::move(reply));
  mark(*s, kReceived);
  if (s->ending) {
    // The last held message has now been read, so the stream that was kept for it goes. s points
    // to an erased element afterwards, hence the return; a stream that is ending asks for no more
    // data either.
    if (s->held.empty()) endStream(s->id);
    return;
  }
  // Comes after the message has left the hold, because the network may check canHold() and deliver
  // the next one during this call.
  if (network_) network_->roomMade(s->id);
}

void ApiUser::disconnect(ClientId client, const std::string& app, std::string_view rest) {
  std::string_view ref = nextWord(rest);
  Stream* s = findByRef(app, ref);
  if (!s || !onlyBlanks(rest)) {
    error(client, kErrStream, "Invalid stream");
    return;
  }
  emit(client, "ALTER APPLICATION " + app + " DISCONNECT " + std::string(ref));
  // The id is kept apart because endStream() erases what s points to, and the network still needs
  // it afterwards.
  int id = s->id;
  // The unsent messages are moved out for the network; data that arrived and was not read is
  // discarded with the stream.
  std::deque<std::string> unsent = std::move(s->outbox);
  s->outboxBytes = 0;
  // A stream whose unsent data goes to the network is no longer listed as sending.
  if (!unsent.empty()) mark(*s, kSending);
  endStream(id);
  if (network_) network_->streamEnded(id, std::move(unsent));
}

}  // namespace messenger
