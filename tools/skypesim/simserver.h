#pragma once
// Puts SimCore on the desktop bus: one messenger window per hosted user on that user's desktop
// (messenger::ApiWindow), the clock for pacing, and the control socket.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controlsocket.h"
#include "messenger/apiwindow.h"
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
  platform::WindowHandle window(int user) const { return windows_[user]->window(); }

 private:
  messenger::ApiWindow::Handlers handlers(int user);
  // Runs one step of the core at the current time and sends what it has to say.
  template <typename Step>
  void run(Step step);
  std::int64_t nowMs() const;
  void tick();
  void flush();
  void reschedule();

  SimCore& core_;
  bool verbose_;
  std::vector<std::unique_ptr<messenger::ApiWindow>> windows_;
  ControlSocket control_;
  int timer_ = 0;
  std::int64_t timerDue_ = 0;
  std::int64_t startMs_ = 0;
  bool stop_ = false;
};

}  // namespace skypesim
