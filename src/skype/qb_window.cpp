#include "skype/qb_window.h"

#include <cstring>

#include "platform/trace.h"

QB_WINDOW::QB_WINDOW(platform::WindowHandle owner, const char* className, const char* title,
                     platform::WindowProc procedure)
    : title_(title), procedure_(std::move(procedure)), owner_(owner), className_(className) {
  std::memcpy(nameTag_, "QB_WINDOW", sizeof "QB_WINDOW");
}

QB_WINDOW::~QB_WINDOW() {
  // The procedure may refer to its creator, which is going too: nothing may reach it later.
  if (handle_ != 0) platform::DesktopBus::instance().destroyWindow(handle_);
}

void QB_WINDOW::setInstance(void* instance) {
  instance_ = instance;
}

int QB_WINDOW::registerClass() {
  if (className_ == nullptr || *className_ == '\0' || !procedure_) {
    // No message boxes below the user interface: the trace line carries the news.
    platform::trace("%s: This program requires Windows NT!\n",
                    className_ != nullptr ? className_ : "");
    return -1;
  }
  registered_ = true;
  return 0;
}

platform::WindowHandle QB_WINDOW::create() {
  if (!registered_ || handle_ != 0) return handle_;
  handle_ = platform::DesktopBus::instance().createWindow(procedure_, true);
  return handle_;
}
