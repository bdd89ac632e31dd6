#pragma once
// Ids of the stanzas this messenger sends (IBB, SOCKS5, service discovery, proxy queries):
// unguessable, so that nobody can answer a question without having seen it.

#include <string>

namespace xmpp {

// 32 hex digits from libsodium's generator; "" only when libsodium cannot start.
std::string newStanzaId();

}  // namespace xmpp
