#pragma once
// The keys of a settings file, each with its section, its range and its default: read all at
// once, bad values replaced by the default with a trace line, and written back only where they
// changed. Used by the settings object on the window thread.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/profile.h"

class QB_SETTINGKEYS {
 public:
  using Key = std::size_t;  // what add* returns, in the order of the calls
  enum Saving { kSaved, kReadOnly };
  // A further rule for a text value: true when the text may be used.
  using TextCheck = std::function<bool(const std::string&)>;

  // owner begins every trace line ("CPropaty").
  explicit QB_SETTINGKEYS(const char* owner);

  // An integer from minimum to maximum, read by the profile's rule (leading digits). kSaved keys
  // are written by save, in the order they were added.
  Key addInteger(const std::string& section, const std::string& name, int minimum, int maximum,
                 int defaultValue, Saving saving);
  // A text of at most maxBytes bytes: a longer one is cut at a character boundary.
  Key addText(const std::string& section, const std::string& name, std::size_t maxBytes,
              const std::string& defaultValue, Saving saving, TextCheck check = {});

  int integer(Key key) const;
  const std::string& text(Key key) const;
  // 1 when stored; a value outside the key's range (or one its check refuses) is traced and the
  // key keeps its value (0).
  int setInteger(Key key, int value);
  int setText(Key key, const char* value);

  // Reads every key from file; a missing key or file gives the default, and so does a value out
  // of range (with a trace line). A file that cannot be read or parsed is traced.
  void load(const std::string& file);
  // The same from a file read already (whose problems its reader told), without a word of its
  // own but the bad values'.
  void loadFrom(const platform::ProfileSnapshot& snapshot);
  // Writes the kSaved keys into file, keeping what else it holds. A key that is unchanged since
  // load stays as the file has it (an out-of-range value is not replaced by its default unless
  // it was set). 1 when written; 0 with the reason in saveError() and a trace line, and the file
  // is as it was.
  int save(const std::string& file);
  const std::string& saveError() const { return saveError_; }

 private:
  struct Row {
    std::string section;
    std::string name;
    bool isText = false;
    int minimum = 0;
    int maximum = 0;
    int defaultInteger = 0;
    std::string defaultText;
    std::size_t maxBytes = 0;
    Saving saving = kSaved;
    TextCheck check;
    int integer = 0;
    std::string text;
    bool loaded = false;  // what load gave is in loadedInteger / loadedText
    int loadedInteger = 0;
    std::string loadedText;
  };

  void readRow(Row& row, const char* value);
  std::string cut(const Row& row, const char* value) const;
  bool unchanged(const Row& row) const;

  std::string owner_;
  std::vector<Row> rows_;
  std::string saveError_;
};
