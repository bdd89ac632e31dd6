#include "simcore.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace skypesim {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view nextWord(std::string_view& rest) {
  std::size_t b = 0;
  while (b < rest.size() && isBlank(rest[b])) ++b;
  std::size_t e = b;
  while (e < rest.size() && !isBlank(rest[e])) ++e;
  std::string_view word = rest.substr(b, e - b);
  rest = rest.substr(e);
  return word;
}

bool onlyBlanks(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), isBlank);
}

// Command keywords are matched regardless of case, names exactly.
bool is(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
  return true;
}

// "peer:id" with a decimal id.
bool parseRef(std::string_view ref, std::string_view* peer, int* id) {
  std::size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= ref.size()) return false;
  std::string_view digits = ref.substr(colon + 1);
  if (digits.size() > 9) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *peer = ref.substr(0, colon);
  *id = value;
  return true;
}

constexpr int kErrUnknownCommand = 2;
constexpr int kErrApplication = 530;
constexpr int kErrUser = 531;
constexpr int kErrStream = 532;
constexpr int kErrData = 533;
constexpr int kErrStatus = 534;
constexpr int kErrTooLong = 535;
// Leaves room for the longer reference of the reading side within one bus frame.
constexpr std::size_t kMaxDataBytes = 200000;

}  // namespace

SimCore::SimCore(SimConfig config) : pacing_(config.pacing), pendingMs_(config.pendingMs) {
  for (const UserConfig& uc : config.users) {
    User u;
    u.handle = uc.handle;
    u.desktop = uc.desktop;
    u.presence = uc.presence;
    u.attach = uc.attach;
    users_.push_back(std::move(u));
  }
  // Contact presences may follow hosted users, so every user must exist first.
  for (std::size_t i = 0; i < config.users.size(); ++i)
    for (const ContactConfig& cc : config.users[i].contacts) {
      std::string presence = cc.presence;
      if (presence.empty()) {
        int hosted = findUser(cc.handle);
        presence = hosted >= 0 ? users_[hosted].presence : "OFFLINE";
      }
      users_[i].contacts.push_back(Contact{cc.handle, presence});
    }
}

int SimCore::findUser(std::string_view handle) const {
  for (std::size_t i = 0; i < users_.size(); ++i)
    if (users_[i].handle == handle) return static_cast<int>(i);
  return -1;
}

int SimCore::userIndex(std::string_view handle, std::string* error) const {
  int u = findUser(handle);
  if (u < 0 && error) *error = "unknown user '" + std::string(handle) + "'";
  return u;
}

SimCore::Contact* SimCore::findContact(int user, std::string_view handle) {
  for (Contact& c : users_[user].contacts)
    if (c.handle == handle) return &c;
  return nullptr;
}

// ---- attach -------------------------------------------------------------------------------

void SimCore::discover(int user, ClientId client) {
  User& u = users_[user];
  if (u.cut) return;
  auto attachNow = [&] {
    if (!isAttached(user, client)) u.clients.push_back(client);
    outbox_.push_back(Outgoing{Outgoing::Kind::kAttach, user, client, {}, kAttachSuccess});
  };
  switch (u.attach) {
    case AttachMode::kSuccess:
      attachNow();
      break;
    case AttachMode::kPending: {
      if (isAttached(user, client)) {  // authorised once, not asked again
        attachNow();
        break;
      }
      outbox_.push_back(Outgoing{Outgoing::Kind::kAttach, user, client, {}, kAttachPending});
      bool waiting = std::any_of(pendingAttach_.begin(), pendingAttach_.end(),
                                 [&](auto& p) { return p.user == user && p.client == client; });
      if (!waiting) pendingAttach_.push_back(PendingAttach{user, client, now_ + pendingMs_});
      break;
    }
    case AttachMode::kRefused:
    case AttachMode::kNotAvailable:
      detach(user, client);
      outbox_.push_back(
          Outgoing{Outgoing::Kind::kAttach,
                   user,
                   client,
                   {},
                   u.attach == AttachMode::kRefused ? kAttachRefused : kAttachNotAvailable});
      break;
  }
}

