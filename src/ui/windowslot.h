#pragma once
// A numbered place on the screen, held by one main window at a time, so that copies of the
// program on one screen (client and server side by side, on one desktop or two) do not open on
// top of each other. Each place is an flock on a file of a private folder; it is given back
// when the window goes, or when its process ends. Window thread only.

#include <string>

class WindowSlot {
 public:
  static constexpr int kSlots = 16;

  WindowSlot();
  ~WindowSlot();
  WindowSlot(const WindowSlot&) = delete;
  WindowSlot& operator=(const WindowSlot&) = delete;

  // Takes the lowest free place for the screen named by screenKey in folder (created 0700 when
  // missing; refused when it is not the user's own). Returns the place, or 0 without a lock
  // when none can be had; a held place is given back first.
  int acquire(const std::string& folder, const std::string& screenKey);
  void release();
  int slot() const { return slot_; }

  // platform::runtimeFolder("pontra"): $XDG_RUNTIME_DIR/pontra, else a private folder of the
  // user's; "" when there is none.
  static std::string defaultFolder();

 private:
  int fd_ = -1;
  int slot_ = 0;
};
