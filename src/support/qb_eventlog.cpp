#include "support/qb_eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/messages.h"
#include "platform/profile.h"
#include "platform/trace.h"

namespace {

std::mutex& instanceMutex() {
  static std::mutex m;
  return m;
}

std::atomic<QB_EVENTLOG*> gInstance{nullptr};

constexpr const char* kStateSection = "LOG";

const char* levelTag(int level) {
  switch (level) {
    case QB_EVENTLOG::kError:
      return "ER";
    case QB_EVENTLOG::kWarning:
      return "WA";
    case QB_EVENTLOG::kEvent:
      return "EV";
    case QB_EVENTLOG::kDebug:
      return "DE";
    default:
      return "";
  }
}

std::string formatLine(int level, const char* text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%4d/%02d/%02d %02d:%02d:%02d:%s:", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                levelTag(level));
  return std::string(stamp) + (text != nullptr ? text : "");
}

}  // namespace

QB_EVENTLOG* QB_EVENTLOG::getInstance(const char* workFolder, const char* logStateFile) {
  // Listeners call this under the log's own mutex: the usual path takes no other lock.
  if (QB_EVENTLOG* log = gInstance.load(std::memory_order_acquire)) return log;
  std::lock_guard<std::mutex> lock(instanceMutex());
  // Looked up again under the lock: another thread may have created the log since the first look.
  QB_EVENTLOG* log = gInstance.load();
  if (log == nullptr) {
    log = new QB_EVENTLOG(workFolder != nullptr ? workFolder : "",
                          logStateFile != nullptr ? logStateFile : "");
    // Pairs with the acquire load above: a thread that sees the pointer also sees the finished
    // object.
    gInstance.store(log, std::memory_order_release);
  }
  return log;
}

void QB_EVENTLOG::releaseInstance() {
  QB_EVENTLOG* log;
  {
    std::lock_guard<std::mutex> lock(instanceMutex());
    // The pointer is cleared before the delete, so getInstance cannot hand out a log that is being
    // destroyed. Callers that kept the pointer must be done with it by now.
    log = gInstance.exchange(nullptr);
  }
  // Destroyed outside the instance lock: the destructor takes the log's mutex.
  delete log;
}

bool QB_EVENTLOG::exists() {
  return gInstance.load() != nullptr;
}

QB_EVENTLOG::QB_EVENTLOG(const char* workFolder, const char* logStateFile)
    : workFolder_(workFolder), logStateFile_(logStateFile) {
  std::memcpy(nameTag_, "QB_EVENTLOG", sizeof "QB_EVENTLOG");
  // COUNT is the number of lines already in the file that INDEX names: with 1500, another 500 go
  // there before the change.
  lineCount_ = platform::getPrivateProfileInt(kStateSection, "COUNT", 0, logStateFile_.c_str());
  fileIndex_ = platform::getPrivateProfileInt(kStateSection, "INDEX", 0, logStateFile_.c_str());
  // A damaged state file must not send the log to a third file or past the rotation point.
  if (fileIndex_ < 0 || fileIndex_ > 1 || lineCount_ < 0 || lineCount_ >= linesPerFile_) {
    platform::trace("QB_EVENTLOG state out of range: INDEX=%d COUNT=%d, starting LOG0.log\n",
                    fileIndex_, lineCount_);
    fileIndex_ = 0;
    lineCount_ = 0;
  }
}

QB_EVENTLOG::~QB_EVENTLOG() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Cleared first, so the closing line goes to the file alone and no listener is called this late.
  // writeLog locks the mutex again, which the recursive type allows.
  listeners_.clear();
  writeLog(kEvent, "END PontraForTcp -log close-");
}

void QB_EVENTLOG::addListener(QB_EVENTLOGLISTENER* listener) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The pointer is not owned and there is no way to remove it, so a listener must stay alive until
  // the log is released.
  listeners_.push_back(listener);
}

int QB_EVENTLOG::writeLog(int level, const char* text) {
  if (enabled_.load() == 0 || level > maxLevel_) return 0;
  return writeLine(level, platform::translate(text));
}

int QB_EVENTLOG::writeLine(int level, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string line = formatLine(level, text);
  appendLine(line);
  // Indexed: a listener may add listeners while it is called.
  for (std::size_t i = 0; i < listeners_.size(); ++i) listeners_[i]->notifyEventLog(line.c_str());
  return 1;
}

int QB_EVENTLOG::writeLogFormat(int level, const char* text, ...) {
  if (enabled_.load() == 0 || level > maxLevel_) return 0;
  // The catalogue's build checks that a translation takes the same arguments as its source.
  const char* format = platform::translate(text);
  char buffer[1024];
  va_list args;
  va_start(args, text);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return 0;
  }
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    va_end(again);
    return writeLine(level, buffer);
  }
  // Longer texts are formatted whole rather than cut.
  std::string whole(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(whole.data(), whole.size(), format, again);
  va_end(again);
  whole.resize(static_cast<std::size_t>(n));
  return writeLine(level, whole.c_str());
}

void QB_EVENTLOG::setEnabled(int on) {
  enabled_.store(on);
}

int QB_EVENTLOG::getEnabled() const {
  return enabled_.load();
}

std::string QB_EVENTLOG::logFilePath(int index) const {
  char name[32];
  std::snprintf(name, sizeof name, "LOG%d.log", index);
  // No folder means the current one, not the root.
  if (workFolder_.empty()) return name;
  return workFolder_ + "/" + name;
}

void QB_EVENTLOG::appendLine(const std::string& line) {
  std::string path = logFilePath(fileIndex_);
  // The lines name contacts and times: a new file is the user's alone, and a link in its place
  // would send them into another file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    platform::trace("LOG FILE OPEN ERROR! file=%s\n", path.c_str());
    return;
  }
  std::string record = line + "\r\n";
  for (std::size_t done = 0; done < record.size();) {
    ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (++lineCount_ >= linesPerFile_) {
    fileIndex_ = (fileIndex_ + 1) % 2;
    lineCount_ = 0;
    std::remove(logFilePath(fileIndex_).c_str());
  }
  saveState();
}

void QB_EVENTLOG::saveState() {
  if (logStateFile_.empty()) return;
  // Both keys in one write: the state is rewritten once per line, not once per key.
  platform::writePrivateProfileStrings(
      kStateSection, {{"INDEX", std::to_string(fileIndex_)}, {"COUNT", std::to_string(lineCount_)}},
      logStateFile_.c_str());
}