bool SimCore::isAttached(int user, ClientId client) const {
  const auto& c = users_[user].clients;
  return std::find(c.begin(), c.end(), client) != c.end();
}

void SimCore::detach(int user, ClientId client) {
  User& u = users_[user];
  std::erase_if(pendingAttach_, [&](auto& p) { return p.user == user && p.client == client; });
  if (!isAttached(user, client)) return;
  std::erase(u.clients, client);
  std::vector<std::string> owned;
  for (auto& [name, app] : u.apps)
    if (app.owner == client) owned.push_back(name);
  for (const std::string& name : owned) deleteApp(user, name);
}

// ---- output -------------------------------------------------------------------------------

void SimCore::emit(int user, ClientId client, std::string text) {
  outbox_.push_back(Outgoing{Outgoing::Kind::kText, user, client, std::move(text), 0});
}

void SimCore::emitToUser(int user, const std::string& text) {
  for (ClientId c : users_[user].clients) emit(user, c, text);
}

void SimCore::emitToApp(int user, const std::string& app, std::string text) {
  auto it = users_[user].apps.find(app);
  if (it != users_[user].apps.end()) emit(user, it->second.owner, std::move(text));
}

void SimCore::error(int user, ClientId client, int code, const char* text) {
  emit(user, client, "ERROR " + std::to_string(code) + " " + text);
}

std::vector<Outgoing> SimCore::takeOutgoing() {
  std::vector<Outgoing> out;
  out.swap(outbox_);
  return out;
}

// ---- lists --------------------------------------------------------------------------------

std::string SimCore::streamsText(int user, const std::string& app) const {
  std::string text = "APPLICATION " + app + " STREAMS";
  for (const auto& st : streams_)
    for (int k = 0; k < 2; ++k)
      if (st->app == app && st->side[k].user == user)
        text += " " + users_[st->side[1 - k].user].handle + ":" + std::to_string(st->side[k].id);
  return text;
}

std::string SimCore::sendingText(int user, const std::string& app) const {
  std::string text = "APPLICATION " + app + " SENDING";
  for (const auto& st : streams_)
    for (int k = 0; k < 2; ++k)
      if (st->app == app && st->side[k].user == user && !st->dir[k].inFlight.empty())
        text += " " + users_[st->side[1 - k].user].handle + ":" + std::to_string(st->side[k].id) +
                "=" + std::to_string(st->dir[k].inFlightBytes);
  return text;
}

std::string SimCore::receivedText(int user, const std::string& app) const {
  std::string text = "APPLICATION " + app + " RECEIVED";
  for (const auto& st : streams_)
    for (int k = 0; k < 2; ++k)
      if (st->app == app && st->side[k].user == user && !st->dir[1 - k].held.empty())
        text += " " + users_[st->side[1 - k].user].handle + ":" + std::to_string(st->side[k].id) +
                "=" + std::to_string(st->dir[1 - k].heldBytes);
  return text;
}

SimCore::Stream* SimCore::findStream(int user, const std::string& app, std::string_view ref,
                                     int* side) {
  std::string_view peer;
  int id = 0;
  if (!parseRef(ref, &peer, &id)) return nullptr;
  for (auto& st : streams_)
    for (int k = 0; k < 2; ++k)
      if (st->app == app && st->side[k].user == user && st->side[k].id == id &&
          users_[st->side[1 - k].user].handle == peer) {
        *side = k;
        return st.get();
      }
  return nullptr;
}

bool SimCore::isConnectable(int user, const std::string& app, int peer) const {
  if (peer < 0 || peer == user) return false;
  const User& u = users_[user];
  const User& p = users_[peer];
  if (!isOnline(u.presence) || !isOnline(p.presence)) return false;
  if (!u.apps.count(app) || !p.apps.count(app)) return false;
  for (const Contact& c : u.contacts)
    if (c.handle == p.handle) return isOnline(c.presence);
  return false;
}

// ---- commands -----------------------------------------------------------------------------

