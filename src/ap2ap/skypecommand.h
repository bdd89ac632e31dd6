#pragma once
// Where the AP2AP objects hand their command texts: the messenger link, or a sink a test sets.

#include <functional>

namespace ap2ap {

// Returns non-zero when the text was handed over.
using CommandSink = std::function<int(const char* text)>;

// An empty sink restores the messenger link.
void setCommandSink(CommandSink sink);
int sendSkypeCommand(const char* text);

}  // namespace ap2ap
