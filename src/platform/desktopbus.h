#pragma once
// The desktop bus: window messages between the programs of one user's desktop.
//
// A desktop is a directory private to the user ($QB_DESKTOP, else $XDG_RUNTIME_DIR/qb-desktop,
// else /run/user/<uid>/qb-desktop when that folder is the user's, else $HOME/.cache/qb-desktop;
// never a name in /tmp that another user could take first), mode 0700. Each process binds one Unix
// datagram socket there. A window handle is a non-zero integer unique within the desktop; it names
// the owning process and can travel in wParam or lParam. Registered messages travel by name. The
// receiver learns the sending process from the kernel (socket credentials and source address),
// never from a field the sender claims alone: during the dispatch of a copy-data message wParam is
// the sending window as the bus verified it. Datagrams from another user and malformed frames are
// dropped with a trace line. The bus runs on the window thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using WindowHandle = std::uint64_t;  // 0: no window
using WindowProc =
    std::function<std::intptr_t(WindowHandle, std::uint32_t, std::uint64_t, std::int64_t)>;

constexpr std::uint32_t WM_DESTROY = 0x0002;
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_COPYDATA = 0x004A;
constexpr std::uint32_t WM_TIMER = 0x0113;
constexpr std::uint32_t WM_USER = 0x0400;
constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;
constexpr std::size_t kMaxFrameBytes = 256 * 1024;

// What lParam points to while a WM_COPYDATA message is dispatched.
struct CopyDataRecord {
  std::uint64_t number;     // dwData
  std::uint32_t byteCount;  // cbData
  const void* data;         // lpData, valid during the dispatch only
};

class DesktopBus {
 public:
  // What a post that must not wait gives when the receiver's queue is full.
  static constexpr int kQueueFull = -1;

  // Whether a copy-data text that arrives while a send waits makes an older one, still held
  // for the loop, needless: kReplace drops the older one, kPass looks further back past it,
  // kStop keeps everything from there on.
  enum class Held { kReplace, kPass, kStop };
  using HoldRule = std::function<Held(std::string_view newer, std::string_view older)>;

  // The process's bus. A program that serves several desktops (the messenger substitute)
  // constructs one more DesktopBus per desktop.
  static DesktopBus& instance();
  DesktopBus();
  ~DesktopBus();

  // The desktop directory this process would use; empty when there is none to take.
  static std::string defaultDesktopDir();
  // The choice behind it, from $QB_DESKTOP, $XDG_RUNTIME_DIR, /run/user/<uid> and $HOME (null or
  // empty: unset or missing). runUserDir counts only when it is a directory of this user that
  // nobody else may write to.
  static std::string chooseDesktopDir(const char* desktop, const char* runtimeDir,
                                      const std::string& runUserDir, const char* home);
  // Creates the directory (mode 0700, and its missing parents 0700) if missing; refuses one
  // owned by another user, writable by group or others, a symbolic link, or below a folder that
  // another user could change (platform::checkPrivateFolder). On refusal *error holds a clear
  // message that names the variable to set.
  static int prepareDesktopDir(const std::string& dir, std::string* error);

  // Binds this process's socket in dir ("" = defaultDesktopDir()) and watches it on loop() (set
  // the loop first). Returns 1 (also when already open on dir), or 0 with a message in *error.
  int open(const std::string& dir = "", std::string* error = nullptr);
  void close();
  bool isOpen() const;
  const std::string& desktopDir() const;

  // Windows of this process. topLevel windows receive postToAllTopLevel. destroyWindow calls the
  // procedure once more with WM_DESTROY, after the window stopped receiving anything else.
  WindowHandle createWindow(WindowProc proc, bool topLevel);
  void destroyWindow(WindowHandle window);

  // Same id for the same name within this process; 0xC000 or above.
  std::uint32_t registerWindowMessage(const char* name);

  // Asynchronous; 1 when the frame was handed to the receiver's socket. dontWait: kQueueFull
  // at once when the receiver's queue is full, instead of waiting for room.
  int postMessage(WindowHandle to, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam,
                  bool dontWait = false);
  // To every top-level window of every process in the desktop (this one included); sockets of
  // dead processes are skipped and removed. 1 when the desktop could be walked.
  int postToAllTopLevel(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

  // Synchronous copy-data: waits up to timeoutMs for the receiver's result; 0 when the receiver
  // is gone or does not answer. While it waits, whatever else arrives is queued and dispatched
  // from the loop afterwards, never inside this call.
  std::intptr_t sendCopyData(WindowHandle to, WindowHandle from, std::uint64_t number,
                             const void* data, std::uint32_t byteCount, int timeoutMs = 5000);
  // Copy-data without waiting for the result; dontWait as for postMessage (for a server that
  // must never block on a client).
  int postCopyData(WindowHandle to, WindowHandle from, std::uint64_t number, const void* data,
                   std::uint32_t byteCount, bool dontWait = false);

  // Calls handler once from the loop when the process of window to has room for a frame again
  // (after a kQueueFull), or when its socket went. 0 when there is nothing to watch.
  int watchRoom(WindowHandle to, std::function<void()> handler);

  // The rule for copy-data held during a send (none: everything is held). A frame that needs
  // an answer is never dropped, nor passed.
  void setHoldRule(HoldRule rule);
  std::size_t heldCount() const;

  // The pid of the process that owns a window handle.
  static int ownerPid(WindowHandle window);

  // True when frames wait to be dispatched (held back during a send, or unread on the socket).
  bool hasWaiting() const;

  // Reads and dispatches every frame waiting on the socket (the loop calls this when the socket
  // is readable), then the frames queued during a synchronous send.
  void dispatchPending();

  DesktopBus(const DesktopBus&) = delete;
  DesktopBus& operator=(const DesktopBus&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace platform