void SimCore::command(int user, ClientId client, std::string_view text) {
  if (!isAttached(user, client)) return;
  std::string_view rest = text;
  std::string_view verb = nextWord(rest);
  if (is(verb, "SEARCH")) {
    std::string_view what = nextWord(rest);
    if (!is(what, "FRIENDS") || !onlyBlanks(rest)) {
      error(user, client, kErrUnknownCommand, "Unknown command");
    } else {
      std::string list;
      for (const Contact& c : users_[user].contacts) list += (list.empty() ? "" : ",") + c.handle;
      emit(user, client, list.empty() ? "USERS" : "USERS " + list);
    }
  } else if (is(verb, "GET")) {
    commandGet(user, client, rest);
  } else if (is(verb, "SET")) {
    commandSet(user, client, rest);
  } else if (is(verb, "CREATE")) {
    commandCreate(user, client, rest);
  } else if (is(verb, "DELETE")) {
    commandDelete(user, client, rest);
  } else if (is(verb, "ALTER")) {
    commandAlter(user, client, rest);
  } else if (is(verb, "PING") && onlyBlanks(rest)) {
    emit(user, client, "PONG");
  } else {
    error(user, client, kErrUnknownCommand, "Unknown command");
  }
  deliverDue();
}

void SimCore::commandGet(int user, ClientId client, std::string_view rest) {
  User& u = users_[user];
  std::string_view what = nextWord(rest);
  if (is(what, "CURRENTUSERHANDLE") && onlyBlanks(rest)) {
    emit(user, client, "CURRENTUSERHANDLE " + u.handle);
  } else if (is(what, "USERSTATUS") && onlyBlanks(rest)) {
    emit(user, client, "USERSTATUS " + u.presence);
  } else if (is(what, "USER")) {
    std::string name(nextWord(rest));
    std::string_view property = nextWord(rest);
    if (name.empty() || !onlyBlanks(rest)) {
      error(user, client, kErrUnknownCommand, "Unknown command");
      return;
    }
    Contact* c = findContact(user, name);
    if (is(property, "ONLINESTATUS")) {
      std::string presence = name == u.handle ? u.presence : c ? c->presence : "OFFLINE";
      emit(user, client, "USER " + name + " ONLINESTATUS " + presence);
    } else if (is(property, "BUDDYSTATUS")) {
      emit(user, client, "USER " + name + " BUDDYSTATUS " + (c ? "3" : "0"));
    } else {
      error(user, client, kErrUnknownCommand, "Unknown command");
    }
  } else if (is(what, "APPLICATION")) {
    std::string app(nextWord(rest));
    std::string_view property = nextWord(rest);
    if (!onlyBlanks(rest) || property.empty()) {
      error(user, client, kErrUnknownCommand, "Unknown command");
    } else if (!u.apps.count(app)) {
      error(user, client, kErrApplication, "Invalid application name");
    } else if (is(property, "CONNECTABLE")) {
      std::string text = "APPLICATION " + app + " CONNECTABLE";
      for (const Contact& c : u.contacts)
        if (isConnectable(user, app, findUser(c.handle))) text += " " + c.handle;
      emit(user, client, text);
    } else if (is(property, "STREAMS")) {
      emit(user, client, streamsText(user, app));
    } else if (is(property, "SENDING")) {
      emit(user, client, sendingText(user, app));
    } else if (is(property, "RECEIVED")) {
      emit(user, client, receivedText(user, app));
    } else {
      error(user, client, kErrUnknownCommand, "Unknown command");
    }
  } else {
    error(user, client, kErrUnknownCommand, "Unknown command");
  }
}

void SimCore::commandSet(int user, ClientId client, std::string_view rest) {
  std::string_view what = nextWord(rest);
  std::string_view value = nextWord(rest);
  std::string presence;
  if (!is(what, "USERSTATUS") || !onlyBlanks(rest)) {
    error(user, client, kErrUnknownCommand, "Unknown command");
  } else if (!parsePresence(std::string(value), &presence)) {
    error(user, client, kErrStatus, "Invalid status");
  } else {
    users_[user].presence = presence;
    ownPresenceChanged(user);
  }
}

