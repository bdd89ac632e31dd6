#pragma once
// The messenger's top-level window on one desktop bus: the discovery broadcast and the attach
// message, commands in by copy-data from attached clients (answered at once and handled from the
// loop afterwards, or handled first and then answered), notifications out by non-waiting
// copy-data, and the noticing of clients whose process ended. A client that does not read is
// never waited for: what it cannot take yet waits in its own bounded queue (a newer STREAMS list
// replacing an older one there), and a client that leaves too much unread is detached. What to
// answer is the owner's business (Handlers). Loop thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apiuser.h"
#include "platform/desktopbus.h"

namespace messenger {

class ApiWindow {
 public:
  // What one client may leave unread before it is detached.
  static constexpr std::size_t kMaxWaiting = 4096;
  static constexpr std::size_t kMaxWaitingBytes = 8 * 1024 * 1024;

  struct Handlers {
    std::function<void(ClientId client)> discover;
    // Whether a copy-data from this client is taken (answered 1); otherwise it is answered 0.
    std::function<bool(ClientId client)> accepts;
    std::function<void(ClientId client, const std::string& text)> command;
    // Used instead of command when set and commands are handled before the answer: the text is
    // read where the bus received it, not copied (a WRITE carries 20 KB).
    std::function<void(ClientId client, std::string_view text)> commandInPlace;
    // A client whose process ended or whose window no longer takes notifications.
    std::function<void(ClientId client)> clientGone;
    // The clients to watch for ended processes.
    std::function<std::vector<ClientId>()> clients;
  };

  // name opens this window's trace lines ("skypesim: alice").
  explicit ApiWindow(std::string name);
  ~ApiWindow();
  ApiWindow(const ApiWindow&) = delete;
  ApiWindow& operator=(const ApiWindow&) = delete;

  // Opens a bus on desktop and creates the window. 1, or 0 with a message in *error.
  int open(const std::string& desktop, Handlers handlers, std::string* error);
  void close();
  bool isOpen() const { return bus_ != nullptr; }
  platform::WindowHandle window() const { return window_; }
  void setVerbose(bool verbose) { verbose_ = verbose; }
  // On: a command is handled inside its copy-data and answered after, so the client's
  // notifications are already on its socket when its send returns and it reads them without
  // sleeping again. Only for an owner whose command handling never blocks.
  void setHandleBeforeAnswer(bool on) { handleBeforeAnswer_ = on; }

  // 1 when handed to the client's socket or queued behind what the client has not taken yet;
  // 0 when the client is gone (and reported so), also when it left too much unread.
  int sendText(ClientId client, const std::string& text);
  int sendAttach(ClientId client, int status);
  // Notifications waiting for the client to make room.
  std::size_t waitingCount(ClientId client) const;
  // The attach message to every top-level window of the desktop.
  int announce(int status);

 private:
  std::intptr_t windowProc(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);
  struct Waiting {
    bool attach = false;
    int status = 0;
    std::string text;
  };
  struct Outbox {
    std::deque<Waiting> entries;
    std::size_t bytes = 0;
  };

  int deliver(ClientId client, const Waiting& waiting);
  int send(ClientId client, Waiting waiting);
  void queue(ClientId client, Waiting waiting);
  void drain(ClientId client);
  void awaitRoom(ClientId client);
  void reportGone(ClientId client, const std::string& why);
  void sweep();

  std::string name_;
  bool verbose_ = false;
  bool handleBeforeAnswer_ = false;
  std::unique_ptr<platform::DesktopBus> bus_;
  platform::WindowHandle window_ = 0;
  std::uint32_t discoverMessage_ = 0;
  std::uint32_t attachMessage_ = 0;
  int sweepTimer_ = 0;
  Handlers handlers_;
  std::set<ClientId> gone_;  // reported, not yet detached by the owner
  std::map<ClientId, Outbox> outboxes_;
  std::set<ClientId> awaiting_;  // clients whose room the bus watches for
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace messenger
