/*
 * Translates stanza errors between gloox's codes and the condition names of the XML, both ways
 * over one table. Reading goes from the code to the name and ignores the type column; writing goes
 * from the name to the code and its type. A new row therefore serves both directions at once.
 */
#include "stanzaerror.h"

#include <gloox/error.h>

namespace xmpp {
namespace {

struct Condition {
  const char* name;
  gloox::StanzaError error;
  gloox::StanzaErrorType type;
};

// The first row has to stay bad-request, because addCondition falls back to it by position.
constexpr Condition kConditions[] = {
    {"bad-request", gloox::StanzaErrorBadRequest, gloox::StanzaErrorTypeModify},
    {"conflict", gloox::StanzaErrorConflict, gloox::StanzaErrorTypeCancel},
    {"feature-not-implemented", gloox::StanzaErrorFeatureNotImplemented,
     gloox::StanzaErrorTypeCancel},
    {"forbidden", gloox::StanzaErrorForbidden, gloox::StanzaErrorTypeAuth},
    {"gone", gloox::StanzaErrorGone, gloox::StanzaErrorTypeCancel},
    {"internal-server-error", gloox::StanzaErrorInternalServerError, gloox::StanzaErrorTypeWait},
    {"item-not-found", gloox::StanzaErrorItemNotFound, gloox::StanzaErrorTypeCancel},
    {"jid-malformed", gloox::StanzaErrorJidMalformed, gloox::StanzaErrorTypeModify},
    {"not-acceptable", gloox::StanzaErrorNotAcceptable, gloox::StanzaErrorTypeCancel},
    {"not-allowed", gloox::StanzaErrorNotAllowed, gloox::StanzaErrorTypeCancel},
    {"not-authorized", gloox::StanzaErrorNotAuthorized, gloox::StanzaErrorTypeAuth},
    {"recipient-unavailable", gloox::StanzaErrorRecipientUnavailable, gloox::StanzaErrorTypeWait},
    {"redirect", gloox::StanzaErrorRedirect, gloox::StanzaErrorTypeModify},
    {"registration-required", gloox::StanzaErrorRegistrationRequired, gloox::StanzaErrorTypeAuth},
    {"remote-server-not-found", gloox::StanzaErrorRemoteServerNotFound,
     gloox::StanzaErrorTypeCancel},
    {"remote-server-timeout", gloox::StanzaErrorRemoteServerTimeout, gloox::StanzaErrorTypeWait},
    {"resource-constraint", gloox::StanzaErrorResourceConstraint, gloox::StanzaErrorTypeWait},
    {"service-unavailable", gloox::StanzaErrorServiceUnavailable, gloox::StanzaErrorTypeCancel},
    {"subscription-required", gloox::StanzaErrorSubscribtionRequired, gloox::StanzaErrorTypeAuth},
    {"undefined-condition", gloox::StanzaErrorUndefinedCondition, gloox::StanzaErrorTypeCancel},
    {"unexpected-request", gloox::StanzaErrorUnexpectedRequest, gloox::StanzaErrorTypeWait},
};

}  // namespace

// Looks the code up row by row. Both a stanza without an error element and a code that has no row
// fall through to "error".
std::string conditionOf(const gloox::Stanza& stanza) {
  if (const gloox::Error* e = stanza.error())
    for (const Condition& c : kConditions)
      if (c.error == e->error()) return c.name;
  return "error";
}

// The search starts out with the first row as its result and replaces it on a match: "forbidden"
// goes out with the type auth, while an unlisted name goes out as bad-request with the type
// modify.
void addCondition(gloox::IQ& error, const std::string& condition) {
  const Condition* found = &kConditions[0];
  for (const Condition& c : kConditions)
    if (condition == c.name) found = &c;
  // The stanza owns the extension from here on and deletes it.
  error.addExtension(new gloox::Error(found->type, found->error));
}

}  // namespace xmpp
