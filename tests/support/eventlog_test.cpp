#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/profile.h"
#include "platform/trace.h"
#include "support/cpontrapropaty.h"
#include "support/qb_eventlog.h"
#include "support/tempcwd.h"

namespace {

// Each "9" of the pattern stands for one digit; everything else must be the same.
bool matchesForm(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// Copies each line and, when given a shared vector, also adds its own name there, so that the
// order of calls across several recorders can be compared. The vector is borrowed and must outlive
// the recorder.
class Recorder : public QB_EVENTLOGLISTENER {
 public:
  explicit Recorder(std::vector<std::string>* calls = nullptr, const char* name = "")
      : calls_(calls), name_(name) {}
  void notifyEventLog(const char* line) override {
    lines.push_back(line);
    if (calls_ != nullptr) calls_->push_back(name_);
  }
  std::vector<std::string> lines;

 private:
  std::vector<std::string>* calls_;
  std::string name_;
};

// Writes one more line to the log from inside the listener call, the first time only.
class Echo : public QB_EVENTLOGLISTENER {
 public:
  void notifyEventLog(const char* line) override {
    lines.push_back(line);
    if (!echoed_) {
      // Set before the nested write: that write calls this listener again, and with the flag still
      // clear it would recurse without end.
      echoed_ = true;
      QB_EVENTLOG::getInstance()->writeLog(2, "echo");
    }
  }
  std::vector<std::string> lines;

 private:
  bool echoed_ = false;
};

// Splits on CR LF and leaves the separators out. Text after the last CR LF comes back with a
// marker in front, so a line that lost its ending cannot equal the expected one.
std::vector<std::string> fileLines(const std::string& path) {
  std::string text = readFile(path);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back("<no CR LF>" + text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

class EventLogTest : public ::testing::Test {
 protected:
  // By now the listeners local to the test body are destroyed, so the release must not call them;
  // ClosingLineDoesNotReachListeners checks this for the closing line.
  void TearDown() override { QB_EVENTLOG::releaseInstance(); }

  // The paths take effect when this call creates the instance, so a test that prepares a state
  // file must write it before calling open().
  QB_EVENTLOG* open(bool on = true) {
    QB_EVENTLOG* log = QB_EVENTLOG::getInstance(cwd_.dir().c_str(), state_.c_str());
    log->setEnabled(on ? 1 : 0);
    return log;
  }
  // The default of -1 tells a missing key from a stored 0.
  int stateValue(const char* key) {
    return platform::getPrivateProfileInt("LOG", key, -1, state_.c_str());
  }
  std::string logPath(int n) const { return cwd_.path("LOG" + std::to_string(n) + ".log"); }

  TempCwd cwd_;
  std::string state_ = cwd_.path("PontraForTcp.ini");
};

TEST_F(EventLogTest, SwitchOffWritesNothingAndCallsNoListener) {
  QB_EVENTLOG* log = open(false);
  Recorder recorder;
  log->addListener(&recorder);
  EXPECT_EQ(log->writeLog(2, "event"), 0);
  EXPECT_EQ(log->writeLogFormat(2, "%s", "event"), 0);
  QB_EVENTLOG::releaseInstance();
  EXPECT_TRUE(recorder.lines.empty());
  EXPECT_TRUE(std::filesystem::is_empty(cwd_.dir()));
}

TEST_F(EventLogTest, LineHasTimeStampTagAndCrLf) {
  QB_EVENTLOG* log = open();
  Recorder recorder;
  log->addListener(&recorder);
  // A level of -1 is accepted with an empty tag, which leaves two colons in a row after the time.
  const std::pair<int, const char*> levels[] = {
      {0, "ER"}, {1, "WA"}, {2, "EV"}, {3, "DE"}, {-1, ""}};
  for (const auto& [level, tag] : levels) {
    EXPECT_EQ(log->writeLog(level, "接続しました"), 1);
    ASSERT_FALSE(recorder.lines.empty());
    EXPECT_TRUE(matchesForm(recorder.lines.back(),
                            "9999/99/99 99:99:99:" + std::string(tag) + ":接続しました"))
        << recorder.lines.back();
  }
  std::vector<std::string> lines = fileLines(logPath(0));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines, recorder.lines);
}

TEST_F(EventLogTest, LevelAboveThreeIsDropped) {
  QB_EVENTLOG* log = open();
  Recorder recorder;
  log->addListener(&recorder);
  // 3 is the last level that is written. A higher one returns 0 and leaves no trace: no listener
  // call, no log file, no state file.
  EXPECT_EQ(log->writeLog(4, "debug detail"), 0);
  EXPECT_EQ(log->writeLog(99, "debug detail"), 0);
  EXPECT_TRUE(recorder.lines.empty());
  EXPECT_FALSE(std::filesystem::exists(logPath(0)));
  EXPECT_FALSE(std::filesystem::exists(state_));
}

TEST_F(EventLogTest, ListenersAreCalledInRegistrationOrder) {
  QB_EVENTLOG* log = open();
  std::vector<std::string> calls;
  Recorder first(&calls, "first"), second(&calls, "second");
  log->addListener(&first);
  log->addListener(&second);
  log->writeLog(2, "x");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST_F(EventLogTest, ListenerMayWriteToTheLog) {
  QB_EVENTLOG* log = open();
  Echo echo;
  log->addListener(&echo);
  log->writeLog(2, "outer");
  // The outer write calls the echo, whose own write calls it a second time, hence two lines. The
  // file has outer first, so a line must be stored before the listeners are called.
  ASSERT_EQ(echo.lines.size(), 2u);
  std::vector<std::string> lines = fileLines(logPath(0));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(":EV:outer"), std::string::npos);
  EXPECT_NE(lines[1].find(":EV:echo"), std::string::npos);
  EXPECT_EQ(stateValue("COUNT"), 2);
}

TEST_F(EventLogTest, StateAfterEveryLineAndRotationAtTwoThousand) {
  QB_EVENTLOG* log = open();
  // Left over from an earlier round; it has to survive until the rotation and be gone right after
  // it.
  writeFile(logPath(1), "old line\r\n");
  for (int i = 1; i <= 1999; ++i) {
    log->writeLog(2, "line");
    if (i % 250 == 0 || i == 1) {
      ASSERT_EQ(stateValue("INDEX"), 0) << i;
      ASSERT_EQ(stateValue("COUNT"), i) << i;
    }
  }
  EXPECT_EQ(stateValue("COUNT"), 1999);
  EXPECT_TRUE(std::filesystem::exists(logPath(1)));
  // The 2000th line still goes to LOG0.log. The state then turns to INDEX 1 and COUNT 0, so the
  // stored count goes from 1999 to 0 and a restart at this point would begin with LOG1.log.
  log->writeLog(2, "two thousandth");
  std::vector<std::string> first = fileLines(logPath(0));
  ASSERT_EQ(first.size(), 2000u);
  EXPECT_NE(first.back().find(":EV:two thousandth"), std::string::npos);
  EXPECT_EQ(stateValue("INDEX"), 1);
  EXPECT_EQ(stateValue("COUNT"), 0);
  EXPECT_FALSE(std::filesystem::exists(logPath(1)));  // emptied for the next line
  log->writeLog(2, "next");
  std::vector<std::string> second = fileLines(logPath(1));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find(":EV:next"), std::string::npos);
  EXPECT_EQ(fileLines(logPath(0)).size(), 2000u);
  EXPECT_EQ(stateValue("INDEX"), 1);
  EXPECT_EQ(stateValue("COUNT"), 1);
}

TEST_F(EventLogTest, SecondFileRotatesBackToTheFirst) {
  // Stored before open() so that the new instance begins one line short of the limit. LOG1.log
  // does not exist yet, so the single line it ends up with shows that the count comes from the
  // state and not from the file's length.
  platform::writePrivateProfileInt("LOG", "INDEX", 1, state_.c_str());
  platform::writePrivateProfileInt("LOG", "COUNT", 1999, state_.c_str());
  writeFile(logPath(0), "old line\r\n");
  QB_EVENTLOG* log = open();
  log->writeLog(2, "last of LOG1");
  EXPECT_EQ(fileLines(logPath(1)).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(logPath(0)));
  EXPECT_EQ(stateValue("INDEX"), 0);
  EXPECT_EQ(stateValue("COUNT"), 0);
  log->writeLog(2, "first of LOG0");
  EXPECT_EQ(fileLines(logPath(0)).size(), 1u);
}

TEST_F(EventLogTest, RestartContinuesInTheSameFileAtTheSameCount) {
  QB_EVENTLOG* log = open();
  for (int i = 0; i < 5; ++i) log->writeLog(2, "before");
  QB_EVENTLOG::releaseInstance();  // adds the closing line
  std::vector<std::string> lines = fileLines(logPath(0));
  // Five lines and the closing one. The closing line counts towards the limit, so the first line
  // after the restart is number 7.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines.back().find(":EV:END PontraForTcp -log close-"), std::string::npos);
  EXPECT_EQ(stateValue("COUNT"), 6);

  log = open();
  log->writeLog(2, "after");
  EXPECT_EQ(fileLines(logPath(0)).size(), 7u);
  EXPECT_EQ(stateValue("INDEX"), 0);
  EXPECT_EQ(stateValue("COUNT"), 7);
}

TEST_F(EventLogTest, ClosingLineDoesNotReachListeners) {
  QB_EVENTLOG* log = open();
  Recorder recorder;
  log->addListener(&recorder);
  QB_EVENTLOG::releaseInstance();
  EXPECT_TRUE(recorder.lines.empty());
  EXPECT_EQ(fileLines(logPath(0)).size(), 1u);
}

TEST_F(EventLogTest, LaterGetInstanceIgnoresPaths) {
  QB_EVENTLOG* log = open();
  EXPECT_TRUE(QB_EVENTLOG::exists());
  EXPECT_EQ(QB_EVENTLOG::getInstance("/nonexistent", "/nonexistent/x.ini"), log);
  EXPECT_EQ(QB_EVENTLOG::getInstance(), log);
  log->writeLog(2, "here");
  EXPECT_TRUE(std::filesystem::exists(logPath(0)));
  QB_EVENTLOG::releaseInstance();
  EXPECT_FALSE(QB_EVENTLOG::exists());
}

TEST_F(EventLogTest, FormattedTextIsNeverCut) {
  QB_EVENTLOG* log = open();
  Recorder recorder;
  log->addListener(&recorder);
  std::string name;
  for (int i = 0; i < 400; ++i) name += "名";  // 1200 bytes
  log->writeLogFormat(2, "%sとのTCP接続:port=%d", name.c_str(), 2401);
  ASSERT_EQ(recorder.lines.size(), 1u);
  // Leaves out the time stamp, which varies. Comparing the end of the line covers the 1200 bytes
  // of the name and the text after them.
  const std::string tail = ":EV:" + name + "とのTCP接続:port=2401";
  ASSERT_GE(recorder.lines[0].size(), tail.size());
  EXPECT_EQ(recorder.lines[0].substr(recorder.lines[0].size() - tail.size()), tail);
}

TEST_F(EventLogTest, UnopenableFileIsTracedAndNotCounted) {
  std::string missing = cwd_.path("missing");
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance(missing.c_str(), state_.c_str());
  log->setEnabled(1);
  Recorder recorder;
  log->addListener(&recorder);
  platform::TraceCapture trace;
  log->writeLog(2, "lost");
  EXPECT_EQ(trace.count("LOG FILE OPEN ERROR! file=" + missing + "/LOG0.log\n"), 1);
  EXPECT_FALSE(std::filesystem::exists(state_));
  EXPECT_EQ(recorder.lines.size(), 1u);  // the event still reaches the listeners
}

// A log file or state file that is a link would send the lines, or the state, into whatever
// file it names.
TEST_F(EventLogTest, ALinkInPlaceOfALogFileOrTheStateIsNotFollowed) {
  const std::string notes = cwd_.path("notes.txt");
  writeFile(notes, "my notes\n");
  std::filesystem::create_symlink(notes, logPath(0));
  std::filesystem::create_symlink(notes, state_);
  QB_EVENTLOG* log = open();
  platform::TraceCapture trace;
  log->writeLog(2, "connected");
  EXPECT_EQ(trace.count("LOG FILE OPEN ERROR! file=" + logPath(0) + "\n"), 1) << trace.all();
  EXPECT_EQ(readFile(notes), "my notes\n");
  EXPECT_TRUE(std::filesystem::is_symlink(logPath(0)));
  // Only the state is a link: the line goes to the file, the state stays where it points.
  std::filesystem::remove(logPath(0));
  log->writeLog(2, "again");
  EXPECT_EQ(fileLines(logPath(0)).size(), 1u);
  EXPECT_EQ(readFile(notes), "my notes\n");
  EXPECT_TRUE(std::filesystem::is_symlink(state_));
}

TEST_F(EventLogTest, DamagedStateIsTracedAndStartsAtTheFirstFile) {
  // The index has to be 0 or 1. A bad one discards the count of 12 as well: after one line COUNT
  // is 1, not 13.
  platform::writePrivateProfileInt("LOG", "INDEX", 7, state_.c_str());
  platform::writePrivateProfileInt("LOG", "COUNT", 12, state_.c_str());
  platform::TraceCapture trace;
  QB_EVENTLOG* log = open();
  EXPECT_EQ(trace.countContaining("QB_EVENTLOG state out of range"), 1);
  log->writeLog(2, "x");
  EXPECT_TRUE(std::filesystem::exists(logPath(0)));
  EXPECT_FALSE(std::filesystem::exists(logPath(7)));
  EXPECT_EQ(stateValue("INDEX"), 0);
  EXPECT_EQ(stateValue("COUNT"), 1);
}

// Counts the times a file in folder was replaced (written to a temporary file, renamed over it).
class ReplaceCounter {
 public:
  // Watches the folder, not the file, because a rename puts a new file behind the name and a watch
  // on the old one would miss later changes. The non-blocking mode lets count() stop once the
  // queue is empty. Changes made before construction are not seen.
  explicit ReplaceCounter(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK)) {
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~ReplaceCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Drains the waiting events and returns the total since construction. One read can hold several
  // events of different length, so each step moves by the header plus len, the padded size of the
  // name. Closing a temporary file adds nothing, as its name differs; its rename to the wanted
  // name adds one.
  int count(const std::string& name) {
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        bool named = event->len > 0 && name == event->name;
        if (named && (event->mask & IN_MOVED_TO)) ++replaced_;
        if (named && (event->mask & IN_CLOSE_WRITE)) ++replaced_;  // written in place
        p += sizeof(inotify_event) + event->len;
      }
    }
    return replaced_;
  }

