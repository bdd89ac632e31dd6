#pragma once
// The messenger substitute without any transport: the hosted users (each one desktop-API side,
// messenger::ApiUser), attach decisions, the local network between them with paced,
// flow-controlled delivery, and the fault controls. Everything it wants to say goes into an
// outbox as (user, client, text) or an attach message; the transport (SimServer, or a test)
// empties it. Time moves only through advanceTo().

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messenger/apiuser.h"
#include "simconfig.h"

namespace skypesim {

using messenger::ClientId;
using messenger::kAttachApiAvailable;
using messenger::kAttachNotAvailable;
using messenger::kAttachPending;
using messenger::kAttachRefused;
using messenger::kAttachSuccess;
constexpr ClientId kEveryWindow = 0;  // an attach message for every top-level window

struct Outgoing {
  enum class Kind { kText, kAttach };
  Kind kind = Kind::kText;
  int user = -1;
  ClientId client = 0;
  std::string text;  // kText
  int status = 0;    // kAttach
};

class SimCore {
 public:
  explicit SimCore(SimConfig config);
  ~SimCore();
  SimCore(const SimCore&) = delete;
  SimCore& operator=(const SimCore&) = delete;

  int userCount() const { return static_cast<int>(users_.size()); }
  int findUser(std::string_view handle) const;  // -1 when not hosted
  const std::string& handle(int user) const { return users_[user]->api.handle(); }
  const std::string& desktop(int user) const { return users_[user]->desktop; }

  // Discovery broadcast from a client window.
  void discover(int user, ClientId client);
  bool isAttached(int user, ClientId client) const { return users_[user]->api.isAttached(client); }
  const std::vector<ClientId>& clients(int user) const { return users_[user]->api.clients(); }
  // The client is gone: its applications and their streams go with it.
  void detach(int user, ClientId client);
  // One command text (without its NUL) from an attached client.
  void command(int user, ClientId client, std::string_view text);

  void advanceTo(std::int64_t nowMs);
  std::int64_t now() const { return now_; }
  // When the next paced event is due; max() when nothing waits on the clock.
  std::int64_t nextDueMs() const;

  std::vector<Outgoing> takeOutgoing();
  bool hasOutgoing() const { return !outbox_.empty(); }

  // Control operations. Each returns 1, or 0 with a message in *error.
  int setPresence(std::string_view user, std::string_view presence, std::string* error);
  int setContactPresence(std::string_view user, std::string_view contact, std::string_view presence,
                         std::string* error);
  int addContact(std::string_view user, std::string_view contact, std::string_view presence,
                 std::string* error);
  int removeContact(std::string_view user, std::string_view contact, std::string* error);
  int dropStream(std::string_view user, int id, std::string* error);
  int setAttachMode(std::string_view user, AttachMode mode, std::string* error);
  // Tells every window of the user's desktop that the API is available again.
  int announceAvailable(std::string_view user, std::string* error);
  // Paused: nothing is delivered to the user (every user when "" is given).
  int setPaused(std::string_view user, bool paused, std::string* error);
  // Cut: the user's clients are detached and its window answers nothing until restored.
  int setCut(std::string_view user, bool cut, std::string* error);
  bool isCut(int user) const { return users_[user]->cut; }
  void setLatency(int ms) { pacing_.latencyMs = ms; }
  void setBandwidth(std::int64_t bytesPerSecond) { pacing_.bandwidth = bytesPerSecond; }
  void setHold(int messages, std::size_t bytes);
  const Pacing& pacing() const { return pacing_; }
  // A multi-line report of users, clients and streams.
  std::string status() const;

 private:
  class Network;
  struct User {
    User(std::string handle, std::string presence);
    ~User();
    messenger::ApiUser api;
    std::unique_ptr<Network> network;
    std::string desktop;
    AttachMode attach = AttachMode::kSuccess;
    bool paused = false;
    bool cut = false;
  };
  struct Side {
    int user = -1;
    int id = 0;
  };
  // A stream between two hosted users; dir[k] carries what side[k] writes.
  struct Line {
    std::deque<std::int64_t> readyAt;  // one per message in the writer's outbox
    std::int64_t freeAt = 0;
  };
  struct Link {
    std::string app;
    Side side[2];
    Line dir[2];
  };
  struct PendingAttach {
    int user;
    ClientId client;
    std::int64_t due;
  };

  friend class Network;
  int userIndex(std::string_view handle, std::string* error) const;
  bool isConnectable(int user, const std::string& app, int peer) const;
  Link* findLink(int user, int id, int* side);

  // What the users' desktop-API sides ask of the local network.
  void presenceRequested(int user, const std::string& presence);
  void connect(int user, const std::string& app, const std::string& contact);
  void written(int user, int id, std::size_t bytes);
  void streamEnded(int user, int id);

  void ownPresenceChanged(int user);
  // Ends the marked links on both sides and tells both.
  template <typename Pred>
  void removeLinks(Pred pred);
  // Moves due messages into the receivers' hold-backs while there is room.
  void deliverDue();
  void flushAll();

  std::vector<std::unique_ptr<User>> users_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<PendingAttach> pendingAttach_;
  Pacing pacing_;
  int pendingMs_;
  std::int64_t now_ = 0;
  std::vector<Outgoing> outbox_;
};

}  // namespace skypesim
