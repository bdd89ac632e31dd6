// Desktop-bus frames as the bus receives them: each input is one datagram from a socket of this
// user on the desktop, read and dispatched by a real bus. The first byte steers the input
// towards the bus's own windows; the rest is the datagram. A frame reaches a window procedure
// only when it is well formed and honest about its sender, and a synchronous copy-data gets
// exactly one reply carrying the procedure's result.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/bus_frame.h"
#include "platform/desktopbus.h"

namespace {

// Returned by both window procedures. It is not zero, so a reply of 0 can be told from one that a
// procedure produced.
constexpr std::intptr_t kSendResult = 0x5a17;

// A copy of what a window procedure was given. For copy-data the record's bytes are copied too,
// because lParam is then a pointer that means nothing after the call.
struct Call {
  platform::WindowHandle window;
  std::uint32_t message;
  std::uint64_t wParam;
  std::int64_t lParam;
  std::vector<unsigned char> data;
  std::uint64_t number = 0;
};

// The lasting setup for all inputs: a bus with one top-level and one other window, both recording
// into calls, and a raw socket that plays the sending side.
struct Ground {
  std::string dir;
  platform::DesktopBus bus;
  platform::WindowHandle top = 0;
  platform::WindowHandle child = 0;
  int sender = -1;
  std::vector<Call> calls;

