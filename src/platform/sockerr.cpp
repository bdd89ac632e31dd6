/*
 * Translates errno values into Windows Sockets numbers through a fixed table, and keeps a last
 * socket error for each thread. The two halves are not linked: a caller first converts its errno,
 * then stores the result, since the setter takes a Windows Sockets number and stores it unchanged.
 */
#include "platform/sockerr.h"

#include <cerrno>

namespace platform {
namespace {

thread_local int tLastSocketError = 0;

struct Mapping {
  int err;
  int wsa;
};

// Several errno values may share one number (EACCES and EPERM both give WSAEACCES), so the table
// cannot be read backwards.
constexpr Mapping kMappings[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},  // a non-blocking connect under way reports would-block
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},  // writing to a connection the other side has reset
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

int wsaErrorFromErrno(int err) {
  if (err == 0) return 0;
  for (const Mapping& m : kMappings) {
    if (m.err == err) return m.wsa;
  }
  // ENOENT, which is 2 on Linux and not in the table, gives 10002.
  return 10000 + err;
}

int lastSocketError() {
  return tLastSocketError;
}

void setLastSocketError(int wsaError) {
  tLastSocketError = wsaError;
}

}  // namespace platform
