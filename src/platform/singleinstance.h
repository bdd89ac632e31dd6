#pragma once
// One gateway per desktop: an exclusive lock on a file in the desktop directory, held until the
// process ends. The program with its window and the one without lock the same file.

#include <string>

namespace platform {

// The main window's title, which names the lock of both gateways.
constexpr const char* kGatewayTitle = "PontraForCVS Ⅱ";

class SingleInstance {
 public:
  enum Result { kAcquired, kAlreadyRunning, kFailed };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The lock file's name: "__QUILBROOK__" and the window title.
  static std::string lockFileName(const char* title);
  Result acquire(const std::string& desktopDir, const char* title);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
