#include "platform/desktopbus.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "platform/bus_frame.h"
#include "platform/folders.h"
#include "platform/loop.h"
#include "platform/trace.h"

namespace platform {
namespace {

constexpr int kWindowBits = 20;
constexpr std::uint64_t kWindowMask = (std::uint64_t{1} << kWindowBits) - 1;
constexpr int kSocketBufferBytes = 2 * 1024 * 1024;  // several full frames in flight
constexpr int kSendTimeoutMs = 2000;          // a stuck receiver must not hold the window thread
constexpr int kFramesPerDispatch = 256;       // lets the loop breathe under a flood
constexpr int kWaitSliceMs = 20;              // the receive timeout of a send's blocking wait
constexpr std::size_t kHoldScan = 64;         // held frames a newer one is compared with, at most
constexpr std::size_t kMaxLateReplies = 256;  // answers waiting for room at their receivers
constexpr std::size_t kMaxPostSockets = 16;   // peers with a socket of their own for posts
constexpr std::size_t kReceiveBytes = kMaxFrameBytes + 1;  // one more shows an oversized frame

// The steady clock does not jump when the system time is set, so a wait keeps its length.
std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// getpid is a system call every time; a forked child forgets the cached value.
std::atomic<int> gSelfPid{0};

int selfPid() {
  int pid = gSelfPid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::once_flag once;
  // The fork handler is in place before the first pid is cached; otherwise a child could inherit
  // its parent's pid with nothing to clear it. The child inherits the handler too, so its own
  // forks are covered.
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { gSelfPid.store(0); }); });
  pid = ::getpid();
  gSelfPid.store(pid, std::memory_order_relaxed);
  return pid;
}

std::string socketName(int pid) {
  return std::to_string(pid) + ".sock";
}

// "<digits>.sock" names a process's socket; anything else in the desktop is not ours to touch.
bool parseSocketName(const char* name, int* pid) {
  const char* p = name;
  long value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    // Tested after each digit, so a long run of digits is turned away early and an accepted value
    // fits an int.
    if (value > (1L << 30)) return false;
    ++p;
  }
  // Turns away ".sock" without digits, "12.sock.old" with a tail, and "0.sock".
  if (p == name || std::strcmp(p, ".sock") != 0 || value <= 0) return false;
  *pid = static_cast<int>(value);
  return true;
}

bool makeAddress(const std::string& path, sockaddr_un* addr, socklen_t* length) {
  std::memset(addr, 0, sizeof(*addr));
  // The test is >= because the terminating NUL needs a place too: on Linux sun_path has 108 bytes,
  // so a path of 107 is the longest that fits. The memset above supplies the NUL.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

void setBuffer(int fd, int forceOption, int option) {
  int size = kSocketBufferBytes;
  // The forced form passes the system cap when we are allowed to; otherwise take what we get.
  if (::setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof(size)) != 0)
    ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
}

