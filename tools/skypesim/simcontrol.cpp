/*
 * Turns one line of text into a call on SimCore and a reply. The line is split at blanks, and the
 * first word together with the word count selects the branch, so a known command with too few or
 * too many words ends in the last error. Numbers and attach modes are checked here, while user
 * names, contacts and presences are left to the core, which fills in the error text.
 */
#include "simcontrol.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace skypesim {

// Written by hand beside runControl, so a changed command has to be changed here too.
const char* const kControlHelp =
    "  presence USER STATUS           the user's own presence (ONLINE, OFFLINE, AWAY, NA, DND);\n"
    "                                 going OFFLINE drops the user's streams\n"
    "  contact USER CONTACT STATUS    the presence of CONTACT as USER sees it\n"
    "  addcontact USER CONTACT [STATUS]\n"
    "  removecontact USER CONTACT\n"
    "  drop USER ID                   drops USER's stream ID (both sides get new lists)\n"
    "  latency MS                     delivery latency for new messages\n"
    "  bandwidth BYTES_PER_SECOND     per stream direction; 0 = unlimited\n"
    "  hold MESSAGES BYTES            what one stream direction may hold unread\n"
    "  pause [USER] | resume [USER]   stop or restart delivery to USER (default: everyone)\n"
    "  attach USER success|pending|refused|notavailable\n"
    "                                 how the next discovery from USER's desktop is answered\n"
    "  available USER                 posts the attach message 0x8001 (API available again)\n"
    "                                 to every top-level window of USER's desktop\n"
    "  cut USER | restore USER        cut: USER's clients are detached and its window answers\n"
    "                                 nothing (commands get 0) until restored\n"
    "  status                         users, clients and streams\n"
    "  stop                           ends skypesim\n";

namespace {

// Fifteen digits at most means 999999999999999, which fits long long, so no overflow check is
// needed after strtoll.
bool toNumber(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 15) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

std::string result(int ok, const std::string& error) {
  return ok ? "OK\n" : "ERROR " + error + "\n";
}

}  // namespace

std::string runControl(SimCore& core, const std::string& line, bool* stop) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return "ERROR empty command\n";
  // A reference into w, which must not grow from here on.
  const std::string& cmd = w[0];
  std::size_t n = w.size();
  std::string error;
  long long a = 0, b = 0;
  if (cmd == "presence" && n == 3) return result(core.setPresence(w[1], w[2], &error), error);
  if (cmd == "contact" && n == 4)
    return result(core.setContactPresence(w[1], w[2], w[3], &error), error);
  // A missing STATUS is passed as an empty string, which makes addContact take the presence of the
  // hosted user of that name, or OFFLINE.
  if (cmd == "addcontact" && (n == 3 || n == 4))
    return result(core.addContact(w[1], w[2], n == 4 ? w[3] : "", &error), error);
  if (cmd == "removecontact" && n == 3)
    return result(core.removeContact(w[1], w[2], &error), error);
  if (cmd == "drop" && n == 3) {
    // The upper limit keeps the cast to int in range.
    if (!toNumber(w[2], &a) || a > 1000000000) return "ERROR bad stream id '" + w[2] + "'\n";
    return result(core.dropStream(w[1], static_cast<int>(a), &error), error);
  }
  if (cmd == "latency" && n == 2) {
    // Refuses what the config parser would lower to the limit.
    if (!toNumber(w[1], &a) || a > 3600000) return "ERROR bad latency '" + w[1] + "'\n";
    core.setLatency(static_cast<int>(a));
    return "OK\n";
  }
  if (cmd == "bandwidth" && n == 2) {
    if (!toNumber(w[1], &a)) return "ERROR bad bandwidth '" + w[1] + "'\n";
    core.setBandwidth(a);
    return "OK\n";
  }
  if (cmd == "hold" && n == 3) {
    if (!toNumber(w[1], &a) || !toNumber(w[2], &b) || a < 1 || b < 1 || a > 100000)
      return "ERROR hold needs MESSAGES (1..100000) and BYTES (at least 1)\n";
    core.setHold(static_cast<int>(a), static_cast<std::size_t>(b));
    return "OK\n";
  }
  // Without USER an empty name reaches setPaused, which then applies to everyone.
  if ((cmd == "pause" || cmd == "resume") && n <= 2)
    return result(core.setPaused(n == 2 ? w[1] : "", cmd == "pause", &error), error);
  if (cmd == "attach" && n == 3) {
    // Left unset because parseAttachMode fills it whenever it returns 1.
    AttachMode mode;
    if (!parseAttachMode(w[2], &mode)) return "ERROR bad attach mode '" + w[2] + "'\n";
    return result(core.setAttachMode(w[1], mode, &error), error);
  }
  if (cmd == "available" && n == 2) return result(core.announceAvailable(w[1], &error), error);
  if ((cmd == "cut" || cmd == "restore") && n == 2)
    return result(core.setCut(w[1], cmd == "cut", &error), error);
  if (cmd == "status" && n == 1) return "OK\n" + core.status();
  // *stop is set here but not cleared by other commands, so the caller must start it as false.
  if (cmd == "stop" && n == 1) {
    *stop = true;
    return "OK\n";
  }
  if (cmd == "help" && n == 1) return std::string("OK\n") + kControlHelp;
  return "ERROR unknown control command or wrong arguments: " + line + "\n";
}

}  // namespace skypesim