void SimCore::commandCreate(int user, ClientId client, std::string_view rest) {
  std::string_view what = nextWord(rest);
  std::string app(nextWord(rest));
  if (!is(what, "APPLICATION") || !onlyBlanks(rest)) {
    error(user, client, kErrUnknownCommand, "Unknown command");
  } else if (app.empty()) {
    error(user, client, kErrApplication, "Invalid application name");
  } else {
    users_[user].apps[app].owner = client;
    emit(user, client, "CREATE APPLICATION " + app);
  }
}

void SimCore::commandDelete(int user, ClientId client, std::string_view rest) {
  std::string_view what = nextWord(rest);
  std::string app(nextWord(rest));
  if (!is(what, "APPLICATION") || !onlyBlanks(rest)) {
    error(user, client, kErrUnknownCommand, "Unknown command");
  } else if (!users_[user].apps.count(app)) {
    error(user, client, kErrApplication, "Invalid application name");
  } else {
    emit(user, client, "DELETE APPLICATION " + app);
    deleteApp(user, app);
  }
}

void SimCore::commandAlter(int user, ClientId client, std::string_view rest) {
  std::string_view what = nextWord(rest);
  std::string app(nextWord(rest));
  std::string_view verb = nextWord(rest);
  if (!is(what, "APPLICATION") || verb.empty()) {
    error(user, client, kErrUnknownCommand, "Unknown command");
  } else if (!users_[user].apps.count(app)) {
    error(user, client, kErrApplication, "Invalid application name");
  } else if (is(verb, "CONNECT")) {
    connect(user, client, app, rest);
  } else if (is(verb, "WRITE")) {
    write(user, client, app, rest);
  } else if (is(verb, "READ")) {
    read(user, client, app, rest);
  } else if (is(verb, "DISCONNECT")) {
    disconnect(user, client, app, rest);
  } else {
    error(user, client, kErrUnknownCommand, "Unknown command");
  }
}

void SimCore::connect(int user, ClientId client, const std::string& app, std::string_view rest) {
  std::string target(nextWord(rest));
  int peer = findUser(target);
  if (target.empty() || !onlyBlanks(rest) || !isConnectable(user, app, peer)) {
    error(user, client, kErrUser, "Invalid user");
    return;
  }
  emit(user, client, "ALTER APPLICATION " + app + " CONNECT " + target);
  emitToApp(user, app, "APPLICATION " + app + " CONNECTING " + target);
  auto st = std::make_unique<Stream>();
  st->app = app;
  st->side[0] = Side{user, users_[user].nextStreamId++};
  st->side[1] = Side{peer, users_[peer].nextStreamId++};
  st->dir[0].lineFreeAt = st->dir[1].lineFreeAt = now_;
  streams_.push_back(std::move(st));
  emitToApp(user, app, streamsText(user, app));
  emitToApp(peer, app, streamsText(peer, app));
}

void SimCore::write(int user, ClientId client, const std::string& app, std::string_view rest) {
  std::string_view ref = nextWord(rest);
  int k = 0;
  Stream* st = findStream(user, app, ref, &k);
  if (!st) {
    error(user, client, kErrStream, "Invalid stream");
    return;
  }
  // One blank separates the reference from the data; the data is kept byte for byte.
  std::string_view data = rest.empty() ? rest : rest.substr(1);
  if (data.empty()) {
    error(user, client, kErrData, "Missing data");
    return;
  }
  if (data.size() > kMaxDataBytes) {
    error(user, client, kErrTooLong, "Data too long");
    return;
  }
  emit(user, client,
       "ALTER APPLICATION " + app + " WRITE " + std::string(ref) + " " + std::string(data));
  Direction& d = st->dir[k];
  std::int64_t start = std::max(now_, d.lineFreeAt);
  std::int64_t transfer =
      pacing_.bandwidth > 0 ? static_cast<std::int64_t>(data.size()) * 1000 / pacing_.bandwidth : 0;
  d.lineFreeAt = start + transfer;
  d.inFlight.push_back(Message{std::string(data), d.lineFreeAt + pacing_.latencyMs});
  d.inFlightBytes += data.size();
  emitToApp(user, app, sendingText(user, app));
}

