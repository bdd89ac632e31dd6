// Notification texts through the messenger link's dispatch into the real user model and tunnel
// model, as the engine puts them together: contact lists, presence, CONNECTABLE lists, STREAMS,
// SENDING and RECEIVED reports and READ replies. A fake messenger window on a private desktop
// answers the discovery and takes the commands. The first input byte holds flags (kManyPeers,
// kEnableUser, kEventLog, kNoNul: texts without their NUL); each further line is one
// notification, or a step of the user or the clock:
//   #tick N  #connect  #next  #disconnect  #attach S  #empty  #foreign TEXT  #gone
// (#empty: copy-data of no bytes; #foreign: TEXT from a window that is not the messenger's;
// #gone: the messenger answers commands with 0 until the next #gone.)
// Every command must be a whole text, every WRITE a well-formed packet within the command
// limit, the models' fields must stay within their bounds, copy-data from the messenger is
// answered 1 and from anyone else 0 with no effect, and nothing may stay behind on the loop when
// the engine goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "wire/hextext.h"
#include "engine/cpontrafortcpcom.h"
#include "fuzz_support.h"
#include "platform/desktopbus.h"
#include "platform/loop.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "support/cpontrapropaty.h"
#include "wire/packet.h"
#include "tunnel/qb_a2amodel.h"

