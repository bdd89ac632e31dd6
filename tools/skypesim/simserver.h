#pragma once
// Puts SimCore on the desktop bus: one top-level window per hosted user on that user's desktop,
// the attach handshake, commands in by copy-data, everything else out by non-waiting copy-data,
// the clock for pacing, and the control socket.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controlsocket.h"
#include "platform/desktopbus.h"
#include "simcore.h"

namespace skypesim {

class SimServer {
 public:
  // Runs on platform::loop(); the core must outlive the server.
  explicit SimServer(SimCore& core, bool verbose = false);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Opens one bus per hosted user and, when controlPath is not empty, the control socket.
  // 1, or 0 with a message in *error (nothing stays open then).
  int open(const std::string& controlPath, std::string* error);
  void close();

  // Runs one control line as the socket would.
  std::string control(const std::string& line);
  bool stopRequested() const { return stop_; }
  platform::WindowHandle window(int user) const { return desks_[user].window; }

 private:
  struct Desk {
    std::unique_ptr<platform::DesktopBus> bus;
    platform::WindowHandle window = 0;
    std::uint32_t discoverMessage = 0;
    std::uint32_t attachMessage = 0;
  };

  std::intptr_t windowProc(int user, std::uint32_t message, std::uint64_t wParam,
                           std::int64_t lParam);
  void onCommand(int user, platform::WindowHandle client, const std::string& text);
  std::int64_t nowMs() const;
  void tick();
  void flush();
  void reschedule();
  void sweepClients();

  SimCore& core_;
  bool verbose_;
  std::vector<Desk> desks_;
  ControlSocket control_;
  int timer_ = 0;
  int sweepTimer_ = 0;
  std::int64_t timerDue_ = 0;
  std::int64_t startMs_ = 0;
  bool stop_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace skypesim
