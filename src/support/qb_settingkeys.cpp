#include "support/qb_settingkeys.h"

#include "platform/profile.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "support/qb_eventlog.h"

QB_SETTINGKEYS::QB_SETTINGKEYS(const char* owner) : owner_(owner != nullptr ? owner : "") {}

QB_SETTINGKEYS::Key QB_SETTINGKEYS::addInteger(const std::string& section, const std::string& name,
                                               int minimum, int maximum, int defaultValue,
                                               Saving saving) {
  Row row;
  row.section = section;
  row.name = name;
  row.minimum = minimum;
  row.maximum = maximum;
  row.defaultInteger = defaultValue;
  row.integer = defaultValue;
  row.saving = saving;
  rows_.push_back(std::move(row));
  return rows_.size() - 1;
}

QB_SETTINGKEYS::Key QB_SETTINGKEYS::addText(const std::string& section, const std::string& name,
                                            std::size_t maxBytes, const std::string& defaultValue,
                                            Saving saving, TextCheck check) {
  Row row;
  row.section = section;
  row.name = name;
  row.isText = true;
  row.maxBytes = maxBytes;
  row.saving = saving;
  row.check = std::move(check);
  row.defaultText = cut(row, defaultValue.c_str());
  row.text = row.defaultText;
  rows_.push_back(std::move(row));
  return rows_.size() - 1;
}

int QB_SETTINGKEYS::integer(Key key) const {
  return rows_.at(key).integer;
}

const std::string& QB_SETTINGKEYS::text(Key key) const {
  return rows_.at(key).text;
}

int QB_SETTINGKEYS::setInteger(Key key, int value) {
  Row& row = rows_.at(key);
  if (value < row.minimum || value > row.maximum) {
    platform::trace("%s: [%s] %s=%d refused: not %d to %d; it stays %d\n", owner_.c_str(),
                    row.section.c_str(), row.name.c_str(), value, row.minimum, row.maximum,
                    row.integer);
    return 0;
  }
  row.integer = value;
  return 1;
}

int QB_SETTINGKEYS::setText(Key key, const char* value) {
  Row& row = rows_.at(key);
  std::string text = cut(row, value != nullptr ? value : "");
  if (row.check && !row.check(text)) {
    platform::trace("%s: [%s] %s=%s refused\n", owner_.c_str(), row.section.c_str(),
                    row.name.c_str(), text.c_str());
    return 0;
  }
  row.text = std::move(text);
  return 1;
}

std::string QB_SETTINGKEYS::cut(const Row& row, const char* value) const {
  return std::string(value, platform::utf8Fit(value, row.maxBytes));
}

void QB_SETTINGKEYS::readRow(Row& row, const char* value) {
  if (row.isText) {
    row.text = value != nullptr ? cut(row, value) : row.defaultText;
    if (row.check && !row.check(row.text)) {
      platform::trace("%s: [%s] %s=%s cannot be used; the default is used\n", owner_.c_str(),
                      row.section.c_str(), row.name.c_str(), row.text.c_str());
      row.text = row.defaultText;
    }
  } else {
    int number = value != nullptr ? platform::profileInt(value) : row.defaultInteger;
    if (number < row.minimum || number > row.maximum) {
      platform::trace("%s: [%s] %s=%s is not %d to %d; %d is used\n", owner_.c_str(),
                      row.section.c_str(), row.name.c_str(), value != nullptr ? value : "",
                      row.minimum, row.maximum, row.defaultInteger);
      number = row.defaultInteger;
    }
    row.integer = number;
  }
  row.loaded = true;
  row.loadedInteger = row.integer;
  row.loadedText = row.text;
}

void QB_SETTINGKEYS::load(const std::string& file) {
  platform::ProfileSnapshot snapshot = platform::readPrivateProfile(file.c_str());
  if (snapshot.state == platform::ProfileState::kUnreadable) {
    platform::trace("%s: cannot read %s: %s; the defaults are used\n", owner_.c_str(), file.c_str(),
                    snapshot.problem.c_str());
  } else if (snapshot.state == platform::ProfileState::kUnparseable) {
    platform::trace("%s: %s: %s; only the lines that parse are used\n", owner_.c_str(),
                    file.c_str(), snapshot.problem.c_str());
  }
  loadFrom(snapshot);
}

void QB_SETTINGKEYS::loadFrom(const platform::ProfileSnapshot& snapshot) {
  for (Row& row : rows_) readRow(row, snapshot.find(row.section, row.name));
}

bool QB_SETTINGKEYS::unchanged(const Row& row) const {
  if (!row.loaded) return false;
  return row.isText ? row.text == row.loadedText : row.integer == row.loadedInteger;
}

int QB_SETTINGKEYS::save(const std::string& file) {
  std::vector<platform::ProfileEntry> entries;
  for (const Row& row : rows_) {
    if (row.saving != kSaved) continue;
    std::string value = row.isText ? row.text : std::to_string(row.integer);
    entries.push_back({row.section, row.name, value, unchanged(row)});
  }
  platform::ProfileWriteResult result;
  int ok = platform::writePrivateProfileEntries(entries, file.c_str(), &result);
  if (!result.keptAside.empty()) {
    platform::trace("%s: %s did not parse; it is kept as %s\n", owner_.c_str(), file.c_str(),
                    result.keptAside.c_str());
    if (QB_EVENTLOG::exists())
      QB_EVENTLOG::getInstance()->writeLogFormat(QB_EVENTLOG::kEvent,
                                                 "%s did not parse; it is kept as %s", file.c_str(),
                                                 result.keptAside.c_str());
  }
  saveError_ = ok ? "" : result.error;
  if (!ok)
    platform::trace("%s: cannot save %s: %s\n", owner_.c_str(), file.c_str(), result.error.c_str());
  if (ok) {
    // What is in the file now is what a later save compares with.
    for (Row& row : rows_) {
      row.loaded = true;
      row.loadedInteger = row.integer;
      row.loadedText = row.text;
    }
  }
  return ok;
}