 private:
  int fd_;
  int replaced_ = 0;
};

TEST_F(EventLogTest, StateFileIsWrittenOncePerLine) {
  QB_EVENTLOG* log = open();
  ReplaceCounter writes(cwd_.dir().string());
  ASSERT_TRUE(writes.ok());
  for (int i = 0; i < 10; ++i) log->writeLog(2, "line");
  EXPECT_EQ(writes.count("PontraForTcp.ini"), 10);
  EXPECT_EQ(stateValue("INDEX"), 0);
  EXPECT_EQ(stateValue("COUNT"), 10);
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // 07777 keeps the permission bits and drops the file type. A path that cannot be examined gives
  // 0, which differs from the modes expected below.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(EventLogTest, FilesAreCreatedPrivateAndAnExistingLogKeepsItsMode) {
  // Under this mask a plain creation with 0666 would end up as 0644, so 0600 has to come from the
  // log itself.
  mode_t old = ::umask(022);
  QB_EVENTLOG* log = open();
  log->writeLog(2, "contact and time");
  EXPECT_EQ(modeOf(logPath(0)), 0600u);
  EXPECT_EQ(modeOf(state_), 0600u);
  for (int i = 1; i < 2000; ++i) log->writeLog(2, "x");  // rotates to a fresh LOG1.log
  log->writeLog(2, "y");
  EXPECT_EQ(modeOf(logPath(1)), 0600u);
  ::chmod(logPath(1).c_str(), 0640);
  log->writeLog(2, "z");
  EXPECT_EQ(modeOf(logPath(1)), 0640u);
  ::umask(old);
}