// What every socket this bus sends on needs: room for the largest frame, a bounded wait.
void configureSend(int fd) {
  setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  // 2000 ms becomes 2 s and 0 microseconds; 2500 would become 2 s and 500000. A send still blocked
  // after that fails instead of waiting on.
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

struct DesktopBus::Impl {
  struct Window {
    WindowProc proc;
    bool topLevel;
  };
  // One frame on its way to dispatchFrame, with its sender: pid comes from the kernel's
  // credentials, or is our own for a local post, and source is the address a reply goes to.
  struct Received {
    bus::Frame frame;
    // The copy-data bytes: inside a receive buffer until keep() moves them into frame.data.
    const unsigned char* data = nullptr;
    std::size_t dataLength = 0;
    bool kept = false;
    int pid = 0;
    sockaddr_un source{};
    socklen_t sourceLength = 0;

    // A frame that waits for the loop takes its data along: the receive buffer is reused.
    void keep() {
      // A second call must not copy again, as the buffer data points into may hold another frame
      // by then.
      if (kept) return;
      frame.data.assign(data, data + dataLength);
      kept = true;
    }
    // Asks the vector afresh, so the answer stays right after a kept frame has been moved into or
    // out of the queue.
    const unsigned char* bytes() const { return kept ? frame.data.data() : data; }
  };
  // kDropped means a datagram was consumed and refused, so the caller may go on to the next one;
  // kNothing and kFailed give it no reason to read on at once.
  enum class Got { kNothing, kFrame, kDropped, kFailed };

  DesktopBus* owner = nullptr;
  std::string dir;
  std::string path;
  int fd = -1;
  int boundPid = 0;
  uid_t uid = 0;
  bool timedReceive = false;  // the socket's receive timeout is set: a receive may block
  int watchId = 0;
  std::uint64_t nextWindow = 1;
  std::map<WindowHandle, Window> windows;
  std::map<std::string, std::uint32_t> messageIds;
  std::map<std::uint32_t, std::string> messageNames;
  std::uint32_t nextMessage = kFirstRegisteredMessage;
  std::uint64_t nextSeq = 1;
  std::deque<Received> queued;
  bool queuedTaskPending = false;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  // A dispatched frame's data stays in its buffer while the procedure runs, so a send inside
  // the procedure waits on a buffer of its own, and a nested dispatch on the next one.
  std::unique_ptr<unsigned char[]> waitBuffer;
  std::vector<std::unique_ptr<unsigned char[]>> dispatchBuffers;
  std::size_t dispatchDepth = 0;
  HoldRule holdRule;
  // Answers whose receiver had no room: tried again from the loop, in order for each receiver.
  struct LateReply {
    sockaddr_un to{};
    socklen_t toLength = 0;
    int pid = 0;
    bus::Frame frame;
  };
  std::deque<LateReply> lateReplies;
  std::set<int> lateWatched;  // pids whose room late replies wait for
  int peerPid = 0;            // whose address peerAddr holds; 0 for none
  // Sockets connected to the buses posts go to, by pid; waiting: who wants to hear when the
  // receiver has room again.
  struct PostSocket {
    int fd = -1;
    int watch = 0;
    std::vector<std::function<void()>> waiting;
  };
  std::map<int, PostSocket> posts;
  sockaddr_un peerAddr{};
  socklen_t peerAddrLength = 0;

  static unsigned char* ensure(std::unique_ptr<unsigned char[]>& buffer) {
    // Made at first use and then kept. It is left uninitialised, which is fine as long as reads
    // stay within the length recvmsg reports.
    if (!buffer) buffer = std::make_unique_for_overwrite<unsigned char[]>(kReceiveBytes);
    return buffer.get();
  }
  unsigned char* dispatchBuffer() {
    if (dispatchBuffers.size() <= dispatchDepth) dispatchBuffers.resize(dispatchDepth + 1);
    return ensure(dispatchBuffers[dispatchDepth]);
  }

  std::string pathOf(int pid) const { return dir + "/" + socketName(pid); }

  // 0 when handed over, else the errno of the failure. The data goes out from where it lies.
  int sendFrame(const sockaddr_un& addr, socklen_t length, const bus::Frame& frame,
                const void* data, std::size_t dataLength, int flags) const {
    return sendFrameOn(fd, &addr, length, frame, data, dataLength, flags);
  }

  // addr null: on a connected socket.
  static int sendFrameOn(int via, const sockaddr_un* addr, socklen_t length,
                         const bus::Frame& frame, const void* data, std::size_t dataLength,
                         int flags) {
    unsigned char head[bus::kMaxHeadBytes];
    std::size_t headBytes = bus::encodeHead(frame, dataLength, head);
    if (headBytes == 0) return EMSGSIZE;
    // The kernel gathers the head and the caller's data into one datagram, so the data is not
    // copied here first. The const_cast is for iovec's type; sendmsg does not write through it.
    iovec iov[2] = {{head, headBytes}, {const_cast<void*>(data), dataLength}};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_un*>(addr);
    msg.msg_namelen = addr != nullptr ? length : 0;
    msg.msg_iov = iov;
    msg.msg_iovlen = dataLength > 0 ? 2 : 1;
    while (true) {
      // MSG_NOSIGNAL makes a broken connection come back as an errno instead of a SIGPIPE that
      // could end the process.
      ssize_t n = ::sendmsg(via, &msg, MSG_NOSIGNAL | flags);
      if (n >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int sendTo(const std::string& target, const bus::Frame& frame, const void* data,
             std::size_t dataLength, int flags = 0) const {
    sockaddr_un addr;
    socklen_t length;
    if (!makeAddress(target, &addr, &length)) return ENAMETOOLONG;
    return sendFrame(addr, length, frame, data, dataLength, flags);
  }

  int sendTo(const std::string& target, const bus::Frame& frame, int flags = 0) const {
    return sendTo(target, frame, frame.data.data(), frame.data.size(), flags);
  }

  // To the socket of pid's process. A client talks to one peer nearly always: its address is
  // kept rather than built for every frame.
  int sendToPid(int pid, const bus::Frame& frame, const void* data, std::size_t dataLength,
                int flags = 0) {
    if (pid != peerPid) {
      peerPid = 0;
      if (!makeAddress(pathOf(pid), &peerAddr, &peerAddrLength)) return ENAMETOOLONG;
      peerPid = pid;
    }
    return sendFrame(peerAddr, peerAddrLength, frame, data, dataLength, flags);
  }

  // Posts (no reply comes back to them) to pid go out on a socket connected to its bus: the
  // kernel then looks the peer's name up once, not for every frame. A peer whose socket went
  // (or was made again under its name) gets one new connection.
  int postToPid(int pid, const bus::Frame& frame, const void* data, std::size_t dataLength,
                int flags) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      int err = 0;
      int via = postSocket(pid, &err);
      if (via < 0) return err;
      err = sendFrameOn(via, nullptr, 0, frame, data, dataLength, flags);
      if (err != ECONNREFUSED && err != ENOTCONN && err != ECONNRESET) return err;
      closePost(pid);
    }
    return ECONNREFUSED;
  }

  // The connected socket to pid's bus, made when missing; -1 with *err when it cannot be.
  int postSocket(int pid, int* err) {
    auto it = posts.find(pid);
    if (it != posts.end()) return it->second.fd;
    // A few peers at a time: one that nobody waits on makes room.
    if (posts.size() >= kMaxPostSockets) {
      for (auto& [other, post] : posts)
        if (post.waiting.empty()) {
          closePost(other);
          break;
        }
    }
    sockaddr_un addr;
    socklen_t length;
    if (!makeAddress(pathOf(pid), &addr, &length)) {
      *err = ENAMETOOLONG;
      return -1;
    }
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      *err = errno;
      return -1;
    }
    configureSend(s);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      *err = errno;
      ::close(s);
      return -1;
    }
    posts[pid].fd = s;
    return s;
  }

  // Those waiting for room hear of it from the loop: the socket went, so the next post says
  // what became of the receiver.
  void closePost(int pid) {
    auto it = posts.find(pid);
    if (it == posts.end()) return;
    if (it->second.watch != 0 && hasLoop()) loop().unwatch(it->second.watch);
    ::close(it->second.fd);
    std::vector<std::function<void()>> waiting = std::move(it->second.waiting);
    posts.erase(it);
    if (hasLoop())
      for (auto& handler : waiting) loop().post(std::move(handler));
  }

  void closeAllPosts() {
    for (auto& [pid, post] : posts) {
      if (post.watch != 0 && hasLoop()) loop().unwatch(post.watch);
      ::close(post.fd);
    }
    posts.clear();
  }

  // Calls handler once from the loop when pid's bus has room for a frame again.
  int watchRoom(int pid, std::function<void()> handler) {
    if (!hasLoop()) return 0;
    int err = 0;
    if (postSocket(pid, &err) < 0) return 0;
    PostSocket& post = posts[pid];
    post.waiting.push_back(std::move(handler));
    if (post.watch == 0) {
      std::weak_ptr<int> token = alive;
      post.watch = loop().watchWritable(post.fd, [this, token, pid] {
        if (!token.expired()) roomAt(pid);
      });
    }
    return 1;
  }

  void roomAt(int pid) {
    auto it = posts.find(pid);
    if (it == posts.end()) return;
    loop().unwatch(it->second.watch);
    it->second.watch = 0;
    std::vector<std::function<void()>> waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
    for (auto& handler : waiting) handler();
  }

  // wait: block for up to one slice (the socket's receive timeout) instead of returning at once.
  Got receiveOne(Received* out, unsigned char* buffer, bool wait = false) {
    iovec iov{buffer, kReceiveBytes};
    // Room for the sender's credentials, which the kernel attaches because open sets SO_PASSCRED.
    // Aligned because the cmsghdr is read in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &out->source;
    msg.msg_namelen = sizeof(out->source);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
      n = ::recvmsg(fd, &msg, (wait ? 0 : MSG_DONTWAIT) | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // With wait set this also means that the slice ran out with nothing received.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::kNothing;
      trace("DesktopBus: receive failed: %s\n", std::strerror(errno));
      return Got::kFailed;
    }
    out->sourceLength = msg.msg_namelen;
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
        cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    if (cred == nullptr) {
      trace("DesktopBus: frame without sender credentials dropped\n");
      return Got::kDropped;
    }
    // The desktop belongs to one user: a frame from another uid goes no further, whatever its
    // content.
    if (cred->uid != uid) {
      trace("DesktopBus: frame from uid %u (pid %d) dropped\n", cred->uid, cred->pid);
      return Got::kDropped;
    }
    std::string why;
    // A datagram larger than the buffer is flagged here. One that is a single byte over the bound
    // still fits the buffer, and decodeHead refuses it by its size.
    if (msg.msg_flags & MSG_TRUNC) why = "oversized frame";
    if (why.empty() && bus::decodeHead(buffer, static_cast<std::size_t>(n), &out->frame, &out->data,
                                       &out->dataLength, &why)) {
      out->pid = cred->pid;
    } else {
      trace("DesktopBus: malformed frame from pid %d dropped (%s)\n", cred->pid, why.c_str());
      return Got::kDropped;
    }
    // The claimed window must carry the sender's pid in its upper bits: from 0x4D200001 is
    // accepted from pid 1234 alone. A procedure can therefore take the handle as belonging to the
    // process that sent the frame.
    if (out->frame.from != 0 && ownerPid(out->frame.from) != out->pid) {
      trace("DesktopBus: frame claiming window %llx from pid %d dropped\n",
            static_cast<unsigned long long>(out->frame.from), out->pid);
      return Got::kDropped;
    }
    // An address no longer than its family field has no name in it, so the reply that a kSend
    // waits for would have nowhere to go.
    if (out->frame.kind == bus::kSend &&
        out->sourceLength <= static_cast<socklen_t>(offsetof(sockaddr_un, sun_path))) {
      trace("DesktopBus: copy-data from an unbound socket (pid %d) dropped\n", out->pid);
      return Got::kDropped;
    }
    return Got::kFrame;
  }

  // Waits for the reply to seq from pid; whatever else arrives is queued for the loop. A wait
  // of a slice or more blocks in the receive itself (no poll before it), as a reply usually
  // comes within microseconds.
  bool awaitReply(std::uint64_t seq, int pid, int timeoutMs, std::intptr_t* result) {
    unsigned char* buffer = ensure(waitBuffer);
    std::int64_t deadline = steadyMs() + timeoutMs;
    while (true) {
      std::int64_t remaining = deadline - steadyMs();
      if (remaining <= 0) return false;
      // A blocking receive may end up to one slice after the deadline.
      bool block = timedReceive && remaining >= kWaitSliceMs;
      if (!block) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(remaining));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
      }
      Received r;
      Got got = receiveOne(&r, buffer, block);
      if (got == Got::kFailed) return false;
      if (got != Got::kFrame) continue;
      if (r.frame.kind == bus::kReply) {
        if (r.frame.seq == seq && r.pid == pid) {
          *result = static_cast<std::intptr_t>(r.frame.result);
          return true;
        }
        trace("DesktopBus: stray reply from pid %d dropped\n", r.pid);
        continue;
      }
      // No reentrancy: everything else waits for the loop.
      hold(std::move(r));
    }
  }

  static std::string_view textOf(const Received& r) {
    std::string_view text(reinterpret_cast<const char*>(r.bytes()), r.dataLength);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
  }

  // A frame that arrived during a send waits for the loop, unless the rule finds that it makes
  // an older held one needless: a flood of such frames must not pile up while we wait.
  void hold(Received r) {
    r.keep();
    if (holdRule && r.frame.kind == bus::kPostCopy) {
      std::string_view newer = textOf(r);
      std::size_t looked = 0;
      for (auto it = queued.rbegin(); it != queued.rend() && looked < kHoldScan; ++it, ++looked) {
        if (it->frame.kind != bus::kPostCopy) break;
        Held verdict = holdRule(newer, textOf(*it));
        if (verdict == Held::kStop) break;
        if (verdict == Held::kReplace) {
          queued.erase(std::next(it).base());
          break;
        }
      }
    }
    queued.push_back(std::move(r));
    scheduleQueued();
  }

  // Frames queued during a send, and local posts, are dispatched later from the loop.
  void scheduleQueued() {
    // One posted task is enough however many frames are queued, as it drains them together.
    // Without a loop the frames stay queued until dispatchPending is called.
    if (!hasLoop() || queuedTaskPending) return;
    queuedTaskPending = true;
    std::weak_ptr<int> token = alive;
    DesktopBus* bus = owner;
    loop().post([bus, token] {
      if (token.expired()) return;
      // Cleared before dispatching, so a procedure that queues another frame can schedule the next
      // task.
      bus->impl_->queuedTaskPending = false;
      bus->dispatchPending();
    });
  }

  // Dresses a local frame as a received one, so that it takes the same way through dispatchFrame.
  // Its data is already its own, hence kept.
  void queueLocal(bus::Frame frame) {
    Received r;
    r.frame = std::move(frame);
    r.dataLength = r.frame.data.size();
    r.kept = true;
    r.pid = selfPid();
    queued.push_back(std::move(r));
    scheduleQueued();
  }

  std::intptr_t callWindow(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                           std::int64_t lParam, bool* found) {
    auto it = windows.find(window);
    *found = it != windows.end();
    if (!*found) return 0;
    WindowProc proc = it->second.proc;  // the window may go during the call
    // A window without a procedure still counts as found and answers 0.
    return proc ? proc(window, message, wParam, lParam) : 0;
  }

  void dispatchFrame(Received& r) {
    const bus::Frame& f = r.frame;
    // awaitReply consumes the replies it is waiting for, so one that gets this far has outlived
    // its wait.
    if (f.kind == bus::kReply) {
      trace("DesktopBus: late reply from pid %d dropped\n", r.pid);
      return;
    }
    // A name becomes this process's own id, registered now if it is new here; the sender's number
    // for it is not used.
    std::uint32_t message =
        f.name.empty() ? f.message : owner->registerWindowMessage(f.name.c_str());
    bool found = false;
    if (f.kind == bus::kPost) {
      if (f.to != 0) {
        callWindow(f.to, message, f.wParam, f.lParam, &found);
        if (!found)
          trace("DesktopBus: message %x for unknown window %llx dropped\n", message,
                static_cast<unsigned long long>(f.to));
        return;
      }
      // The handles are collected first because a procedure may create or destroy windows, which
      // would upset a walk over the map. One destroyed meanwhile is simply not found by
      // callWindow.
      std::vector<WindowHandle> tops;
      for (auto& [handle, w] : windows)
        if (w.topLevel) tops.push_back(handle);
      for (WindowHandle h : tops) callWindow(h, message, f.wParam, f.lParam, &found);
      return;
    }
    // The record lives on this stack and its bytes in a receive buffer or in r, so a procedure
    // that needs them after it returns must copy them.
    CopyDataRecord record{f.number, static_cast<std::uint32_t>(r.dataLength), r.bytes()};
    std::intptr_t result =
        callWindow(f.to, WM_COPYDATA, f.from,
                   static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&record)), &found);
    if (!found)
      trace("DesktopBus: copy-data for unknown window %llx dropped\n",
            static_cast<unsigned long long>(f.to));
    // An unknown window is answered as well, with 0, so the sender does not sit out its whole
    // timeout.
    if (f.kind == bus::kSend) reply(r, found ? result : 0);
  }

  void reply(const Received& r, std::intptr_t result) {
    bus::Frame f;
    f.kind = bus::kReply;
    f.seq = r.frame.seq;
    f.to = r.frame.from;
    f.from = 0;
    f.result = result;
    // A sender that does not read its socket never holds us: its answer waits in a bounded
    // queue of its own until there is room, behind its earlier ones.
    bool behind = false;
    for (const LateReply& late : lateReplies) behind = behind || late.pid == r.pid;
    int err = behind ? EAGAIN : sendFrame(r.source, r.sourceLength, f, nullptr, 0, MSG_DONTWAIT);
    if (err == EAGAIN || err == EWOULDBLOCK) {
      holdReply(LateReply{r.source, r.sourceLength, r.pid, f});
      return;
    }
    if (err != 0) trace("DesktopBus: reply to pid %d failed: %s\n", r.pid, std::strerror(err));
  }

  void holdReply(LateReply late) {
    if (lateReplies.size() >= kMaxLateReplies) {
      trace("DesktopBus: reply to pid %d dropped: its receiver does not read\n",
            lateReplies.front().pid);
      lateReplies.pop_front();
    }
    int pid = late.pid;
    lateReplies.push_back(std::move(late));
    if (!awaitRoomForReplies(pid)) sendLateReplies();
  }

  // 1 when a wait for room at pid's bus is on (already, or now).
  int awaitRoomForReplies(int pid) {
    if (lateWatched.count(pid)) return 1;
    if (!watchRoom(pid, [this, pid] {
          lateWatched.erase(pid);
          sendLateReplies();
        }))
      return 0;
    lateWatched.insert(pid);
    return 1;
  }

  void sendLateReplies() {
    std::set<int> full;
    for (auto it = lateReplies.begin(); it != lateReplies.end();) {
      if (full.count(it->pid)) {
        ++it;
        continue;
      }
      int err =
          fd < 0 ? EBADF : sendFrame(it->to, it->toLength, it->frame, nullptr, 0, MSG_DONTWAIT);
      if ((err == EAGAIN || err == EWOULDBLOCK) && awaitRoomForReplies(it->pid)) {
        full.insert(it->pid);
        ++it;
        continue;
      }
      if (err != 0) trace("DesktopBus: reply to pid %d failed: %s\n", it->pid, std::strerror(err));
      it = lateReplies.erase(it);
    }
  }
};

