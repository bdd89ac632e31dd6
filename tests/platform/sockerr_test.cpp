/*
 * Checks how errno values turn into Windows Sockets error numbers, and that the last socket error
 * is stored separately for each thread.
 */
#include "platform/sockerr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(SocketErrors, ErrnoMapsToWindowsSocketsNumbers) {
  struct Case {
    int err;
    int wsa;
  } cases[] = {
      {0, 0},
      {ECONNREFUSED, 10061},
      {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},
      {EINPROGRESS, 10035},
      {ETIMEDOUT, 10060},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ECONNABORTED, 10053},
      {ENOTCONN, 10057},
      {EBADF, 10009},
      {EINTR, 10004},
      {EMFILE, 10024},
      {ENOTSOCK, 10038},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.wsa, platform::wsaErrorFromErrno(c.err)) << "errno " << c.err;
  }
}

TEST(SocketErrors, UnknownErrnoKeepsItsNumberAboveTenThousand) {
  // ENOENT is not in the table above, so the fallback adds it to 10000: with ENOENT at 2 the
  // result is 10002.
  EXPECT_EQ(10000 + ENOENT, platform::wsaErrorFromErrno(ENOENT));
}

TEST(SocketErrors, LastErrorBelongsToTheCallingThread) {
  platform::setLastSocketError(10061);
  int seenOnOther = -1;
  std::thread other([&] {
    seenOnOther = platform::lastSocketError();
    platform::setLastSocketError(10060);
  });
  // Only after the join is 10060 sure to be stored, so reading 10061 afterwards shows two separate
  // values.
  other.join();
  EXPECT_EQ(0, seenOnOther);
  EXPECT_EQ(10061, platform::lastSocketError());
}
