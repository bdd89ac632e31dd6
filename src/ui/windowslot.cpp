/*
 * Claims the lowest unlocked of sixteen lock files and keeps its descriptor open, since the open
 * descriptor is what holds the place; release closes it, also before a new acquire and on
 * destruction.
 */
#include "ui/windowslot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>

#include "platform/desktopbus.h"
#include "platform/folders.h"
#include "platform/trace.h"

namespace {

// The screen's name as a part of a file name.
std::string fileSafe(const std::string& key) {
  std::string out;
  for (char c : key) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

}  // namespace

WindowSlot::WindowSlot() = default;

WindowSlot::~WindowSlot() {
  release();
}

std::string WindowSlot::defaultFolder() {
  return platform::runtimeFolder("pontra");
}

int WindowSlot::acquire(const std::string& folder, const std::string& screenKey) {
  release();
  if (folder.empty()) return 0;
  std::string error;
  // The same checks as a desktop: private to the user, never another user's folder.
  if (!platform::DesktopBus::prepareDesktopDir(folder, &error)) {
    platform::trace("WindowSlot: %s\n", error.c_str());
    return 0;
  }
  std::string prefix = folder + "/place-" + fileSafe(screenKey) + "-";
  for (int i = 0; i < kSlots; ++i) {
    std::string path = prefix + std::to_string(i) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // LOCK_NB makes a held file fail at once, so the loop moves on: with 0 and 1 held elsewhere,
    // the result is 2.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      slot_ = i;
      return slot_;
    }
    ::close(fd);
  }
  return 0;
}

void WindowSlot::release() {
  // Closing drops the lock but leaves the file, which a later acquire reopens.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  slot_ = 0;
}