// The lines are written in the language of the loaded catalogue: formats and constant texts
// alike, and the entry names inside them; the sources' Japanese without one.
TEST_F(EventLogTest, LinesAreWrittenInTheLanguageOfTheCatalogue) {
  QB_EVENTLOG* log = open();
  Recorder recorder;
  log->addListener(&recorder);
  log->writeLogFormat(2, "TCP接続: %s ポート番号=%d", "localhost", 2401);
  ASSERT_EQ(platform::loadMessages(PONTRA_LOCALE_DIR, "en"), 1);
  log->writeLogFormat(2, "TCP接続: %s ポート番号=%d", "localhost", 2401);
  log->writeLog(2, "SkypeDriverへの通知に失敗しました。Skypeは未接続");
  log->writeLogFormat(2, "%s用 Skype STREAM は %s と　ID=%d で接続", getEntryName(1), "bob", 7);
  // Data that happens to read like one of the texts is not a text of ours.
  log->writeLogFormat(2, "%s", "設定１");
  platform::unloadMessages();
  ASSERT_EQ(recorder.lines.size(), 5u);
  EXPECT_EQ(recorder.lines[0].substr(23), "TCP接続: localhost ポート番号=2401");
  EXPECT_EQ(recorder.lines[1].substr(23), "TCP connected: localhost port=2401");
  EXPECT_EQ(recorder.lines[2].substr(23),
            "Could not notify the Skype driver. Skype is not attached");
  EXPECT_EQ(recorder.lines[3].substr(23), "Skype STREAM of Setting 1 with bob ID=7 connected");
  EXPECT_EQ(recorder.lines[4].substr(23), "設定１");
  EXPECT_EQ(fileLines(logPath(0)), recorder.lines);
}

}  // namespace
