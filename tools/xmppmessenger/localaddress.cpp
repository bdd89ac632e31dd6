/*
 * Tells why an address counts as local, or returns an empty string when no reason is found.
 * localAddressKind() reduces IPv6 forms that carry an IPv4 address to that address, tests the
 * fixed ranges, and only then compares with the interfaces. These are listed anew on each such
 * call, so changes to the machine's addresses take effect without a restart.
 */
#include "localaddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace xmpp {
namespace {

std::string ipv4Kind(std::uint32_t host) {
  if ((host >> 24) == 127) return "a loopback address";
  if ((host >> 24) == 0) return "an unspecified address";
  if ((host >> 16) == 0xa9fe) return "a link-local address";
  if ((host >> 28) == 0xe) return "a multicast address";
  if (host == 0xffffffffu) return "the broadcast address";
  return "";
}

std::string ipv6Kind(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return "a loopback address";
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return "an unspecified address";
  if (IN6_IS_ADDR_LINKLOCAL(&a)) return "a link-local address";
  if (IN6_IS_ADDR_MULTICAST(&a)) return "a multicast address";
  return "";
}

// Compares addresses only; ports and IPv6 scopes play no part.
bool sameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  if (a->sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// An address of this machine's interfaces, or the broadcast address of one of its links.
std::string ownKind(const sockaddr* address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string kind;
  for (ifaddrs* i = list; i && kind.empty(); i = i->ifa_next) {
    if (i->ifa_addr && sameAddress(i->ifa_addr, address)) kind = "this machine's own address";
    // The flag has to be tested first: on a point-to-point link the same field holds the far end's
    // address.
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
        sameAddress(i->ifa_broadaddr, address))
      kind = "a broadcast address of this machine's links";
  }
  ::freeifaddrs(list);
  return kind;
}

}  // namespace

std::string localAddressKind(const sockaddr* address) {
  std::string kind;
  if (address->sa_family == AF_INET) {
    kind = ipv4Kind(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // The compatible form does not include :: and ::1, so those two go on to ipv6Kind().
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      // ::ffff:127.0.0.1 reaches the same place as 127.0.0.1.
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      // The IPv4 address is the last 4 of the 16 bytes, already in network order.
      std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return localAddressKind(reinterpret_cast<const sockaddr*>(&v4));
    }
    kind = ipv6Kind(a);
  } else {
    return "not an internet address";
  }
  if (kind.empty()) kind = ownKind(address);
  return kind;
}

// Gives "?" for a family other than IPv4 and IPv6.
std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  else if (address->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  return text;
}

}  // namespace xmpp
