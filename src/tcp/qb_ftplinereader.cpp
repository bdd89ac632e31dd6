#include "tcp/qb_ftplinereader.h"

void QB_FTPLINEREADER::feed(const unsigned char* bytes, std::size_t length,
                            const Handler& handler) {
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = bytes[i];
    if (skippedCr_) {
      skippedCr_ = false;
      if (c == '\n') continue;
    }
    if (skipping_) {
      skip(c);
      continue;
    }
    if (pendingCr_) {
      pendingCr_ = false;
      if (c == '\n') {
        give("\r\n", handler);
        continue;
      }
      give("\r", handler);
    }
    take(c, handler);
  }
}

void QB_FTPLINEREADER::reset() {
  line_.clear();
  pendingCr_ = false;
  skipping_ = false;
  skippedCr_ = false;
}

void QB_FTPLINEREADER::take(unsigned char c, const Handler& handler) {
  if (c == '\n') {
    if (ends_ == kLineFeed && !line_.empty() && line_.back() == '\r') {
      line_.pop_back();
      give("\r\n", handler);
    } else {
      give("\n", handler);
    }
    return;
  }
  if (c == '\r' && ends_ == kCarriageReturnOrLineFeed) {
    pendingCr_ = true;
    return;
  }
  // Read by line feeds, a carriage return may still turn out to be the first half of the end.
  const std::size_t room = kMaxLine + (ends_ == kLineFeed && c == '\r' ? 1 : 0);
  if (line_.size() >= room) {
    Line line;
    line.text = std::string_view(line_).substr(0, kMaxLine);
    line.tooLong = true;
    handler(line);
    line_.clear();
    skipping_ = true;
    skip(c);
    return;
  }
  line_.push_back(static_cast<char>(c));
}

void QB_FTPLINEREADER::skip(unsigned char c) {
  if (c == '\n') {
    skipping_ = false;
  } else if (c == '\r' && ends_ == kCarriageReturnOrLineFeed) {
    skipping_ = false;
    skippedCr_ = true;
  }
}

void QB_FTPLINEREADER::give(std::string_view end, const Handler& handler) {
  Line line;
  line.text = line_;
  line.end = end;
  handler(line);
  line_.clear();
}
