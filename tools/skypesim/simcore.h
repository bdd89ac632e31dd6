#pragma once
// The messenger's behaviour without any transport: attach decisions, the Desktop API commands,
// presence, AP2AP applications and streams with paced, flow-controlled delivery. Everything it
// wants to say goes into an outbox as (user, client, text) or an attach message; the transport
// (SimServer, or a test) empties it. Time moves only through advanceTo().

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "simconfig.h"

namespace skypesim {

using ClientId = std::uint64_t;

// lParam values of the attach message.
constexpr int kAttachSuccess = 0;
constexpr int kAttachPending = 1;
constexpr int kAttachRefused = 2;
constexpr int kAttachNotAvailable = 3;
constexpr int kAttachApiAvailable = 0x8001;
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

  int userCount() const { return static_cast<int>(users_.size()); }
  int findUser(std::string_view handle) const;  // -1 when not hosted
  const std::string& handle(int user) const { return users_[user].handle; }
  const std::string& desktop(int user) const { return users_[user].desktop; }

  // Discovery broadcast from a client window.
  void discover(int user, ClientId client);
  bool isAttached(int user, ClientId client) const;
  const std::vector<ClientId>& clients(int user) const { return users_[user].clients; }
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
  bool isCut(int user) const { return users_[user].cut; }
  void setLatency(int ms) { pacing_.latencyMs = ms; }
  void setBandwidth(std::int64_t bytesPerSecond) { pacing_.bandwidth = bytesPerSecond; }
  void setHold(int messages, std::size_t bytes);
  const Pacing& pacing() const { return pacing_; }
  // A multi-line report of users, clients and streams.
  std::string status() const;

 private:
  struct Contact {
    std::string handle;
    std::string presence;
  };
  struct App {
    ClientId owner = 0;
  };
  struct User {
    std::string handle;
    std::string desktop;
    std::string presence;
    AttachMode attach = AttachMode::kSuccess;
    std::vector<Contact> contacts;
    std::vector<ClientId> clients;
    std::map<std::string, App> apps;
    int nextStreamId = 1;
    bool paused = false;
    bool cut = false;
  };
  struct Message {
    std::string text;
    std::int64_t readyAt = 0;
  };
  // One direction of a stream: what travels, and what waits unread at the receiver.
  struct Direction {
    std::deque<Message> inFlight;
    std::size_t inFlightBytes = 0;
    std::deque<std::string> held;
    std::size_t heldBytes = 0;
    std::int64_t lineFreeAt = 0;
  };
  struct Side {
    int user = -1;
    int id = 0;
  };
  struct Stream {
    std::string app;
    Side side[2];
    Direction dir[2];  // dir[k] carries what side[k] writes
  };
  struct PendingAttach {
    int user;
    ClientId client;
    std::int64_t due;
  };
  using AppKey = std::pair<int, std::string>;  // (user, application)

  int userIndex(std::string_view handle, std::string* error) const;
  Contact* findContact(int user, std::string_view handle);
  bool isConnectable(int user, const std::string& app, int peer) const;

  void emit(int user, ClientId client, std::string text);
  void emitToUser(int user, const std::string& text);
  void emitToApp(int user, const std::string& app, std::string text);
  void error(int user, ClientId client, int code, const char* text);

  std::string streamsText(int user, const std::string& app) const;
  std::string sendingText(int user, const std::string& app) const;
  std::string receivedText(int user, const std::string& app) const;
  Stream* findStream(int user, const std::string& app, std::string_view ref, int* side);

  void commandGet(int user, ClientId client, std::string_view rest);
  void commandAlter(int user, ClientId client, std::string_view rest);
  void commandCreate(int user, ClientId client, std::string_view rest);
  void commandDelete(int user, ClientId client, std::string_view rest);
  void commandSet(int user, ClientId client, std::string_view rest);
  void connect(int user, ClientId client, const std::string& app, std::string_view rest);
  void write(int user, ClientId client, const std::string& app, std::string_view rest);
  void read(int user, ClientId client, const std::string& app, std::string_view rest);
  void disconnect(int user, ClientId client, const std::string& app, std::string_view rest);

  void ownPresenceChanged(int user);
  void deleteApp(int user, const std::string& app);
  // Removes the marked streams and tells both sides their new lists.
  template <typename Pred>
  void removeStreams(Pred pred);
  // Moves due messages into receivers' holds while there is room. Returns the (user, app)
  // pairs that were sent a RECEIVED list.
  std::set<AppKey> deliverDue();
  bool fits(const Direction& d, std::size_t size) const;

  std::vector<User> users_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<PendingAttach> pendingAttach_;
  Pacing pacing_;
  int pendingMs_;
  std::int64_t now_ = 0;
  std::vector<Outgoing> outbox_;
};

}  // namespace skypesim