namespace {

// Independent bits of the first input byte: 0x06, for example, enables the user and the event log
// and leaves single peers and closing NULs in place.
constexpr std::uint8_t kManyPeers = 0x01;
constexpr std::uint8_t kEnableUser = 0x02;
constexpr std::uint8_t kEventLog = 0x04;
constexpr std::uint8_t kNoNul = 0x08;

// A port that refuses at once: bound, never listening, held for the whole run.
int refusingPort() {
  static const int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port in addr is still 0, so bind lets the system choose a free one, and getsockname then
    // writes the chosen port back into addr.
    FUZZ_CHECK(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                   ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0,
               "cannot hold a loopback port");
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

// Answers from the flags byte and from constants. The setters do nothing, so no input line can
// change the settings halfway and checkModels can rely on the flags to the end.
class FuzzSettings : public CPontraPropaty {
 public:
  explicit FuzzSettings(std::uint8_t flags) : flags_(flags) {}
  int getEnableUser() override { return (flags_ & kEnableUser) ? 1 : 0; }
  void setEnableUser(int) override {}
  int getAppMode() override { return 0; }  // server mode: nothing listens
  void setAppMode(int) override {}
  std::string getHost(int) override { return "localhost"; }
  // Every application gets the same refusing port, so an attempt to connect fails quickly and
  // locally.
  int getServerPort(int) override { return refusingPort(); }
  int getAutoConnect() override { return 0; }
  void setAutoConnect(int) override {}
  std::string getAutoConnectUser() override { return ""; }
  void setAutoConnectUser(const char*) override {}
  void setSoundMode(int) override {}
  int getSoundMode() override { return 0; }
  int getAllowManyPeers() override { return (flags_ & kManyPeers) ? 1 : 0; }

 private:
  std::uint8_t flags_;
};

// Takes the command apart from the right: the last space starts the hex text and the one before it
// starts the reference. With "WRITE bob:1 0a0b" at the end, hex is "0a0b" and reference is
// "bob:1".
void checkWrite(const std::string& command, std::map<std::string, std::uint32_t>* sequences) {
  // ALTER APPLICATION <name> WRITE <user>:<id> <hex>
  FUZZ_CHECK(command.size() + 1 <= 65535, "WRITE of %zu bytes", command.size());
  std::size_t space = command.rfind(' ');
  std::string hex = command.substr(space + 1);
  std::size_t before = command.rfind(' ', space - 1);
  std::string reference = command.substr(before + 1, space - before - 1);
  FUZZ_CHECK(hex.size() % 2 == 0 && hex.find_first_not_of("0123456789abcdef") == std::string::npos,
             "WRITE carries bad hex");
  // One byte more than the hex needs, so there is a buffer even when the hex text is empty.
  std::vector<unsigned char> packet(hex.size() / 2 + 1);
  int n = decodeHex(hex.c_str(), packet.data(), packet.size());
  FUZZ_CHECK(n == static_cast<int>(hex.size() / 2), "hex decoded to %d bytes", n);
  tunnel::PacketHeader header = tunnel::readHeader(packet.data(), static_cast<std::size_t>(n));
  // The packet must hold a whole header and exactly the payload the header announces, with neither
  // a missing nor a trailing byte.
  FUZZ_CHECK(n >= static_cast<int>(tunnel::kHeaderLength) &&
                 n == static_cast<int>(tunnel::kHeaderLength) + header.payloadLength,
             "WRITE packet of %d bytes with payload length %d", n, header.payloadLength);
  auto it = sequences->find(reference);
  // The first packet of a reference sets the starting point, and a sequence of 0 may come at any
  // time as a restart. Otherwise numbers rise by one: after 4, both 5 and 0 pass and 6 fails.
  if (it != sequences->end() && header.sequence != 0)
    FUZZ_CHECK(header.sequence == it->second + 1, "%s sequence %u after %u", reference.c_str(),
               header.sequence, it->second);
  (*sequences)[reference] = header.sequence;
}

// Plays the messenger on the bus for the whole run. Its window answers discovery, checks every
// command it is sent and counts them; sequences and gone are reset for each input.
struct Messenger {
  platform::DesktopBus& bus = platform::DesktopBus::instance();
  platform::WindowHandle window = 0;
  std::uint32_t discover = 0;
  std::uint32_t attach = 0;
  std::map<std::string, std::uint32_t> sequences;
  // Grows even while gone is set, so a comparison of two readings shows whether any command was
  // sent in between.
  std::size_t commands = 0;
  bool gone = false;

  Messenger() {
    discover = bus.registerWindowMessage("SkypeControlAPIDiscover");
    attach = bus.registerWindowMessage("SkypeControlAPIAttach");
    window = bus.createWindow(
        [this](platform::WindowHandle, std::uint32_t m, std::uint64_t wp,
               std::int64_t lp) -> std::intptr_t {
          // The query's wParam is the window that asks. It gets an attach message with this
          // window's handle and status 0, which completes the handshake.
          if (m == discover) {
            bus.postMessage(wp, attach, window, 0);
            return 0;
          }
          if (m != platform::WM_COPYDATA) return 0;
          const auto* record = reinterpret_cast<const platform::CopyDataRecord*>(lp);
          const char* text = static_cast<const char*>(record->data);
          // The length is tested first, because the index of the last byte would otherwise go
          // below zero. Comparing strlen with the byte count also rules out a NUL in the middle.
          FUZZ_CHECK(record->byteCount > 0 && text[record->byteCount - 1] == '\0' &&
                         std::strlen(text) + 1 == record->byteCount,
                     "command is not one NUL-terminated text");
          std::string command(text);
          if (command.rfind("ALTER APPLICATION ", 0) == 0 &&
              command.find(" WRITE ") != std::string::npos)
            checkWrite(command, &sequences);
          ++commands;
          // In the gone state a command is still checked and counted, but the 0 tells the link
          // that it was not taken.
          return gone ? 0 : 1;
        },
        true);
  }
};

// The order matters: the loop is installed before the bus opens, and the bus is open before the
// windows are created on it.
struct Ground {
  platform::ManualLoop loop;
  std::unique_ptr<Messenger> messenger;
  platform::WindowHandle stranger = 0;  // another window on the desktop
  Ground() {
    platform::setLoop(&loop);
    std::string error;
    std::string dir = fuzzsupport::workFolder() + "/desktop-link";
    FUZZ_CHECK(platform::DesktopBus::instance().open(dir, &error) == 1, "%s", error.c_str());
    messenger = std::make_unique<Messenger>();
    stranger = platform::DesktopBus::instance().createWindow(
        [](platform::WindowHandle, std::uint32_t, std::uint64_t, std::int64_t) -> std::intptr_t {
          return 0;
        },
        false);
    // Claims the port now, so a failure to get one shows before the first input is run.
    refusingPort();
  }
};

Ground& ground() {
  static Ground* g = new Ground();  // the loop and the bus stay for the whole run
  return *g;
}

// Rules that must hold between any two lines: texts end inside their arrays, flags are 0 or 1, and
// each stream is unique within its application and has a TCP manager.
void checkModels(const FuzzSettings& settings) {
  const QB_SKYPEMODEL* users = QB_SKYPEMODEL::getInstance();
  for (const QB_CONTACT& contact : users->contacts()) {
    // strnlen stops at the end of the array, so a result equal to its size means that no NUL was
    // found.
    std::size_t length = strnlen(contact.name, sizeof contact.name);
    FUZZ_CHECK(length < sizeof contact.name, "contact name without its NUL");
    for (int c : contact.connectable) FUZZ_CHECK(c == 0 || c == 1, "connectable flag %d", c);
  }
  // A contact is selected exactly when the list has one: an empty list with a selection fails, and
  // so does a filled list without.
  FUZZ_CHECK((users->getSelectedUser() == nullptr) == users->contacts().empty(),
             "selection disagrees with the contacts");
  FUZZ_CHECK(strnlen(users->getCurrentUser(), 50) < 50, "current user without its NUL");

  QB_A2AMODEL* tunnel = QB_A2AMODEL::getInstance();
  // The getter is not const, so the const has to be cast away for this read.
  bool many = const_cast<FuzzSettings&>(settings).getAllowManyPeers() == 1;
  for (int i = 0; i < QB_A2AMODEL::kApplications; ++i) {
    QB_SKYPEAPPLICATION& application = tunnel->application(i);
    // Collects user and id for one application only; the same pair may appear in another. Its size
    // also serves as the number of streams for the single-peer rule below.
    std::set<std::pair<std::string, int>> seen;
    for (int slot = 0; slot < application.slotCount(); ++slot) {
      QB_SKYPESTREAM* stream = application.streamAt(slot);
      // Slots can be empty, so the index runs over all of them and skips the gaps.
      if (stream == nullptr) continue;
      std::size_t length = strnlen(stream->getUser(), 100);
      FUZZ_CHECK(length < 100, "stream user without its NUL");
      FUZZ_CHECK(seen.insert({stream->getUser(), stream->getId()}).second,
                 "two streams %s:%d in one application", stream->getUser(), stream->getId());
      FUZZ_CHECK(stream->getTcpManager() != nullptr, "stream without its TCP manager");
    }
    FUZZ_CHECK(many || seen.size() <= 1, "%zu streams without many peers", seen.size());
  }
}

// What the models show; a notice from a stranger must leave it as it was.
std::string snapshot() {
  std::string out;
  const QB_SKYPEMODEL* users = QB_SKYPEMODEL::getInstance();
  out += std::to_string(users->getAttachStatus()) + "/" + std::to_string(users->getOnlineStatus()) +
         "/" + users->getCurrentUser() + "/" + std::to_string(users->getSelectedIndex()) + ";";
  for (const QB_CONTACT& contact : users->contacts()) {
    out += std::string(contact.name) + "=" + std::to_string(contact.onlineStatus);
    for (int c : contact.connectable) out += std::to_string(c);
    out += ",";
  }
  QB_A2AMODEL* tunnel = QB_A2AMODEL::getInstance();
  for (int i = 0; i < QB_A2AMODEL::kApplications; ++i) {
    QB_SKYPEAPPLICATION& application = tunnel->application(i);
    out += ";" + std::to_string(application.getCreated());
    for (int slot = 0; slot < application.slotCount(); ++slot) {
      QB_SKYPESTREAM* stream = application.streamAt(slot);
      if (stream == nullptr) continue;
      // The sequence numbers are part of the text, so a packet that was consumed without any other
      // visible effect still makes two snapshots differ.
      out += std::string(" ") + stream->getUser() + ":" + std::to_string(stream->getId()) + "/" +
             std::to_string(stream->getReceiveSequence()) + "/" +
             std::to_string(stream->getSendSequence());
    }
  }
  // The link keeps an attach status apart from the user model's, and both are compared.
  return out + ";" + std::to_string(QB_SKYPECOM::getInstance()->getAttachStatus());
}

// Carries out one line and then lets the loop run what is due, so that deferred work is finished
// before checkModels looks. A line starting with # that matches no step is sent as an ordinary
// notification.
void runLine(CPontraForTcpCom& engine, std::string_view line, bool withNul) {
  QB_SKYPECOM* link = QB_SKYPECOM::getInstance();
  // Only the attached messenger is heard; after a failed command the link listens to nobody.
  bool attached = link->skypeWindow() == ground().messenger->window;
  if (line.rfind("#tick", 0) == 0) {
    long ticks = std::strtol(std::string(line.substr(5)).c_str(), nullptr, 10);
    // Keeps the clock within 1 to 700 ticks. A missing or unreadable number gives 0 from strtol
    // and so counts as one tick; so does 701.
    if (ticks < 1 || ticks > 700) ticks = 1;
    ground().loop.advance(static_cast<int>(ticks) * QB_A2AMODEL::kTickMs);
  } else if (line == "#connect") {
    engine.connectSelectedUser();
  } else if (line == "#next") {
    engine.selectNextUser();
  } else if (line == "#disconnect") {
    engine.disconnectAll();
  } else if (line.rfind("#attach ", 0) == 0) {
    long status = std::strtol(std::string(line.substr(8)).c_str(), nullptr, 10);
    // Calls the link's window procedure directly with whatever status the line holds, including
    // negative and unknown values.
    link->skypeWndProc(link->ownWindow(), link->attachMessage(), ground().messenger->window,
                       status);
  } else if (line == "#gone") {
    // A toggle: a second such line makes the messenger answer again.
    ground().messenger->gone = !ground().messenger->gone;
  } else if (line == "#empty") {
    // The pointer is valid but the length is 0, so the receiver must not look for a last byte.
    std::intptr_t result = platform::DesktopBus::instance().sendCopyData(
        link->ownWindow(), ground().messenger->window, 0, "", 0);
    FUZZ_CHECK(result == (attached ? 1 : 0), "empty copy-data from the messenger answered %ld",
               static_cast<long>(result));
  } else if (line.rfind("#foreign ", 0) == 0) {
    // The text after the nine characters of the prefix. It is always sent with its NUL, whatever
    // the flags say, so the sender is the only reason to turn it down.
    std::string text(line.substr(9));
    std::string before = snapshot();
    std::size_t commands = ground().messenger->commands;
    std::intptr_t result = platform::DesktopBus::instance().sendCopyData(
        link->ownWindow(), ground().stranger, 0, text.c_str(),
        static_cast<std::uint32_t>(text.size() + 1));
    FUZZ_CHECK(result == 0, "copy-data from a stranger answered %ld", static_cast<long>(result));
    // Both halves are needed: the snapshot shows a change in the models, the counter shows a
    // command sent in response that left them alone.
    FUZZ_CHECK(ground().messenger->commands == commands && snapshot() == before,
               "copy-data from a stranger changed the models");
  } else {
    std::string text(line);
    // Without the NUL the byte count is the only mark of where the text ends. An empty line then
    // becomes a message of no bytes, and with the NUL one of a single byte.
    std::uint32_t bytes = static_cast<std::uint32_t>(text.size() + (withNul ? 1 : 0));
    std::intptr_t result = platform::DesktopBus::instance().sendCopyData(
        link->ownWindow(), ground().messenger->window, 0, text.c_str(), bytes);
    FUZZ_CHECK(result == (attached ? 1 : 0), "notification from the messenger answered %ld",
               static_cast<long>(result));
  }
  ground().loop.pump(0);
}

}  // namespace

extern "C" int PONTRA_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::silenceTraces();
  if (size < 1) return 0;
  Ground& g = ground();
  std::uint8_t flags = data[0];
  fuzzsupport::InWorkFolder inWorkFolder;
  FuzzSettings settings(flags);
  // Counted before the engine exists, so the difference at the end is what the engine left on the
  // loop.
  int timersBefore = g.loop.timerCount();
  g.messenger->sequences.clear();
  // The messenger survives from one input to the next; an odd number of #gone lines would
  // otherwise carry over and make the next handshake fail.
  g.messenger->gone = false;
  {
    // The inner block ends the engine's life before the checks below, while the settings, declared
    // outside it, are still there.
    CPontraForTcpCom engine;
    if (flags & kEventLog) QB_EVENTLOG::getInstance()->setEnabled(1);
    engine.start(0);
    // The handshake is made of posted messages and needs turns of the loop. Four are allowed, and
    // the loop stops as soon as the status is 1.
    for (int i = 0; i < 4 && QB_SKYPECOM::getInstance()->getAttachStatus() != 1; ++i)
      g.loop.pump(0);
    FUZZ_CHECK(QB_SKYPECOM::getInstance()->getAttachStatus() == 1, "the handshake did not attach");
    // A view into the input without the flags byte; an input of one byte gives an empty text, and
    // the engine is merely started and stopped.
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (std::string_view line : fuzzsupport::splitLines(text)) {
      runLine(engine, line, (flags & kNoNul) == 0);
      // Checked after each line, so a broken rule is reported at the line that caused it.
      checkModels(settings);
    }
  }
  // Gives work still queued at the engine's destruction a turn before the leftovers are counted.
  g.loop.pump(0);
  FUZZ_CHECK(!QB_SKYPECOM::exists() && !QB_SKYPEMODEL::exists() && !QB_A2AMODEL::exists(),
             "the engine left a process-wide object behind");
  FUZZ_CHECK(g.loop.timerCount() == timersBefore, "%d timers left on the loop",
             g.loop.timerCount() - timersBefore);
  return 0;
}
