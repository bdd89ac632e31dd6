#include "engine/qb_gatestatus.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/cpontrafortcpcom.h"
#include "platform/folders.h"
#include "platform/trace.h"
#include "support/cpontrapropaty.h"
#include "support/cpropaty.h"
#include "support/qb_tunnelentry.h"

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

// Names from the messenger: control characters would let them forge further lines.
std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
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
  return printable(std::string(contact->name, strnlen(contact->name, sizeof contact->name)));
}

std::string QB_GATESTATUS::entryText(int index) {
  std::string text = printable(settings_.getEntryDisplayName(index));
  if (settings_.isEntryFtp(index)) text += " (FTP)";
  text += "; listens 127.0.0.1:" + std::to_string(settings_.getClientPort(index));
  text += ", connects " + printable(settings_.getHost(index)) + ":" +
          std::to_string(settings_.getServerPort(index));
  if (settings_.isEntryEnabled(index) == 0) {
    std::string why = settings_.getEntryProblem(index);
    return text + "; off" + (why.empty() ? "" : ": " + printable(why));
  }
  std::vector<QB_ENTRYPEER> peers = engine_.getEntryPeers(index);
  int streams = 0;
  std::string connections;
  for (const QB_ENTRYPEER& peer : peers) {
    streams += peer.streams;
    connections += (connections.empty() ? "" : ", ") + printable(peer.contact) + " " +
                   std::to_string(peer.connections);
  }
  text += peers.empty() ? "; closed" : "; open";
  // An open entry whose port another program holds carries nothing: it must not look usable.
  if (!peers.empty() && engine_.isEntryListenerFailed(index) != 0) text += ", not listening";
  text += "; streams " + std::to_string(streams);
  text += "; connections " + (connections.empty() ? std::string("none") : connections);
  double sent = 0;
  double received = 0;
  engine_.getTransferRate(index, &sent, &received);
  return text + "; sent " + rateText(sent) + "; received " + rateText(received);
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
  addLine(&text, "contact state", state == 2 ? "online" : state == 1 ? "offline" : "none");
  addLine(&text, "connectable", engine_.isSelectedUserConnectable() ? "yes" : "no");
  std::string refusal = openRefusal();
  addLine(&text, "open", refusal.empty() ? "ready" : refusal);
  // Over every entry: what the window's indicators and status line show.
  bool connected = false;
  bool waiting = false;
  bool peer = false;
  double sent = 0;
  double received = 0;
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    connected = connected || engine_.isTcpConnected(i);
    waiting = waiting || engine_.isTcpWaiting(i);
    peer = peer || engine_.isPeerTcpConnected(i);
    double s = 0;
    double r = 0;
    engine_.getTransferRate(i, &s, &r);
    sent += s;
    received += r;
  }
  addLine(&text, "local tcp", connected ? "connected" : waiting ? "listening" : "none");
  addLine(&text, "peer tcp", peer ? "connected" : "none");
  addLine(&text, "sent", rateText(sent));
  addLine(&text, "received", rateText(received));
  addLine(&text, "connections", std::to_string(engine_.getConnectionCount()));
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i)
    addLine(&text, ("entry " + std::to_string(i)).c_str(), entryText(i));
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
