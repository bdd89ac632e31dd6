/*
 * Splits a stream list into entries by moving one position through nextToken(), with separators
 * chosen by the kind of list. Each round reads a user, an id and, except for kStreams, a byte
 * count. A null position after the last field ends the loop normally, but after an earlier field
 * it makes the list malformed.
 */
#include "ap2ap/streamreference.h"

#include <cstdlib>

#include "wire/hextext.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace {

constexpr std::size_t kWordSize = 256;

void traceNoUser(StreamListKind kind, const char* list, const char* applicationText) {
  if (kind == StreamListKind::kReceived)
    platform::trace("書式エラー:APPLICATION RECEIVED %s\n", *list == ' ' ? list + 1 : list);
  else
    platform::trace("QB_SKYPEAPPLICATION::application(%s)書式エラーユーザ名なし\n",
                    applicationText);
}

void traceNoId(StreamListKind kind, const char* applicationText) {
  if (kind == StreamListKind::kReceived)
    platform::trace("書式エラー\n");
  else
    platform::trace("QB_SKYPEAPPLICATION::application(%s)書式エラー IDなし\n", applicationText);
}

}  // namespace

int parseStreamList(StreamListKind kind, const char* list, const char* applicationText,
                    std::vector<StreamReference>* entries) {
  entries->clear();
  char word[kWordSize] = {};
  // An empty list succeeds here; in the loop it would be reported as an entry without a user.
  if (nextToken(list, word, sizeof word, 0) == nullptr) return 1;

  const char* position = list;
  while (position != nullptr) {
    StreamReference entry;
    char user[kWordSize] = {};
    position = nextToken(position, user, sizeof user, ':');
    if (position == nullptr) {
      traceNoUser(kind, list, applicationText);
      // Entries read before the fault stay in the vector, so the caller must go by the return
      // value.
      return 0;
    }
    char id[kWordSize] = {};
    // In "ann:12,bob:3" the id ends at the comma; in "ann:12=340" it ends at "=" and 340 becomes
    // pendingBytes.
    position = nextToken(position, id, sizeof id, kind == StreamListKind::kStreams ? ',' : '=');
    entry.id = std::atoi(id);
    if (kind != StreamListKind::kStreams) {
      if (position == nullptr) {
        traceNoId(kind, applicationText);
        return 0;
      }
      char bytes[kWordSize] = {};
      position =
          nextToken(position, bytes, sizeof bytes, kind == StreamListKind::kSending ? ' ' : 0);
      entry.pendingBytes = std::atoi(bytes);
    }
    platform::copyText(entry.user, sizeof entry.user, user);
    if (kind == StreamListKind::kStreams)
      platform::trace("CONNECT USERID=%s, ID=%d\n", entry.user, entry.id);
    entries->push_back(entry);
  }
  return 1;
}
