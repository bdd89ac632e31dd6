#pragma once
// The lines of one direction of an FTP control connection, whatever packets they come in: a
// line split over packets is held until its end, each of several lines in one packet is given
// on its own, and a line longer than kMaxLine is given once, cut, and the rest of it skipped.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class QB_FTPLINEREADER {
 public:
  static constexpr std::size_t kMaxLine = 4096;  // bytes before the line's end

  // What ends a line: a line feed (a carriage return before it is part of the end), or, read
  // the way the most lenient program would, a carriage return or a line feed (the pair once).
  enum Ends { kLineFeed, kCarriageReturnOrLineFeed };

  struct Line {
    std::string_view text;  // without its end
    std::string_view end;   // as it came ("\r\n", "\n", "\r"); empty for a line too long
    bool tooLong = false;   // text is the line's first kMaxLine bytes; the rest is skipped
  };
  using Handler = std::function<void(const Line& line)>;

  explicit QB_FTPLINEREADER(Ends ends) : ends_(ends) {}

  // Calls handler for each line these bytes end; what they begin is held for the next call.
  void feed(const unsigned char* bytes, std::size_t length, const Handler& handler);
  void reset();
  std::size_t held() const { return line_.size() + (pendingCr_ ? 1 : 0); }

 private:
  void take(unsigned char c, const Handler& handler);
  void skip(unsigned char c);
  void give(std::string_view end, const Handler& handler);

  Ends ends_;
  std::string line_;
  bool pendingCr_ = false;  // a carriage return ended line_; the next byte says whether LF follows
  bool skipping_ = false;   // in the rest of a line too long, up to its end
  bool skippedCr_ = false;  // skipping ended at a carriage return: a line feed next belongs to it
};