// Built at first use and destroyed at normal exit, when the destructor closes the socket and takes
// its name out of the desktop.
DesktopBus& DesktopBus::instance() {
  static DesktopBus bus;
  return bus;
}

DesktopBus::DesktopBus() : impl_(new Impl) {
  impl_->owner = this;
}

DesktopBus::~DesktopBus() {
  close();
  delete impl_;
}

std::string DesktopBus::defaultDesktopDir() {
  const char* desktop = std::getenv("QB_DESKTOP");
  if (desktop != nullptr && *desktop != '\0') return desktop;
  return runtimeFolder("qb-desktop");
}

// The same order of choice as defaultDesktopDir, with the environment's values handed in as
// parameters.
std::string DesktopBus::chooseDesktopDir(const char* desktop, const char* runtimeDir,
                                         const std::string& runUserDir, const char* home) {
  if (desktop != nullptr && *desktop != '\0') return desktop;
  return chooseRuntimeFolder(runtimeDir, runUserDir, home, "qb-desktop");
}

int DesktopBus::prepareDesktopDir(const std::string& dir, std::string* error) {
  auto refuse = [&](const std::string& text) {
    trace("DesktopBus: %s\n", text.c_str());
    if (error != nullptr) *error = text;
    return 0;
  };
  if (dir.empty())
    return refuse("no desktop directory: set QB_DESKTOP or XDG_RUNTIME_DIR, or HOME");
  std::string why;
  // Another user may have taken the name first (HOME in /tmp): say which variable avoids it.
  if (!makePrivateFolder(dir, "desktop directory", &why))
    return refuse(why +
                  "; set QB_DESKTOP (or XDG_RUNTIME_DIR) to a folder that only you can write to");
  return 1;
}