void SimCore::read(int user, ClientId client, const std::string& app, std::string_view rest) {
  std::string_view ref = nextWord(rest);
  int k = 0;
  Stream* st = findStream(user, app, ref, &k);
  if (!st || !onlyBlanks(rest)) {
    error(user, client, kErrStream, "Invalid stream");
    return;
  }
  Direction& in = st->dir[1 - k];
  if (in.held.empty()) {
    // Nothing to read: say so with the current list instead of an empty READ.
    emit(user, client, receivedText(user, app));
    return;
  }
  std::string text = std::move(in.held.front());
  in.held.pop_front();
  in.heldBytes -= text.size();
  emit(user, client, "ALTER APPLICATION " + app + " READ " + std::string(ref) + " " + text);
  std::set<AppKey> told = deliverDue();
  if (!told.count(AppKey{user, app})) emitToApp(user, app, receivedText(user, app));
}

void SimCore::disconnect(int user, ClientId client, const std::string& app, std::string_view rest) {
  std::string_view ref = nextWord(rest);
  int k = 0;
  Stream* st = findStream(user, app, ref, &k);
  if (!st || !onlyBlanks(rest)) {
    error(user, client, kErrStream, "Invalid stream");
    return;
  }
  emit(user, client, "ALTER APPLICATION " + app + " DISCONNECT " + std::string(ref));
  removeStreams([st](const Stream& s) { return &s == st; });
}

// ---- streams ------------------------------------------------------------------------------

template <typename Pred>
void SimCore::removeStreams(Pred pred) {
  struct Change {
    AppKey key;
    bool sending = false;
    bool received = false;
  };
  std::vector<Change> changes;
  auto note = [&](const AppKey& key, bool sending, bool received) {
    for (Change& c : changes)
      if (c.key == key) {
        c.sending |= sending;
        c.received |= received;
        return;
      }
    changes.push_back(Change{key, sending, received});
  };
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& st = **it;
    if (!pred(st)) {
      ++it;
      continue;
    }
    for (int k = 0; k < 2; ++k)
      note(AppKey{st.side[k].user, st.app}, !st.dir[k].inFlight.empty(),
           !st.dir[1 - k].held.empty());
    it = streams_.erase(it);
  }
  for (const Change& c : changes) {
    if (!users_[c.key.first].apps.count(c.key.second)) continue;
    emitToApp(c.key.first, c.key.second, streamsText(c.key.first, c.key.second));
    if (c.sending) emitToApp(c.key.first, c.key.second, sendingText(c.key.first, c.key.second));
    if (c.received) emitToApp(c.key.first, c.key.second, receivedText(c.key.first, c.key.second));
  }
}

void SimCore::deleteApp(int user, const std::string& app) {
  users_[user].apps.erase(app);
  removeStreams([&](const Stream& s) {
    return s.app == app && (s.side[0].user == user || s.side[1].user == user);
  });
}

bool SimCore::fits(const Direction& d, std::size_t size) const {
  // An empty hold takes any one message, so a large one cannot wedge the stream.
  if (d.held.empty()) return true;
  return static_cast<int>(d.held.size()) < pacing_.holdMessages &&
         d.heldBytes + size <= pacing_.holdBytes;
}

