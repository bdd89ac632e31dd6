/*
 * Turns signals into bytes on a pipe: the handler writes one, the loop wakes on the read end, and
 * draining empties it.
 */
#include "platform/terminatesignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int gPipe[2] = {-1, -1};

void onSignal(int) {
  // write may change errno under the code that the signal interrupted.
  const int saved = errno;
  const char byte = 's';
  // The pipe is non-blocking: when full, the byte is dropped, and those already there still wake
  // the loop.
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &byte, 1);
  errno = saved;
}

void setHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // A closed terminal or session ends the program in order as well, not with status 129.
  ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

int watchTerminateSignals() {
  if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  ::signal(SIGPIPE, SIG_IGN);
  setHandler(onSignal);
  return gPipe[0];
}

void drainTerminateSignals() {
  char buffer[64];
  while (gPipe[0] >= 0 && ::read(gPipe[0], buffer, sizeof buffer) > 0) {
  }
}

void unwatchTerminateSignals() {
  // Defaults return first, so a later signal does not write to a closed descriptor.
  setHandler(SIG_DFL);
  for (int& fd : gPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace platform
