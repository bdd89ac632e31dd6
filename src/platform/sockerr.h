#pragma once
// Socket error numbers as they travel in packets and trace lines: the Windows Sockets numbers.

namespace platform {

constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;

// Maps an errno value to its Windows Sockets number (unknown values map to 10000 + errno).
int wsaErrorFromErrno(int err);

// The last socket error of the calling thread, as WSAGetLastError would answer it.
int lastSocketError();
void setLastSocketError(int wsaError);

}  // namespace platform