int DesktopBus::open(const std::string& dirIn, std::string* error) {
  std::string dir = dirIn.empty() ? defaultDesktopDir() : dirIn;
  auto fail = [&](const std::string& text) {
    trace("DesktopBus: %s\n", text.c_str());
    if (error != nullptr) *error = text;
    return 0;
  };
  // Opening the same directory twice succeeds and changes nothing; moving to another one needs a
  // close first.
  if (isOpen()) {
    if (dir == impl_->dir) return 1;
    return fail("bus already open on " + impl_->dir);
  }
  if (!prepareDesktopDir(dir, error)) return 0;
  int pid = ::getpid();
  std::string path = dir + "/" + socketName(pid);
  sockaddr_un addr;
  socklen_t length;
  if (!makeAddress(path, &addr, &length)) return fail("desktop path too long: " + path);

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    // Something other than a socket under this name is left alone and reported, not deleted.
    if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket");
    // Left by an earlier process with our pid, or held by another bus of this process.
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting tells a live name from a dead one: success means that a socket is still bound to
    // it, while ECONNREFUSED means that nobody holds it and it can be removed. bind would fail on
    // a name that exists.
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), length);
    int err = errno;
    ::close(probe);
    if (rc == 0) return fail("another bus of this process is open on " + dir);
    if (err != ECONNREFUSED) return fail("cannot reuse " + path + ": " + std::strerror(err));
    ::unlink(path.c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("cannot create bus socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    int err = errno;
    ::close(fd);
    return fail("cannot bind " + path + ": " + std::strerror(err));
  }
  ::chmod(path.c_str(), 0600);
  // Without SO_PASSCRED the kernel would attach no credentials and receiveOne would drop what
  // arrives.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  configureSend(fd);
  setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  // 20 ms, written as 20000 microseconds. If the option is refused, timedReceive stays false and
  // awaitReply polls instead, as a blocking receive would then have no end.
  timeval slice{0, kWaitSliceMs * 1000};
  impl_->timedReceive = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice)) == 0;

  impl_->dir = dir;
  // The kept peer address was built from the directory open at the time, so it must not outlive a
  // change of desktop.
  impl_->peerPid = 0;
  impl_->path = path;
  impl_->fd = fd;
  impl_->boundPid = pid;
  impl_->uid = ::getuid();
  // Without a loop at this moment nothing watches the socket, and frames wait until
  // dispatchPending is called.
  if (hasLoop()) impl_->watchId = loop().watchReadable(fd, [this] { dispatchPending(); });
  return 1;
}

