#pragma once
// One user's side of the desktop API: the attached clients, the command texts they send, every
// notification text, the applications, contacts and presence, and per-stream buffers with their
// SENDING/RECEIVED/READ rules and the bounded hold-back of unread data. Knows no transport (the
// sink carries its texts) and no network (ApiNetwork). Loop thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apinetwork.h"

namespace messenger {

using ClientId = std::uint64_t;

// lParam values of the attach message.
constexpr int kAttachSuccess = 0;
constexpr int kAttachPending = 1;
constexpr int kAttachRefused = 2;
constexpr int kAttachNotAvailable = 3;
constexpr int kAttachApiAvailable = 0x8001;

// Numbers of the ERROR replies.
constexpr int kErrUnknownCommand = 2;
constexpr int kErrApplication = 530;
constexpr int kErrUser = 531;
constexpr int kErrStream = 532;
constexpr int kErrData = 533;
constexpr int kErrStatus = 534;
constexpr int kErrTooLong = 535;

// The gateway never sends a longer command; the messenger takes none either.
constexpr std::size_t kMaxCommandBytes = 65534;

// Streams a user holds that its client has not taken yet (no READ or WRITE on them): from one
// peer, and in all. Beyond them new streams are refused, so a peer that opens streams faster
// than the client refuses them costs a bounded amount. A STREAMS list stays within a byte
// bound too, far below the bus's frame bound.
constexpr int kMaxUntakenPerPeer = 16;
constexpr int kMaxUntaken = 128;
constexpr std::size_t kMaxListBytes = 64 * 1024;
// Refused streams are traced once when the refusing starts, then at most once per period.
constexpr std::int64_t kRefusalFoldMs = 10000;

// What one stream direction may hold unread at the receiver.
struct Hold {
  int messages = 4;
  std::size_t bytes = 200000;
};

// ONLINE, OFFLINE, AWAY, NA or DND in any case; 1 when known, *normalized in upper case.
int parsePresence(std::string_view word, std::string* normalized);
inline bool isOnline(const std::string& presence) {
  return presence != "OFFLINE";
}

class ApiUser {
 public:
  // Takes the text over: a long one (stream data) is not copied on its way out.
  using TextSink = std::function<void(ClientId client, std::string text)>;

  struct Contact {
    std::string handle;
    std::string presence;
  };
  struct StreamInfo {
    int id = 0;
    std::string app;
    std::string peer;
    std::size_t outMessages = 0, outBytes = 0;
    std::size_t heldMessages = 0, heldBytes = 0;
    bool ending = false;
  };

  ApiUser(std::string handle, std::string presence);
  ApiUser(const ApiUser&) = delete;
  ApiUser& operator=(const ApiUser&) = delete;
  ApiUser(ApiUser&&) = default;
  ApiUser& operator=(ApiUser&&) = default;

  using Clock = std::function<std::int64_t()>;  // milliseconds

  void setNetwork(ApiNetwork* network) { network_ = network; }
  void setClock(Clock clock) { clock_ = std::move(clock); }
  void setSink(TextSink sink) { sink_ = std::move(sink); }
  void setHold(Hold hold);
  const Hold& hold() const { return hold_; }

  const std::string& handle() const { return handle_; }
  const std::string& presence() const { return presence_; }
  // Takes the user's presence and tells every client ("USERSTATUS").
  void setPresence(const std::string& presence);

  // Clients. A detached client takes its applications and its own streams along; another
  // client's streams of the same application stay.
  bool attachClient(ClientId client);  // true when it was not attached yet
  bool isAttached(ClientId client) const;
  const std::vector<ClientId>& clients() const { return clients_; }
  void detachClient(ClientId client);

  // One command text (without its NUL) from an attached client; others are ignored.
  void command(ClientId client, std::string_view text);

  // Contacts, in the order SEARCH FRIENDS lists them.
  const std::vector<Contact>& contacts() const { return contacts_; }
  const Contact* findContact(std::string_view handle) const;
  // Replaces the list silently (a client learns it with its next SEARCH FRIENDS).
  void setContacts(std::vector<Contact> contacts) { contacts_ = std::move(contacts); }
  // These tell every client, as the messenger does when the list changes under it.
  void addContact(const std::string& handle, const std::string& presence);
  void removeContact(const std::string& handle);
  void setContactPresence(const std::string& handle, const std::string& presence);