std::set<SimCore::AppKey> SimCore::deliverDue() {
  std::vector<AppKey> receivers, senders;
  auto add = [](std::vector<AppKey>& v, AppKey key) {
    if (std::find(v.begin(), v.end(), key) == v.end()) v.push_back(std::move(key));
  };
  for (auto& st : streams_)
    for (int k = 0; k < 2; ++k) {
      Direction& d = st->dir[k];
      int receiver = st->side[1 - k].user;
      if (users_[receiver].paused) continue;
      while (!d.inFlight.empty() && d.inFlight.front().readyAt <= now_ &&
             fits(d, d.inFlight.front().text.size())) {
        if (d.held.empty()) add(receivers, AppKey{receiver, st->app});
        Message m = std::move(d.inFlight.front());
        d.inFlight.pop_front();
        d.inFlightBytes -= m.text.size();
        d.heldBytes += m.text.size();
        d.held.push_back(std::move(m.text));
        add(senders, AppKey{st->side[k].user, st->app});
      }
    }
  for (const AppKey& r : receivers) emitToApp(r.first, r.second, receivedText(r.first, r.second));
  for (const AppKey& s : senders) emitToApp(s.first, s.second, sendingText(s.first, s.second));
  return std::set<AppKey>(receivers.begin(), receivers.end());
}

void SimCore::advanceTo(std::int64_t nowMs) {
  now_ = std::max(now_, nowMs);
  std::sort(pendingAttach_.begin(), pendingAttach_.end(),
            [](auto& a, auto& b) { return a.due < b.due; });
  while (!pendingAttach_.empty() && pendingAttach_.front().due <= now_) {
    PendingAttach p = pendingAttach_.front();
    pendingAttach_.erase(pendingAttach_.begin());
    if (users_[p.user].cut) continue;
    if (!isAttached(p.user, p.client)) users_[p.user].clients.push_back(p.client);
    outbox_.push_back(Outgoing{Outgoing::Kind::kAttach, p.user, p.client, {}, kAttachSuccess});
  }
  deliverDue();
}

std::int64_t SimCore::nextDueMs() const {
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (const PendingAttach& p : pendingAttach_) next = std::min(next, p.due);
  for (const auto& st : streams_)
    for (int k = 0; k < 2; ++k) {
      const Direction& d = st->dir[k];
      // A message held back by a full hold waits for a READ, not for the clock.
      if (!d.inFlight.empty() && !users_[st->side[1 - k].user].paused &&
          d.inFlight.front().readyAt > now_)
        next = std::min(next, d.inFlight.front().readyAt);
    }
  return next;
}

// ---- presence and control -----------------------------------------------------------------

void SimCore::ownPresenceChanged(int user) {
  const User& u = users_[user];
  emitToUser(user, "USERSTATUS " + u.presence);
  for (std::size_t i = 0; i < users_.size(); ++i) {
    if (static_cast<int>(i) == user) continue;
    Contact* c = findContact(static_cast<int>(i), u.handle);
    if (!c) continue;
    c->presence = u.presence;
    emitToUser(static_cast<int>(i), "USER " + u.handle + " ONLINESTATUS " + u.presence);
  }
  if (!isOnline(u.presence))
    removeStreams(
        [user](const Stream& s) { return s.side[0].user == user || s.side[1].user == user; });
}

int SimCore::setPresence(std::string_view user, std::string_view presence, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  std::string p;
  if (!parsePresence(std::string(presence), &p)) {
    if (error) *error = "bad presence '" + std::string(presence) + "'";
    return 0;
  }
  users_[u].presence = p;
  ownPresenceChanged(u);
  deliverDue();
  return 1;
}

int SimCore::setContactPresence(std::string_view user, std::string_view contact,
                                std::string_view presence, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  std::string p;
  if (!parsePresence(std::string(presence), &p)) {
    if (error) *error = "bad presence '" + std::string(presence) + "'";
    return 0;
  }
  Contact* c = findContact(u, contact);
  if (!c) {
    if (error) *error = "'" + std::string(contact) + "' is not a contact of " + handle(u);
    return 0;
  }
  c->presence = p;
  emitToUser(u, "USER " + c->handle + " ONLINESTATUS " + p);
  return 1;
}