void DesktopBus::close() {
  if (impl_->fd < 0) return;
  if (impl_->watchId != 0 && hasLoop()) loop().unwatch(impl_->watchId);
  impl_->watchId = 0;
  ::close(impl_->fd);
  impl_->closeAllPosts();
  // A forked child that inherited the socket must not take the parent's name away.
  if (::getpid() == impl_->boundPid) ::unlink(impl_->path.c_str());
  impl_->fd = -1;
  impl_->dir.clear();
  impl_->peerPid = 0;
  impl_->path.clear();
  impl_->queued.clear();
  impl_->lateReplies.clear();
  impl_->lateWatched.clear();
}

bool DesktopBus::isOpen() const {
  return impl_->fd >= 0;
}

bool DesktopBus::hasWaiting() const {
  if (!impl_->queued.empty()) return true;
  if (impl_->fd < 0) return false;
  // A timeout of 0 asks without waiting and leaves the datagram in the socket.
  pollfd p{impl_->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

const std::string& DesktopBus::desktopDir() const {
  return impl_->dir;
}

WindowHandle DesktopBus::createWindow(WindowProc proc, bool topLevel) {
  // Serials are not reused, so this bounds the windows ever created, not those alive. The caller
  // gets 0, which is no valid handle.
  if (impl_->nextWindow > kWindowMask) {
    trace("DesktopBus: no window handles left\n");
    return 0;
  }
  WindowHandle handle =
      (static_cast<std::uint64_t>(selfPid()) << kWindowBits) | impl_->nextWindow++;
  impl_->windows[handle] = Impl::Window{std::move(proc), topLevel};
  return handle;
}

void DesktopBus::destroyWindow(WindowHandle window) {
  auto it = impl_->windows.find(window);
  if (it == impl_->windows.end()) return;
  WindowProc proc = it->second.proc;
  // Removed before WM_DESTROY is delivered: a procedure that destroys its own window again finds
  // nothing, and no further message can reach it. The copy above keeps the procedure alive for
  // this last call.
  impl_->windows.erase(it);
  if (proc) proc(window, WM_DESTROY, 0, 0);
}

std::uint32_t DesktopBus::registerWindowMessage(const char* name) {
  // The same length limit as a frame's name field, so a name registered here is never too long to
  // send.
  if (name == nullptr || *name == '\0' || std::strlen(name) > bus::kMaxNameBytes) return 0;
  auto it = impl_->messageIds.find(name);
  if (it != impl_->messageIds.end()) return it->second;
  // Ids run from kFirstRegisteredMessage up to 0xFFFF. When they are used up, new names get 0
  // while known ones still get their id.
  if (impl_->nextMessage > 0xFFFF) return 0;
  std::uint32_t id = impl_->nextMessage++;
  impl_->messageIds[name] = id;
  impl_->messageNames[id] = name;
  return id;
}

namespace {
// Registered ids mean nothing to another process: they travel by name.
bool setMessage(const std::map<std::uint32_t, std::string>& names, std::uint32_t message,
                bus::Frame* frame) {
  if (message < kFirstRegisteredMessage) {
    frame->message = message;
    return true;
  }
  auto it = names.find(message);
  // An id without a name cannot be translated, and sent as a bare number it could mean another
  // message to the receiver.
  if (it == names.end()) return false;
  frame->name = it->second;
  return true;
}
}  // namespace

int DesktopBus::postMessage(WindowHandle to, std::uint32_t message, std::uint64_t wParam,
                            std::int64_t lParam, bool dontWait) {
  if (to == 0) return 0;
  if (message == WM_COPYDATA) {
    trace("DesktopBus: WM_COPYDATA cannot be posted\n");
    return 0;
  }
  bus::Frame f;
  f.kind = bus::kPost;
  f.to = to;
  f.wParam = wParam;
  f.lParam = lParam;
  if (ownerPid(to) == selfPid()) {
    if (impl_->windows.count(to) == 0) return 0;
    f.message = message;
    impl_->queueLocal(std::move(f));
    return 1;
  }
  if (!isOpen()) return 0;
  if (!setMessage(impl_->messageNames, message, &f)) {
    trace("DesktopBus: message %x is not registered here\n", message);
    return 0;
  }
  int err = impl_->sendToPid(ownerPid(to), f, nullptr, 0, dontWait ? MSG_DONTWAIT : 0);
  if (dontWait && (err == EAGAIN || err == EWOULDBLOCK)) return kQueueFull;
  if (err != 0) {
    trace("DesktopBus: post to window %llx failed: %s\n", static_cast<unsigned long long>(to),
          std::strerror(err));
    return 0;
  }
  return 1;
}

// Needs an open bus even for this process's own windows, which get their copy through the queue. A
// result of 1 does not promise that each process took the message.
int DesktopBus::postToAllTopLevel(std::uint32_t message, std::uint64_t wParam,
                                  std::int64_t lParam) {
  if (!isOpen()) return 0;
  bus::Frame f;
  f.kind = bus::kPost;
  f.wParam = wParam;
  f.lParam = lParam;
  if (!setMessage(impl_->messageNames, message, &f)) {
    trace("DesktopBus: message %x is not registered here\n", message);
    return 0;
  }
  DIR* d = ::opendir(impl_->dir.c_str());
  if (d == nullptr) {
    trace("DesktopBus: cannot read %s: %s\n", impl_->dir.c_str(), std::strerror(errno));
    return 0;
  }
  int self = selfPid();
  // Listed in full before sending, so removing dead names below does not disturb the directory
  // scan. Our own pid is left out because the local copy serves it.
  std::vector<int> pids;
  while (dirent* e = ::readdir(d)) {
    int pid;
    if (parseSocketName(e->d_name, &pid) && pid != self) pids.push_back(pid);
  }
  ::closedir(d);
  for (int pid : pids) {
    std::string target = impl_->pathOf(pid);
    // A process that does not read must not stall the broadcast: its copy is skipped.
    int err = impl_->sendTo(target, f, MSG_DONTWAIT);
    // Refused means that the name is still there but no socket is bound to it. ENOENT means that
    // the process closed its bus since the scan, which is no failure.
    if (err == ECONNREFUSED) {
      ::unlink(target.c_str());  // its process is gone
    } else if (err != 0 && err != ENOENT) {
      trace("DesktopBus: broadcast to pid %d failed: %s\n", pid, std::strerror(err));
    }
  }
  // to is still 0, so dispatchFrame hands the copy to this process's top-level windows. It goes by
  // id, so the name is cleared.
  bus::Frame local = f;
  local.name.clear();
  local.message = message;
  impl_->queueLocal(std::move(local));
  return 1;
}

std::intptr_t DesktopBus::sendCopyData(WindowHandle to, WindowHandle from, std::uint64_t number,
                                       const void* data, std::uint32_t byteCount, int timeoutMs) {
  int self = selfPid();
  // Refused here because the receiver would drop such a frame in receiveOne and this call would
  // wait for nothing.
  if (from != 0 && ownerPid(from) != self) {
    trace("DesktopBus: copy-data may not claim window %llx of another process\n",
          static_cast<unsigned long long>(from));
    return 0;
  }
  if (byteCount > 0 && data == nullptr) return 0;
  if (ownerPid(to) == self) {
    // A same-thread send: the procedure runs now.
    auto it = impl_->windows.find(to);
    if (it == impl_->windows.end()) return 0;
    WindowProc proc = it->second.proc;
    // The procedure reads the caller's bytes in place, and neither the timeout nor the loop plays
    // a part.
    CopyDataRecord record{number, byteCount, data};
    return proc(to, WM_COPYDATA, from,
                static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&record)));
  }
  if (!isOpen() || to == 0) return 0;
  // The frame has no name, so header and data are its whole size. encodeHead holds to the same
  // bound; testing here gives a message with the byte count.
  if (bus::kHeaderBytes + std::size_t{byteCount} > kMaxFrameBytes) {
    trace("DesktopBus: copy-data of %u bytes exceeds the frame bound\n", byteCount);
    return 0;
  }
  bus::Frame f;
  f.kind = bus::kSend;
  // A fresh number for each send, by which awaitReply tells this reply from a late one.
  f.seq = impl_->nextSeq++;
  f.to = to;
  f.from = from;
  f.number = number;
  // Sent on the bus's own bound socket, as the receiver answers to that address.
  int err = impl_->sendToPid(ownerPid(to), f, data, byteCount);
  if (err != 0) {
    trace("DesktopBus: copy-data to window %llx failed: %s\n", static_cast<unsigned long long>(to),
          std::strerror(err));
    return 0;
  }

  std::intptr_t result = 0;
  // A 0 from this method may be the window's own answer or any of the failures; the trace tells
  // them apart.
  if (impl_->awaitReply(f.seq, ownerPid(to), timeoutMs, &result)) return result;
  trace("DesktopBus: no answer from window %llx within %d ms\n",
        static_cast<unsigned long long>(to), timeoutMs);
  return 0;
}

