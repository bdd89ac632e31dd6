#include "apiuser.h"

#include <algorithm>
#include <cctype>

#include "apitext.h"

namespace messenger {

int parsePresence(std::string_view word, std::string* normalized) {
  std::string up(word);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kKnown[] = {"ONLINE", "OFFLINE", "AWAY", "NA", "DND"};
  for (const char* k : kKnown)
    if (up == k) {
      *normalized = up;
      return 1;
    }
  return 0;
}

ApiUser::ApiUser(std::string handle, std::string presence)
    : handle_(std::move(handle)), presence_(std::move(presence)) {}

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

void ApiUser::detachClient(ClientId client) {
  if (!isAttached(client)) return;
  std::erase(clients_, client);
  std::vector<std::string> owned;
  for (auto& [name, owner] : apps_)
    if (owner == client) owned.push_back(name);
  for (const std::string& name : owned) deleteApp(name);
  flush();
}

// ---- output -------------------------------------------------------------------------------

void ApiUser::emit(ClientId client, std::string text) {
  if (sink_) sink_(client, std::move(text));
}

void ApiUser::emitToAll(const std::string& text) {
  for (ClientId c : clients_) emit(c, text);
}

void ApiUser::emitToApp(const std::string& app, const std::string& text) {
  auto it = apps_.find(app);
  if (it != apps_.end()) emit(it->second, text);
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
  for (auto& [name, owner] : apps_) names.push_back(name);
  return names;
}

// ---- streams ------------------------------------------------------------------------------

ApiUser::Stream* ApiUser::find(int id) {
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
  return s && s->app == app && s->peer == peer ? s : nullptr;
}

void ApiUser::mark(const std::string& app, int what) {
  for (auto& [name, flags] : dirty_)
    if (name == app) {
      flags |= what;
      return;
    }
  dirty_.emplace_back(app, what);
}

int ApiUser::openStream(const std::string& app, const std::string& peer) {
  if (!hasApplication(app)) return 0;
  Stream s;
  s.id = nextStreamId_++;
  s.app = app;
  s.peer = peer;
  streams_.push_back(std::move(s));
  mark(app, kStreams);
  return streams_.back().id;
}

void ApiUser::endStream(int id) {
  auto it = std::find_if(streams_.begin(), streams_.end(), [id](auto& s) { return s.id == id; });
  if (it == streams_.end()) return;
  int what = kStreams | (it->outbox.empty() ? 0 : kSending) | (it->held.empty() ? 0 : kReceived);
  mark(it->app, what);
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
  if (!s->outbox.empty()) mark(s->app, kSending);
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
  return StreamInfo{s->id,          s->app,         s->peer,      s->outbox.size(),
                    s->outboxBytes, s->held.size(), s->heldBytes, s->ending};
}

bool ApiUser::hasOutgoing(int id) const {
  const Stream* s = find(id);
  return s && !s->ending && !s->outbox.empty();
}

const std::string* ApiUser::peekOutgoing(int id) const {
  const Stream* s = find(id);
  return s && !s->outbox.empty() ? &s->outbox.front() : nullptr;
}

std::string ApiUser::takeOutgoing(int id) {
  Stream* s = find(id);
  if (!s || s->outbox.empty()) return {};
  std::string text = std::move(s->outbox.front());
  s->outbox.pop_front();
  s->outboxBytes -= text.size();
  mark(s->app, kSending);
  return text;
}

bool ApiUser::canHold(int id, std::size_t size) const {
  const Stream* s = find(id);
  if (!s) return false;
  // An empty hold takes any one message, so a large one cannot wedge the stream.
  if (s->held.empty()) return true;
  return static_cast<int>(s->held.size()) < hold_.messages && s->heldBytes + size <= hold_.bytes;
}

void ApiUser::deliver(int id, std::string text) {
  Stream* s = find(id);
  if (!s) return;
  if (s->held.empty()) mark(s->app, kReceived);
  s->heldBytes += text.size();
  s->held.push_back(std::move(text));
}

std::string ApiUser::listText(const std::string& app, Dirty which) const {
  static const char* const kWords[] = {"", " STREAMS", " RECEIVED", "", " SENDING"};
  std::string text = "APPLICATION " + app + kWords[which];
  for (const Stream& s : streams_) {
    if (s.app != app) continue;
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

void ApiUser::flush() {
  while (!dirty_.empty()) {
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto& [app, flags] : dirty) {
      if (!hasApplication(app)) continue;
      for (Dirty which : {kStreams, kReceived, kSending})
        if (flags & which) emitToApp(app, listText(app, which));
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
    commandAlter(client, rest, text.size());
  } else if (isKeyword(verb, "PING") && onlyBlanks(rest)) {
    emit(client, "PONG");
  } else {
    error(client, kErrUnknownCommand, "Unknown command");
  }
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
      emit(client, listText(app, kStreams));
    } else if (isKeyword(property, "SENDING")) {
      emit(client, listText(app, kSending));
    } else if (isKeyword(property, "RECEIVED")) {
      emit(client, listText(app, kReceived));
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
    apps_[app] = client;
    emit(client, "CREATE APPLICATION " + app);
    if (network_) network_->applicationCreated(app);
  }
}

void ApiUser::commandDelete(ClientId client, std::string_view rest) {
  std::string_view what = nextWord(rest);
  std::string app(nextWord(rest));
  if (!isKeyword(what, "APPLICATION") || !onlyBlanks(rest)) {
    error(client, kErrUnknownCommand, "Unknown command");
  } else if (!hasApplication(app)) {
    error(client, kErrApplication, "Invalid application name");
  } else {
    emit(client, "DELETE APPLICATION " + app);
    deleteApp(app);
  }
}

void ApiUser::deleteApp(const std::string& app) {
  apps_.erase(app);
  std::vector<int> ids;
  for (const Stream& s : streams_)
    if (s.app == app) ids.push_back(s.id);
  for (int id : ids) {
    Stream* s = find(id);
    std::deque<std::string> unsent = std::move(s->outbox);
    endStream(id);
    if (network_) network_->streamEnded(id, std::move(unsent));
  }
  if (network_) network_->applicationDeleted(app);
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
  emitToApp(app, "APPLICATION " + app + " CONNECTING " + target);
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
  mark(app, kSending);
  // Nothing carries it any more: the list says it went, as the far side's end would have.
  if (s->ending) return;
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
  if (s->held.empty()) {
    // Nothing to read: say so with the current list instead of an empty READ.
    emit(client, listText(app, kReceived));
    return;
  }
  std::string text = std::move(s->held.front());
  s->held.pop_front();
  s->heldBytes -= text.size();
  std::string reply;
  reply.reserve(app.size() + ref.size() + text.size() + 32);
  reply.append("ALTER APPLICATION ").append(app).append(" READ ").append(ref).append(" ");
  reply.append(text);
  emit(client, std::move(reply));
  mark(app, kReceived);
  if (s->ending) {
    if (s->held.empty()) endStream(s->id);
    return;
  }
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
  int id = s->id;
  std::deque<std::string> unsent = std::move(s->outbox);
  s->outboxBytes = 0;
  endStream(id);
  // A stream whose unsent data goes to the network is no longer listed as sending.
  if (!unsent.empty()) mark(app, kSending);
  if (network_) network_->streamEnded(id, std::move(unsent));
}

}  // namespace messenger
