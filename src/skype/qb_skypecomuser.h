#pragma once
// A receiver of the messenger link's news. Operations in slot order; empty ones do nothing.

class QB_SKYPECOMUSER {
 public:
  virtual void notifyConnectStatsuChange(int status) {}
  virtual void notifyCurrentUser(const char* text) {}
  virtual void notifyCurrentUserOnlineStatus(const char* text) {}
  virtual void notifyUsers(const char* text) {}
  virtual void notifyUser(const char* text) {}
  virtual void notifyA2Adata(const char* text) {}

 protected:
  ~QB_SKYPECOMUSER() = default;
};
