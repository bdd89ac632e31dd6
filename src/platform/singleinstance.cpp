/*
 * Takes a non-blocking exclusive flock on a file named after the title. On success acquire keeps
 * the descriptor open, and the destructor closes it to give the lock back; the file itself stays.
 */
#include "platform/singleinstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/trace.h"

namespace platform {

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SingleInstance::lockFileName(const char* title) {
  char name[256];
  std::snprintf(name, sizeof name, "%s%s", "__QUILBROOK__", title);
  return name;
}

SingleInstance::Result SingleInstance::acquire(const std::string& desktopDir, const char* title) {
  // A second call on the same object keeps the lock it holds, whatever the arguments.
  if (fd_ >= 0) return kAcquired;
  path_ = desktopDir + "/" + lockFileName(title);
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    trace("SingleInstance: cannot open %s (errno %d)\n", path_.c_str(), errno);
    return kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved, since close may change errno.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return kAlreadyRunning;
    trace("SingleInstance: cannot lock %s (errno %d)\n", path_.c_str(), error);
    return kFailed;
  }
  fd_ = fd;
  return kAcquired;
}

}  // namespace platform
