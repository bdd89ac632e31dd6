#pragma once

#include <gloox/iq.h>

#include <string>

namespace xmpp {

// The condition of an error stanza, as its XML name ("item-not-found"); "error" when it carries
// none this messenger knows.
std::string conditionOf(const gloox::Stanza& stanza);
// Gives an error answer the named condition (bad-request for a name this messenger does not know).
void addCondition(gloox::IQ& error, const std::string& condition);

}  // namespace xmpp
