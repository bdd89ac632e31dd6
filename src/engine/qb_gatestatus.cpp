/*
 * Describes the engine's and the settings' present state as text and posts it to a window that
 * asks. text() fetches the values anew on each call, so an answer shows the state at that moment.
 * It takes the contact's name from contactName() and the reason against opening from
 * openRefusal(), which can also be asked on its own. answerQuery() recognises the query, builds
 * the text and posts it.
 */
#include "engine/qb_gatestatus.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/cpontrafortcpcom.h"
#include "platform/folders.h"
#include "platform/trace.h"
#include "support/cpontrapropaty.h"
#include "support/cpropaty.h"

namespace {

void addLine(std::string* text, const char* key, const std::string& value) {
  *text += key;
  *text += ": ";
  *text += value;
  *text += "\n";
}

std::string rateText(double bytesPerSecond) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f B/s", bytesPerSecond);
  return buffer;
}

}  // namespace

QB_GATESTATUS::QB_GATESTATUS(CPontraForTcpCom& engine, CPontraPropaty& settings)
    : engine_(engine), settings_(settings) {}

const char* QB_GATESTATUS::attachStatusText(int status) {
  switch (status) {
    case 0:
      return "not attached";
    case 1:
      return "attached";
    case 2:
      return "waiting for authorisation in the messenger";
    case 3:
      return "refused by the messenger";
    case 4:
      return "messenger not available";
    case 0x8001:
      return "messenger available again";
    // text() also prints the bare number, so a status without wording can still be identified.
    default:
      return "unknown";
  }
}

// The name comes from the messenger: control characters would let it forge further lines.
std::string QB_GATESTATUS::contactName() {
  const QB_CONTACT* contact = engine_.getSelectedUser();
  if (contact == nullptr) return "";
  // The length is limited to the field, so a name that fills it without a terminating zero is not
  // read beyond its end.
  std::string name(contact->name, strnlen(contact->name, sizeof contact->name));
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and each byte of
  // a UTF-8 name's non-ASCII characters would turn into "?".
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return name;
}

std::string QB_GATESTATUS::openRefusal() {
  // The first obstacle found is the one reported: an open gate hides a lost link, and a lost link
  // hides an absent contact.
  if (engine_.hasAnyStream() == 1) return "already open";
  int attach = engine_.getAttachStatus();
  if (attach != 1)
    return std::string("not attached to the messenger (") + attachStatusText(attach) + ")";
  std::string name = contactName();
  if (name.empty()) return "no contact selected";
  if (!engine_.isSelectedUserConnectable()) return "contact " + name + " is not connectable yet";
  return "";
}

std::string QB_GATESTATUS::text() {
  std::string text;
  addLine(&text, "program", platform::programName());
  addLine(&text, "pid", std::to_string(::getpid()));
  addLine(&text, "mode", settings_.getAppMode() == 1 ? "client" : "server");
  int attach = engine_.getAttachStatus();
  addLine(&text, "link", attachStatusText(attach));
  addLine(&text, "link status", std::to_string(attach));
  bool open = engine_.hasAnyStream() == 1;
  addLine(&text, "gate", open ? "open" : "closed");
  std::string name = contactName();
  addLine(&text, "contact", name.empty() ? "none" : name);
  int state = engine_.getSelectedUserStatus();
  // State 2 reads as online and 1 as offline; anything else, including the engine's -1 before its
  // start, reads as none.
  addLine(&text, "contact state", state == 2 ? "online" : state == 1 ? "offline" : "none");
  addLine(&text, "connectable", engine_.isSelectedUserConnectable() ? "yes" : "no");
  std::string refusal = openRefusal();
  addLine(&text, "open", refusal.empty() ? "ready" : refusal);
  // Connected is asked first and wins if the listener is still waiting as well.
  const char* local = engine_.isTcpConnected(0) ? "connected"
                      : engine_.isTcpWaiting(0) ? "listening"
                                                : "none";
  addLine(&text, "local tcp", local);
  addLine(&text, "peer tcp", engine_.isPeerTcpConnected(0) ? "connected" : "none");
  double sent = 0;
  double received = 0;
  engine_.getTransferRate(0, &sent, &received);
  addLine(&text, "sent", rateText(sent));
  addLine(&text, "received", rateText(received));
  // Only a CPropaty can name its file; with another settings class the cast gives null and the
  // line is left out.
  if (auto* file = dynamic_cast<CPropaty*>(&settings_))
    addLine(&text, "settings file", file->settingsFile());
  addLine(&text, "log folder", settings_.workFolder());
  return text;
}

int QB_GATESTATUS::answerQuery(platform::WindowHandle ownWindow, std::uint32_t message,
                               std::uint64_t wParam) {
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  if (message != bus.registerWindowMessage(kQueryMessageName)) return 0;
  // A query that names no window is still consumed, though there is nobody to answer.
  if (wParam == 0) return 1;
  std::string answer = text();
  // The size counts the terminating zero, so the receiver gets a complete C string.
  if (!bus.postCopyData(wParam, ownWindow, kAnswerNumber, answer.c_str(),
                        static_cast<std::uint32_t>(answer.size() + 1)))
    platform::trace("QB_GATESTATUS: no answer could be sent to window %llx\n",
                    static_cast<unsigned long long>(wParam));
  return 1;
}