int DesktopBus::postCopyData(WindowHandle to, WindowHandle from, std::uint64_t number,
                             const void* data, std::uint32_t byteCount, bool dontWait) {
  int self = selfPid();
  if (to == 0 || (from != 0 && ownerPid(from) != self)) return 0;
  if (byteCount > 0 && data == nullptr) return 0;
  if (bus::kHeaderBytes + std::size_t{byteCount} > kMaxFrameBytes) {
    trace("DesktopBus: copy-data of %u bytes exceeds the frame bound\n", byteCount);
    return 0;
  }
  bus::Frame f;
  f.kind = bus::kPostCopy;
  f.to = to;
  f.from = from;
  f.number = number;
  if (ownerPid(to) == self) {
    if (impl_->windows.count(to) == 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    f.data.assign(bytes, bytes + byteCount);
    impl_->queueLocal(std::move(f));
    return 1;
  }
  if (!isOpen()) return 0;
  int err = impl_->postToPid(ownerPid(to), f, data, byteCount, dontWait ? MSG_DONTWAIT : 0);
  if (dontWait && (err == EAGAIN || err == EWOULDBLOCK)) return kQueueFull;
  if (err != 0) {
    trace("DesktopBus: copy-data to window %llx failed: %s\n", static_cast<unsigned long long>(to),
          std::strerror(err));
    return 0;
  }
  return 1;
}

int DesktopBus::watchRoom(WindowHandle to, std::function<void()> handler) {
  if (!isOpen() || to == 0 || ownerPid(to) == selfPid()) return 0;
  return impl_->watchRoom(ownerPid(to), std::move(handler));
}

void DesktopBus::setHoldRule(HoldRule rule) {
  impl_->holdRule = std::move(rule);
}

std::size_t DesktopBus::heldCount() const {
  return impl_->queued.size();
}

int DesktopBus::ownerPid(WindowHandle window) {
  // The reverse of createWindow: 0x4D200001 gives 1234. The handle 0 gives pid 0, which is no
  // process's own.
  return static_cast<int>(window >> kWindowBits);
}

void DesktopBus::dispatchPending() {
  // The frame being dispatched lives in this depth's buffer until its procedure returns.
  Impl& impl = *impl_;
  unsigned char* buffer = impl.dispatchBuffer();
  // Raised while procedures run, so a dispatch nested inside one takes the next buffer and leaves
  // this frame's bytes alone.
  ++impl.dispatchDepth;
  for (int i = 0; i < kFramesPerDispatch; ++i) {
    Impl::Received r;
    // Queued frames go first: those set aside by awaitReply were received before whatever is still
    // in the socket.
    if (!impl.queued.empty()) {
      r = std::move(impl.queued.front());
      impl.queued.pop_front();
    } else {
      // Tested on each round, as a procedure may have closed the bus.
      if (impl.fd < 0) break;
      Impl::Got got = impl.receiveOne(&r, buffer);
      if (got == Impl::Got::kNothing || got == Impl::Got::kFailed) break;
      // A dropped frame still uses up one of the 256 rounds, so a flood of bad ones cannot hold
      // the loop either.
      if (got == Impl::Got::kDropped) continue;
    }
    impl.dispatchFrame(r);
  }
  --impl.dispatchDepth;
  // The socket's watch knows nothing of this queue, so what is left over needs a task of its own.
  if (!impl.queued.empty()) impl.scheduleQueued();
}

}  // namespace platform