int SimCore::addContact(std::string_view user, std::string_view contact, std::string_view presence,
                        std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  std::string name(contact);
  bool valid = !name.empty() && name.size() <= 49 &&
               name.find_first_of(" \t\r\n,:=") == std::string::npos && name != handle(u);
  if (!valid) {
    if (error) *error = "bad contact handle '" + name + "'";
    return 0;
  }
  if (findContact(u, name)) {
    if (error) *error = "'" + name + "' is already a contact of " + handle(u);
    return 0;
  }
  std::string p;
  if (presence.empty()) {
    int hosted = findUser(name);
    p = hosted >= 0 ? users_[hosted].presence : "OFFLINE";
  } else if (!parsePresence(std::string(presence), &p)) {
    if (error) *error = "bad presence '" + std::string(presence) + "'";
    return 0;
  }
  users_[u].contacts.push_back(Contact{name, p});
  emitToUser(u, "USER " + name + " BUDDYSTATUS 3");
  emitToUser(u, "USER " + name + " ONLINESTATUS " + p);
  return 1;
}

int SimCore::removeContact(std::string_view user, std::string_view contact, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  auto& list = users_[u].contacts;
  auto it = std::find_if(list.begin(), list.end(), [&](auto& c) { return c.handle == contact; });
  if (it == list.end()) {
    if (error) *error = "'" + std::string(contact) + "' is not a contact of " + handle(u);
    return 0;
  }
  list.erase(it);
  emitToUser(u, "USER " + std::string(contact) + " BUDDYSTATUS 1");
  return 1;
}

int SimCore::dropStream(std::string_view user, int id, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  auto match = [u, id](const Stream& s) {
    return (s.side[0].user == u && s.side[0].id == id) ||
           (s.side[1].user == u && s.side[1].id == id);
  };
  bool found = std::any_of(streams_.begin(), streams_.end(), [&](auto& s) { return match(*s); });
  if (!found) {
    if (error) *error = handle(u) + " has no stream " + std::to_string(id);
    return 0;
  }
  removeStreams(match);
  return 1;
}

int SimCore::setAttachMode(std::string_view user, AttachMode mode, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  users_[u].attach = mode;
  return 1;
}

int SimCore::announceAvailable(std::string_view user, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  outbox_.push_back(Outgoing{Outgoing::Kind::kAttach, u, kEveryWindow, {}, kAttachApiAvailable});
  return 1;
}

int SimCore::setPaused(std::string_view user, bool paused, std::string* error) {
  if (user.empty()) {
    for (User& u : users_) u.paused = paused;
  } else {
    int u = userIndex(user, error);
    if (u < 0) return 0;
    users_[u].paused = paused;
  }
  if (!paused) deliverDue();
  return 1;
}

int SimCore::setCut(std::string_view user, bool cut, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  users_[u].cut = cut;
  if (cut) {
    std::vector<ClientId> clients = users_[u].clients;
    for (ClientId c : clients) detach(u, c);
    std::erase_if(pendingAttach_, [u](auto& p) { return p.user == u; });
  }
  return 1;
}

void SimCore::setHold(int messages, std::size_t bytes) {
  pacing_.holdMessages = std::max(1, messages);
  pacing_.holdBytes = std::max<std::size_t>(1, bytes);
  deliverDue();
}

std::string SimCore::status() const {
  std::ostringstream out;
  out << "time " << now_ << " latency " << pacing_.latencyMs << " bandwidth " << pacing_.bandwidth
      << " hold " << pacing_.holdMessages << "/" << pacing_.holdBytes << "\n";
  for (const User& u : users_) {
    out << "user " << u.handle << " presence " << u.presence << " attach "
        << attachModeName(u.attach) << " clients " << u.clients.size() << " cut " << u.cut
        << " paused " << u.paused << " apps";
    for (auto& [name, app] : u.apps) out << " " << name;
    out << " desktop " << u.desktop << "\n";
  }
  for (const auto& st : streams_) {
    out << "stream " << st->app;
    for (int k = 0; k < 2; ++k)
      out << " " << users_[st->side[k].user].handle << ":" << st->side[k].id << " sending "
          << st->dir[k].inFlight.size() << "/" << st->dir[k].inFlightBytes << " unread "
          << st->dir[1 - k].held.size() << "/" << st->dir[1 - k].heldBytes;
    out << "\n";
  }
  return out.str();
}

}  // namespace skypesim
