#pragma once
// The process-wide log of user-relevant events: two alternating files LOG0.log/LOG1.log of 2000
// lines in the work folder, a state file with INDEX and COUNT, listeners, and a master switch.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class QB_EVENTLOGLISTENER {
 public:
  virtual void notifyEventLog(const char* line) = 0;

 protected:
  ~QB_EVENTLOGLISTENER() = default;
};

class QB_EVENTLOG {
 public:
  static constexpr int kError = 0;    // "ER"
  static constexpr int kWarning = 1;  // "WA"
  static constexpr int kEvent = 2;    // "EV"
  static constexpr int kDebug = 3;    // "DE"

  // The first call creates the log with the two paths; later calls return it (paths ignored).
  static QB_EVENTLOG* getInstance(const char* workFolder = "", const char* logStateFile = "");
  static void releaseInstance();
  static bool exists();

  void addListener(QB_EVENTLOGLISTENER* listener);
  // The system's own texts (text, format) are written in the language of the loaded catalogue
  // (platform/messages.h), as the windows show theirs.
  int writeLog(int level, const char* text);
  // Formats into a buffer large enough for the system's own UTF-8 texts, then writes the line.
  int writeLogFormat(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  void setEnabled(int on);
  int getEnabled() const;

 private:
  QB_EVENTLOG(const char* workFolder, const char* logStateFile);
  ~QB_EVENTLOG();
  // writeLog without the translation: the text is final.
  int writeLine(int level, const char* text);
  void appendLine(const std::string& line);
  void saveState();
  std::string logFilePath(int index) const;

  char nameTag_[12];
  std::recursive_mutex mutex_;
  std::vector<QB_EVENTLOGLISTENER*> listeners_;
  int maxLevel_ = 3;
  int lineCount_ = 0;
  int fileIndex_ = 0;
  int linesPerFile_ = 2000;
  std::atomic<int> enabled_{0};
  std::string workFolder_;
  std::string logStateFile_;
};
