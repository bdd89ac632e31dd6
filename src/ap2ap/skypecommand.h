#pragma once
// Where the AP2AP objects hand their command texts: the messenger link, or a sink a test sets;
// and whether the messenger's notifications are coming faster than they are handled.

#include <functional>

namespace ap2ap {

// Returns non-zero when the text was handed over.
using CommandSink = std::function<int(const char* text)>;

// An empty sink restores the messenger link.
void setCommandSink(CommandSink sink);
int sendSkypeCommand(const char* text);
// A command whose answer nobody waits for: posted, so that it costs no round trip (the
// messenger link's postCommand). Its own sink; without one it goes where sendSkypeCommand
// sends.
void setPostSink(CommandSink sink);
int postSkypeCommand(const char* text);

// Non-zero when more notifications from the messenger already wait to be handled. A test may set
// the answer; an empty probe asks the desktop bus.
using BacklogProbe = std::function<int()>;
void setBacklogProbe(BacklogProbe probe);
int notificationsWaiting();

}  // namespace ap2ap
