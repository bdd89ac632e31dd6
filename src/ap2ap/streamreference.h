#pragma once
// One entry of a stream list in a notification (user:id, user:id=bytes) and the list parser.

#include <vector>

struct StreamReference {
  char user[100] = {};
  int id = 0;
  int pendingBytes = 0;  // the number after "=", 0 where the list has none
};

enum class StreamListKind { kStreams, kSending, kReceived };

// Parses the text after the list's keyword. Returns 1 with the entries (none for an empty
// list), or 0 for a malformed list, which is traced; applicationText names it in the trace.
int parseStreamList(StreamListKind kind, const char* list, const char* applicationText,
                    std::vector<StreamReference>* entries);
