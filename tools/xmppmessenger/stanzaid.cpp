/*
 * Makes stanza ids by writing 16 random bytes from libsodium as lower-case hex.
 */
#include "stanzaid.h"

#include <sodium.h>

namespace xmpp {

std::string newStanzaId() {
  static const bool ready = ::sodium_init() >= 0;
  if (!ready) return "";
  unsigned char raw[16];
  ::randombytes_buf(raw, sizeof raw);
  // Two digits a byte and the closing zero: 33 characters.
  char hex[2 * sizeof raw + 1];
  ::sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

}  // namespace xmpp
