#include "simcore.h"

#include <algorithm>
#include <sstream>

namespace skypesim {

// One hosted user's view of the local network.
class SimCore::Network : public messenger::ApiNetwork {
 public:
  Network(SimCore& core, int user) : core_(core), user_(user) {}
  void presenceRequested(const std::string& presence) override {
    core_.presenceRequested(user_, presence);
  }
  bool isConnectable(const std::string& app, const std::string& contact) override {
    return core_.isConnectable(user_, app, core_.findUser(contact));
  }
  void connect(const std::string& app, const std::string& contact) override {
    core_.connect(user_, app, contact);
  }
  void applicationCreated(const std::string&) override {}
  void applicationDeleted(const std::string&) override {}
  void written(int stream, std::size_t bytes) override { core_.written(user_, stream, bytes); }
  void roomMade(int) override { core_.deliverDue(); }
  void streamEnded(int stream, std::deque<std::string>) override {
    core_.streamEnded(user_, stream);
  }

 private:
  SimCore& core_;
  int user_;
};

SimCore::User::User(std::string handle, std::string presence)
    : api(std::move(handle), std::move(presence)) {}

SimCore::User::~User() = default;

SimCore::SimCore(SimConfig config) : pacing_(config.pacing), pendingMs_(config.pendingMs) {
  for (const UserConfig& uc : config.users) {
    auto u = std::make_unique<User>(uc.handle, uc.presence);
    // Taken before the push_back below, so it is the position this user will get. The Network and
    // the sink both keep it, so positions in users_ must stay fixed.
    int index = static_cast<int>(users_.size());
    u->desktop = uc.desktop;
    u->attach = uc.attach;
    u->network = std::make_unique<Network>(*this, index);
    u->api.setNetwork(u->network.get());
    u->api.setHold(messenger::Hold{pacing_.holdMessages, pacing_.holdBytes});
    // The sink holds this, and each Network a reference to the core, so a SimCore must stay at its
    // address.
    u->api.setSink([this, index](ClientId client, std::string text) {
      outbox_.push_back(Outgoing{Outgoing::Kind::kText, index, client, std::move(text), 0});
    });
    users_.push_back(std::move(u));
  }
  // Contact presences may follow hosted users, so every user must exist first.
  for (std::size_t i = 0; i < config.users.size(); ++i) {
    std::vector<messenger::ApiUser::Contact> contacts;
    for (const ContactConfig& cc : config.users[i].contacts) {
      std::string presence = cc.presence;
      // An empty presence copies what the hosted user has now; later changes arrive through
      // ownPresenceChanged.
      if (presence.empty()) {
        int hosted = findUser(cc.handle);
        presence = hosted >= 0 ? users_[hosted]->api.presence() : "OFFLINE";
      }
      contacts.push_back({cc.handle, presence});
    }
    users_[i]->api.setContacts(std::move(contacts));
  }
}

SimCore::~SimCore() = default;

int SimCore::findUser(std::string_view handle) const {
  for (std::size_t i = 0; i < users_.size(); ++i)
    if (users_[i]->api.handle() == handle) return static_cast<int>(i);
  return -1;
}

int SimCore::userIndex(std::string_view handle, std::string* error) const {
  int u = findUser(handle);
  if (u < 0 && error) *error = "unknown user '" + std::string(handle) + "'";
  return u;
}

// ---- attach -------------------------------------------------------------------------------

void SimCore::discover(int user, ClientId client) {
  User& u = *users_[user];
  if (u.cut) return;
  auto attachNow = [&] {
    u.api.attachClient(client);
    outbox_.push_back(Outgoing{Outgoing::Kind::kAttach, user, client, {}, kAttachSuccess});
  };
  switch (u.attach) {
    case AttachMode::kSuccess:
      attachNow();
      break;
    case AttachMode::kPending: {
      if (u.api.isAttached(client)) {  // authorised once, not asked again
        attachNow();
        break;
      }
      outbox_.push_back(Outgoing{Outgoing::Kind::kAttach, user, client, {}, kAttachPending});
      // Each discovery gets its own pending message but starts only one wait. With pendingMs 1000,
      // discoveries at 5000 and 5400 give two pending messages and one success, due at 6000.
      bool waiting = std::any_of(pendingAttach_.begin(), pendingAttach_.end(),
                                 [&](auto& p) { return p.user == user && p.client == client; });
      if (!waiting) pendingAttach_.push_back(PendingAttach{user, client, now_ + pendingMs_});
      break;
    }
    case AttachMode::kRefused:
    case AttachMode::kNotAvailable:
      // Refusal also ends an earlier attachment or a wait in progress, and what that flushes is
      // queued before the refusal.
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

void SimCore::detach(int user, ClientId client) {
  // The wait has to go too, otherwise advanceTo would attach the client again later.
  std::erase_if(pendingAttach_, [&](auto& p) { return p.user == user && p.client == client; });
  users_[user]->api.detachClient(client);
  flushAll();
}

void SimCore::command(int user, ClientId client, std::string_view text) {
  users_[user]->api.command(client, text);
  // With no latency or transfer time, a message written by this command is due at once. deliverDue
  // also ends in flushAll, so users are flushed even if nothing was delivered.
  deliverDue();
}

std::vector<Outgoing> SimCore::takeOutgoing() {
  std::vector<Outgoing> out;
  out.swap(outbox_);
  return out;
}

void SimCore::flushAll() {
  // All users are flushed, since a delivery or stream change touches both ends.
  for (auto& u : users_) u->api.flush();
}

// ---- the local network --------------------------------------------------------------------

bool SimCore::isConnectable(int user, const std::string& app, int peer) const {
  if (peer < 0 || peer == user) return false;
  const messenger::ApiUser& u = users_[user]->api;
  const messenger::ApiUser& p = users_[peer]->api;
  if (!messenger::isOnline(u.presence()) || !messenger::isOnline(p.presence())) return false;
  if (!u.hasApplication(app) || !p.hasApplication(app)) return false;
  // Only the caller's view counts here; the peer need not list the caller. As the view can be set
  // apart from the real presence, an online peer may still be unreachable.
  const messenger::ApiUser::Contact* c = u.findContact(p.handle());
  return c && messenger::isOnline(c->presence);
}

// Stream ids come from each ApiUser separately, so user and id are matched together. *side is set
// only on a hit, and the pointer is good until the link leaves links_.
SimCore::Link* SimCore::findLink(int user, int id, int* side) {
  for (auto& link : links_)
    for (int k = 0; k < 2; ++k)
      if (link->side[k].user == user && link->side[k].id == id) {
        *side = k;
        return link.get();
      }
  return nullptr;
}

void SimCore::connect(int user, const std::string& app, const std::string& contact) {
  int peer = findUser(contact);
  // A side that holds too many streams its client has not taken refuses the new one; the
  // other side then never hears of it either.
  if (!users_[peer]->api.mayOpenStream(app, handle(user)) ||
      !users_[user]->api.mayOpenStream(app, contact))
    return;
  auto link = std::make_unique<Link>();
  link->app = app;
  link->side[0] = Side{user, users_[user]->api.openStream(app, contact)};
  link->side[1] = Side{peer, users_[peer]->api.openStream(app, handle(user))};
  link->dir[0].freeAt = link->dir[1].freeAt = now_;
  links_.push_back(std::move(link));
  flushAll();
}

// A message starts when the line is free and occupies it for its transfer time; latency comes on
// top without occupying it. At 1000 bytes per second with latency 50, two messages of 500 bytes
// written at time 0 are ready at 550 and 1050.
void SimCore::written(int user, int id, std::size_t bytes) {
  int k = 0;
  Link* link = findLink(user, id, &k);
  if (!link) return;
  Line& line = link->dir[k];
  std::int64_t start = std::max(now_, line.freeAt);
  std::int64_t transfer =
      pacing_.bandwidth > 0 ? static_cast<std::int64_t>(bytes) * 1000 / pacing_.bandwidth : 0;
  line.freeAt = start + transfer;
  // One entry per message, in writing order, pairs this queue with the sender's own.
  line.readyAt.push_back(line.freeAt + pacing_.latencyMs);
}

void SimCore::streamEnded(int user, int id) {
  int k = 0;
  Link* link = findLink(user, id, &k);
  if (!link) return;
  // Copied, because erasing the link destroys the original.
  Side other = link->side[1 - k];
  // The link goes before the other end is closed, so a callback from endStream would find nothing
  // and stop.
  std::erase_if(links_, [link](auto& l) { return l.get() == link; });
  users_[other.user]->api.endStream(other.id);
  flushAll();
}

template <typename Pred>
void SimCore::removeLinks(Pred pred) {
  for (auto it = links_.begin(); it != links_.end();) {
    if (!pred(**it)) {
      ++it;
      continue;
    }
    // Both streams have to be ended here, unlike in streamEnded, where one end is already gone.
    for (const Side& s : (*it)->side) users_[s.user]->api.endStream(s.id);
    it = links_.erase(it);
  }
  flushAll();
}

void SimCore::deliverDue() {
  for (auto& link : links_)
    for (int k = 0; k < 2; ++k) {
      const Side& from = link->side[k];
      const Side& to = link->side[1 - k];
      messenger::ApiUser& sender = users_[from.user]->api;
      messenger::ApiUser& receiver = users_[to.user]->api;
      Line& line = link->dir[k];
      // Only the direction towards the paused user stops; what that user sends still flows.
      if (users_[to.user]->paused) continue;
      // Only the front is tried, so a later message cannot overtake, even if it is smaller or has
      // an earlier time because latency was lowered.
      while (!line.readyAt.empty() && line.readyAt.front() <= now_) {
        const std::string* next = sender.peekOutgoing(from.id);
        // A message that doesn't fit stays with the sender and keeps its due time, which is why it
        // is peeked at before it is taken. roomMade and setHold run this loop again.
        if (!next || !receiver.canHold(to.id, next->size())) break;
        receiver.deliver(to.id, sender.takeOutgoing(from.id));
        line.readyAt.pop_front();
      }
    }
  flushAll();
}

void SimCore::advanceTo(std::int64_t nowMs) {
  now_ = std::max(now_, nowMs);
  // Sorted by due time, so the loop can stop at the first entry still waiting.
  std::sort(pendingAttach_.begin(), pendingAttach_.end(),
            [](auto& a, auto& b) { return a.due < b.due; });
  while (!pendingAttach_.empty() && pendingAttach_.front().due <= now_) {
    PendingAttach p = pendingAttach_.front();
    pendingAttach_.erase(pendingAttach_.begin());
    if (users_[p.user]->cut) continue;
    // The current attach mode isn't asked: a wait begun as pending succeeds even if the mode has
    // changed since, unless a detach removed it.
    users_[p.user]->api.attachClient(p.client);
    outbox_.push_back(Outgoing{Outgoing::Kind::kAttach, p.user, p.client, {}, kAttachSuccess});
  }
  deliverDue();
}

std::int64_t SimCore::nextDueMs() const {
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (const PendingAttach& p : pendingAttach_) next = std::min(next, p.due);
  for (const auto& link : links_)
    for (int k = 0; k < 2; ++k) {
      // Only the front can be next, and paused receivers are left out because setPaused delivers
      // on resume. At time 100, a front due at 550 beats an attach due at 1100.
      const Line& line = link->dir[k];
      // A message held back by a full hold waits for a READ, not for the clock.
      if (!line.readyAt.empty() && !users_[link->side[1 - k].user]->paused &&
          line.readyAt.front() > now_)
        next = std::min(next, line.readyAt.front());
    }
  return next;
}

// ---- presence and control -----------------------------------------------------------------

void SimCore::presenceRequested(int user, const std::string& presence) {
  // Client requests and setPresence both come through here, so contacts and streams are handled
  // alike.
  users_[user]->api.setPresence(presence);
  ownPresenceChanged(user);
}

void SimCore::ownPresenceChanged(int user) {
  const messenger::ApiUser& u = users_[user]->api;
  for (std::size_t i = 0; i < users_.size(); ++i) {
    if (static_cast<int>(i) == user) continue;
    // Uses the same call as setContactPresence, so a view set there gives way when the contact's
    // own presence is next set.
    users_[i]->api.setContactPresence(u.handle(), u.presence());
  }
  if (!messenger::isOnline(u.presence()))
    removeLinks([user](const Link& l) { return l.side[0].user == user || l.side[1].user == user; });
}

int SimCore::setPresence(std::string_view user, std::string_view presence, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  std::string p;
  if (!parsePresence(std::string(presence), &p)) {
    if (error) *error = "bad presence '" + std::string(presence) + "'";
    return 0;
  }
  presenceRequested(u, p);
  // Also flushes the news to the other users; while this user stays online, no link removal has
  // done so.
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
  if (!users_[u]->api.findContact(contact)) {
    if (error) *error = "'" + std::string(contact) + "' is not a contact of " + handle(u);
    return 0;
  }
  users_[u]->api.setContactPresence(std::string(contact), p);
  return 1;
}

int SimCore::addContact(std::string_view user, std::string_view contact, std::string_view presence,
                        std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  std::string name(contact);
  // Applies the 49-byte limit and the separators of config handles, and also refuses the user's
  // own handle.
  bool valid = !name.empty() && name.size() <= 49 &&
               name.find_first_of(" \t\r\n,:=") == std::string::npos && name != handle(u);
  if (!valid) {
    if (error) *error = "bad contact handle '" + name + "'";
    return 0;
  }
  if (users_[u]->api.findContact(name)) {
    if (error) *error = "'" + name + "' is already a contact of " + handle(u);
    return 0;
  }
  std::string p;
  if (presence.empty()) {
    int hosted = findUser(name);
    p = hosted >= 0 ? users_[hosted]->api.presence() : "OFFLINE";
  } else if (!parsePresence(std::string(presence), &p)) {
    if (error) *error = "bad presence '" + std::string(presence) + "'";
    return 0;
  }
  users_[u]->api.addContact(name, p);
  return 1;
}

int SimCore::removeContact(std::string_view user, std::string_view contact, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  if (!users_[u]->api.findContact(contact)) {
    if (error) *error = "'" + std::string(contact) + "' is not a contact of " + handle(u);
    return 0;
  }
  users_[u]->api.removeContact(std::string(contact));
  return 1;
}

int SimCore::dropStream(std::string_view user, int id, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  int k = 0;
  if (!findLink(u, id, &k)) {
    if (error) *error = handle(u) + " has no stream " + std::to_string(id);
    return 0;
  }
  // The number alone would not do, since another user's stream can carry the same id.
  removeLinks([u, id](const Link& l) {
    return (l.side[0].user == u && l.side[0].id == id) ||
           (l.side[1].user == u && l.side[1].id == id);
  });
  return 1;
}

int SimCore::setAttachMode(std::string_view user, AttachMode mode, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  // Takes effect at the next discovery; attached clients stay attached and running waits still end
  // in success.
  users_[u]->attach = mode;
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
    for (auto& u : users_) u->paused = paused;
  } else {
    int u = userIndex(user, error);
    if (u < 0) return 0;
    users_[u]->paused = paused;
  }
  // Messages that came due during the pause go out now, as far as the hold lets them.
  if (!paused) deliverDue();
  return 1;
}

int SimCore::setCut(std::string_view user, bool cut, std::string* error) {
  int u = userIndex(user, error);
  if (u < 0) return 0;
  users_[u]->cut = cut;
  if (cut) {
    // Works on a copy, since detach changes the set of clients being walked.
    std::vector<ClientId> clients = users_[u]->api.clients();
    for (ClientId c : clients) detach(u, c);
    // Clients still waiting are not attached yet, so the loop above does not cover them.
    std::erase_if(pendingAttach_, [u](auto& p) { return p.user == u; });
  }
  return 1;
}

void SimCore::setHold(int messages, std::size_t bytes) {
  pacing_.holdMessages = std::max(1, messages);
  pacing_.holdBytes = std::max<std::size_t>(1, bytes);
  for (auto& u : users_) u->api.setHold(messenger::Hold{pacing_.holdMessages, pacing_.holdBytes});
  // A wider hold may let waiting messages through without a READ.
  deliverDue();
}

std::string SimCore::status() const {
  std::ostringstream out;
  out << "time " << now_ << " latency " << pacing_.latencyMs << " bandwidth " << pacing_.bandwidth
      << " hold " << pacing_.holdMessages << "/" << pacing_.holdBytes << "\n";
  for (const auto& u : users_) {
    out << "user " << u->api.handle() << " presence " << u->api.presence() << " attach "
        << attachModeName(u->attach) << " clients " << u->api.clients().size() << " cut " << u->cut
        << " paused " << u->paused << " apps";
    for (const std::string& name : u->api.applications()) out << " " << name;
    out << " desktop " << u->desktop << "\n";
  }
  for (const auto& link : links_) {
    out << "stream " << link->app;
    for (const Side& s : link->side) {
      // Each end reports itself: a message counts as sending at its writer until deliverDue moves
      // it to unread at the other end.
      messenger::ApiUser::StreamInfo info = users_[s.user]->api.stream(s.id);
      out << " " << handle(s.user) << ":" << s.id << " sending " << info.outMessages << "/"
          << info.outBytes << " unread " << info.heldMessages << "/" << info.heldBytes;
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace skypesim