  Ground() {
    dir = fuzzsupport::workFolder() + "/desktop-bus";
    std::string error;
    FUZZ_CHECK(platform::DesktopBus::prepareDesktopDir(dir, &error) == 1, "%s", error.c_str());
    FUZZ_CHECK(bus.open(dir, &error) == 1, "%s", error.c_str());
    auto proc = [this](platform::WindowHandle w, std::uint32_t m, std::uint64_t wp,
                       std::int64_t lp) -> std::intptr_t {
      Call call{w, m, wp, lp, {}};
      if (m == platform::WM_COPYDATA) {
        const auto* record = reinterpret_cast<const platform::CopyDataRecord*>(lp);
        FUZZ_CHECK(record != nullptr, "copy-data without its record");
        FUZZ_CHECK(record->byteCount == 0 || record->data != nullptr, "copy-data without data");
        const auto* bytes = static_cast<const unsigned char*>(record->data);
        if (record->byteCount > 0) call.data.assign(bytes, bytes + record->byteCount);
        call.number = record->number;
      }
      calls.push_back(std::move(call));
      return kSendResult;
    };
    top = bus.createWindow(proc, true);
    child = bus.createWindow(proc, false);
    // Non-blocking, so that neither a full queue nor a missing reply can hang the run.
    sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(sender >= 0, "no sender socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The socket needs a name of its own, as that is where replies can be sent. A file left by an
    // earlier run would make bind fail, so it is removed first.
    std::string path = dir + "/fuzz-sender";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    FUZZ_CHECK(::bind(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
               "cannot bind %s", path.c_str());
  }
  ~Ground() {
    ::close(sender);
    bus.close();
  }

  // The bus listens on a socket named after the process id, here this very process.
  std::string busSocket() const { return dir + "/" + std::to_string(::getpid()) + ".sock"; }

  // Drains the socket until recv fails, which on an empty queue it does at once. Each datagram
  // must decode, so a malformed reply is caught even when its number would fit.
  std::vector<platform::bus::Frame> replies() {
    std::vector<platform::bus::Frame> out;
    std::vector<unsigned char> buffer(platform::kMaxFrameBytes);
    while (true) {
      ssize_t n = ::recv(sender, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      platform::bus::Frame f;
      std::string why;
      FUZZ_CHECK(platform::bus::decode(buffer.data(), static_cast<std::size_t>(n), &f, &why),
                 "the bus sent a malformed reply: %s", why.c_str());
      out.push_back(std::move(f));
    }
    return out;
  }
};

Ground& ground() {
  static Ground* g = new Ground();  // lives to the end: the bus and its socket are the ground
  return *g;
}

// Leaves a datagram alone when it is too short for the field: offset 24 needs at least 32 bytes.
// Short input thus stays short and is still tried.
void put64(std::vector<unsigned char>& bytes, std::size_t offset, std::uint64_t value) {
  if (bytes.size() >= offset + 8) std::memcpy(bytes.data() + offset, &value, 8);
}

// Calls a well-behaved bus makes of this frame.
std::vector<platform::WindowHandle> expectedTargets(Ground& g, const platform::bus::Frame& f) {
  // A reply reaches no window. A post to 0 is a broadcast and reaches the top-level window but not
  // the child; a send to 0 matches neither handle and has no target.
  if (f.kind == platform::bus::kReply) return {};
  if (f.kind == platform::bus::kPost && f.to == 0) return {g.top};
  if (f.to == g.top || f.to == g.child) return {f.to};
  return {};
}

}  // namespace

extern "C" int PONTRA_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::silenceTraces();
  if (size < 1) return 0;
  Ground& g = ground();
  std::uint8_t steer = data[0];
  std::vector<unsigned char> datagram(data + 1, data + size);
  // The steering bits combine: a first byte of 0x0b sets to as the child and from as the top
  // window.
  if (steer & 0x01) put64(datagram, 16, (steer & 0x08) ? g.child : g.top);  // to
  if (steer & 0x02) put64(datagram, 24, (steer & 0x10) ? g.child : g.top);  // from
  // Plants the magic and the version, so that arbitrary bytes have a better chance of decoding as
  // a frame.
  if ((steer & 0x04) && datagram.size() >= 8) {
    std::uint32_t magic = platform::bus::kMagic;
    std::uint16_t version = platform::bus::kVersion;
    std::memcpy(datagram.data(), &magic, 4);
    std::memcpy(datagram.data() + 4, &version, 2);
  }

  platform::bus::Frame frame;
  std::string why;
  bool wellFormed = platform::bus::decode(datagram.data(), datagram.size(), &frame, &why);
  // A frame may leave its sender at 0; any other handle must belong to this process, since that is
  // where the datagram comes from.
  bool honest = frame.from == 0 || platform::DesktopBus::ownerPid(frame.from) == ::getpid();
  std::vector<platform::WindowHandle> targets;
  if (wellFormed && honest) targets = expectedTargets(g, frame);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, g.busSocket().c_str(), sizeof addr.sun_path - 1);
  ssize_t sent = ::sendto(g.sender, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // An input of one byte makes an empty datagram, which is sent as well and must count as 0 bytes.
  FUZZ_CHECK(sent == static_cast<ssize_t>(datagram.size()), "datagram of %zu bytes not sent",
             datagram.size());
  // The setup outlives the input, so calls recorded for the previous one have to go before this
  // one is dispatched.
  g.calls.clear();
  g.bus.dispatchPending();

  FUZZ_CHECK(g.calls.size() == targets.size(), "%zu window calls for a frame that deserves %zu",
             g.calls.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Call& call = g.calls[i];
    FUZZ_CHECK(call.window == targets[i], "dispatched to the wrong window");
    if (frame.kind == platform::bus::kPost) {
      // A post that carries a name is delivered under the number this bus gives that name; without
      // a name the number in the frame is used as it is.
      std::uint32_t message =
          frame.name.empty() ? frame.message : g.bus.registerWindowMessage(frame.name.c_str());
      FUZZ_CHECK(
          call.message == message && call.wParam == frame.wParam && call.lParam == frame.lParam,
          "posted message changed on the way");
    } else {
      FUZZ_CHECK(call.message == platform::WM_COPYDATA, "copy-data arrived as %x", call.message);
      FUZZ_CHECK(call.wParam == frame.from, "copy-data wParam is not the verified sender");
      FUZZ_CHECK(call.data == frame.data && call.number == frame.number,
                 "copy-data bytes changed on the way");
    }
  }

  std::vector<platform::bus::Frame> replies = g.replies();
  // A send is answered even when its target does not exist. The result is then 0, because no
  // procedure ran.
  bool wantsReply = wellFormed && honest && frame.kind == platform::bus::kSend;
  FUZZ_CHECK(replies.size() == (wantsReply ? 1u : 0u), "%zu replies", replies.size());
  if (wantsReply) {
    const platform::bus::Frame& r = replies[0];
    FUZZ_CHECK(r.kind == platform::bus::kReply && r.seq == frame.seq, "reply does not match");
    FUZZ_CHECK(r.result == (targets.empty() ? 0 : kSendResult), "reply result %lld",
               static_cast<long long>(r.result));
  }
  return 0;
}
