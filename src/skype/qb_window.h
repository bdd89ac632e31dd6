#pragma once
// A hidden window on the desktop bus, created by the messenger link.

#include "platform/desktopbus.h"

class QB_WINDOW {
 public:
  QB_WINDOW(platform::WindowHandle owner, const char* className, const char* title,
            platform::WindowProc procedure);
  ~QB_WINDOW();
  void setInstance(void* instance);
  int registerClass();  // 0 on success, -1 on failure
  platform::WindowHandle create();
  platform::WindowHandle getHandle() const { return handle_; }

 private:
  char nameTag_[10];
  const char* title_;
  void* instance_ = nullptr;
  platform::WindowHandle handle_ = 0;
  platform::WindowProc procedure_;
  platform::WindowHandle owner_;
  const char* className_;
  bool registered_ = false;
};