  // Applications: each client that created one has its own. A stream that opens goes to the
  // client that created its application last, and its notifications go to that client only.
  bool hasApplication(const std::string& app) const { return apps_.count(app) != 0; }
  std::vector<std::string> applications() const;

  // Streams. Ids are this user's own numbering; 0 is never an id. openStream gives 0 when the
  // application is gone or mayOpenStream says no.
  int openStream(const std::string& app, const std::string& peer);
  // Whether one more stream with this peer may open now; refusals are traced, folded per
  // kRefusalFoldMs.
  bool mayOpenStream(const std::string& app, const std::string& peer);
  void endStream(int id);
  // The network's side of the stream ended: it stays listed until the client has read what
  // it holds (what arrived before the end), then goes as endStream. The network takes nothing
  // more from it; what the client writes meanwhile is dropped.
  void endStreamWhenRead(int id);
  bool hasStream(int id) const { return find(id) != nullptr; }
  std::vector<StreamInfo> streams() const;
  StreamInfo stream(int id) const;  // id 0 when there is none
  // The outbox: what the client wrote and the network has not taken yet.
  bool hasOutgoing(int id) const;
  const std::string* peekOutgoing(int id) const;
  std::string takeOutgoing(int id);
  // The hold-back: what arrived and the client has not read. An empty hold takes any message.
  bool canHold(int id, std::size_t size) const;
  void deliver(int id, std::string text);

  // Sends the STREAMS, RECEIVED and SENDING lists that changed since the last flush.
  void flush();

  void emit(ClientId client, std::string text);
  void emitToAll(const std::string& text);

 private:
  struct Stream {
    int id = 0;
    std::string app;
    std::string peer;
    ClientId owner = 0;
    bool taken = false;
    std::deque<std::string> outbox;
    std::size_t outboxBytes = 0;
    std::deque<std::string> held;
    std::size_t heldBytes = 0;
    bool ending = false;  // ends once held is read
  };
  enum Dirty { kStreams = 1, kReceived = 2, kSending = 4 };
  struct DirtyList {
    std::string app;
    ClientId owner = 0;
    int flags = 0;
  };

  Stream* find(int id);
  const Stream* find(int id) const;
  Stream* findByRef(const std::string& app, std::string_view ref);
  bool created(const std::string& app, ClientId client) const;
  // The client whose lists a client asks for: its own when it created the application, else
  // the newest creator's.
  ClientId listOwner(const std::string& app, ClientId asker) const;
  void mark(const Stream& s, int what);
  void take(Stream& s);
  void forgetUntaken(const Stream& s);
  void emitToApp(const std::string& app, const std::string& text);
  void error(ClientId client, int code, const char* text);
  std::string listText(const std::string& app, ClientId owner, Dirty which) const;

  void commandGet(ClientId client, std::string_view rest);
  void commandSet(ClientId client, std::string_view rest);
  void commandCreate(ClientId client, std::string_view rest);
  void commandDelete(ClientId client, std::string_view rest);
  void commandAlter(ClientId client, std::string_view rest, std::size_t commandBytes);
  void connect(ClientId client, const std::string& app, std::string_view rest);
  void write(ClientId client, const std::string& app, std::string_view rest,
             std::size_t commandBytes);
  void read(ClientId client, const std::string& app, std::string_view rest);
  void disconnect(ClientId client, const std::string& app, std::string_view rest);
  // The client's own application goes, with its streams; the application stays while another
  // client has it.
  void deleteApp(const std::string& app, ClientId client);
  void endStreamsOf(const std::string& app, ClientId owner);

  std::string handle_;
  std::string presence_;
  ApiNetwork* network_ = nullptr;
  TextSink sink_;
  Hold hold_;
  std::vector<ClientId> clients_;
  std::vector<Contact> contacts_;
  // application -> the clients that created it, the newest last
  std::map<std::string, std::vector<ClientId>> apps_;
  std::vector<Stream> streams_;  // in the order they were opened
  int nextStreamId_ = 1;
  std::vector<DirtyList> dirty_;
  int untaken_ = 0;
  std::map<std::string, int> untakenByPeer_;
  struct Refusals {
    long count = 0;  // since the last line
    std::int64_t lineMs = 0;
  };
  std::int64_t now() const;
  void noteRefused(const std::string& key, const std::string& why);
  void noteOpened(const std::string& peer);
  // Refused streams by peer ("" for the bounds of all peers together).
  std::map<std::string, Refusals> refusedOpens_;
  Clock clock_;
};

}  // namespace messenger
