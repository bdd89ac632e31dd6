#pragma once
// The one connection to the messenger: attach handshake, discovery every 5 s until answered,
// commands out, notifications in and routed to every user in registration order.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/desktopbus.h"
#include "skype/qb_skypecomuser.h"

class QB_WINDOW;

class QB_SKYPECOM {
 public:
  static constexpr int kNotAttached = 0;
  static constexpr int kAttached = 1;
  static constexpr int kPendingAuthorization = 2;
  static constexpr int kRefused = 3;
  static constexpr int kNotAvailable = 4;
  static constexpr int kApiAvailable = 0x8001;
  static constexpr int kDiscoveryPeriodMs = 5000;
  static constexpr int kCommandTimeoutMs = 3000;  // longest wait for the messenger's answer

  static QB_SKYPECOM* getInstance();
  static void releaseInstance();
  static bool exists();

  void addUser(QB_SKYPECOMUSER* user);
  // Leaves an empty entry where user was (skipped by the routing), for a user that goes first.
  void forgetUser(QB_SKYPECOMUSER* user);
  void start(platform::WindowHandle mainWindow);
  int sendCommand(const char* text);  // non-zero on success
  // A command whose answer nobody waits for (a refusal): handed over without waiting, unless the
  // messenger's queue is full; then it goes as sendCommand does, which lets the messenger catch
  // up. Non-zero when handed over.
  int postCommand(const char* text);
  int getAttachStatus() const { return attachStatus_; }
  void broadcastMessage();
  std::intptr_t skypeWndProc(platform::WindowHandle window, std::uint32_t message,
                             std::uint64_t wParam, std::int64_t lParam);

  // For tests and the engine.
  const std::vector<QB_SKYPECOMUSER*>& users() const { return users_; }
  platform::WindowHandle ownWindow() const { return ownWindow_; }
  platform::WindowHandle skypeWindow() const { return skypeWindow_; }
  std::uint32_t attachMessage() const { return attachMessage_; }
  std::uint32_t discoverMessage() const { return discoverMessage_; }
  int discoveryTimerId() const { return timerId_; }

 private:
  QB_SKYPECOM();
  ~QB_SKYPECOM();
  int attach(std::uint64_t wParam, std::int64_t lParam);
  std::intptr_t copyData(std::uint64_t wParam, std::int64_t lParam);
  void dispatch(const char* data, int byteCount);
  void startDiscoveryTimer();
  void tellUsers(int status);
  void route(void (QB_SKYPECOMUSER::*operation)(const char*), const char* text);
  void traceSent(const char* text, std::uint32_t byteCount);

  char nameTag_[12];
  platform::WindowHandle parentWindow_ = 0;
  std::uint32_t attachMessage_ = 0;
  std::uint32_t discoverMessage_ = 0;
  platform::WindowHandle ownWindow_ = 0;
  platform::WindowHandle skypeWindow_ = 0;
  std::unique_ptr<QB_WINDOW> window_;
  std::vector<QB_SKYPECOMUSER*> users_;
  int attachStatus_ = 0;
  int timerId_ = 0;
  bool timerStarted_ = false;
  char receiveTrace_[513];
  char sendTrace_[513];
};
