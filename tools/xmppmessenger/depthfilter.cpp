/*
 * Follows XML text one character at a time with a small state machine, just closely enough to know
 * where elements open and close. pass() feeds step(), which copies characters through unless a cut
 * is running; tagStarted() begins a cut, and openEnded() or closed() ends it once the depth is
 * back where it began. All state lives in the object, so a tag may be split between two pieces at
 * any point.
 */
#include "depthfilter.h"

#include <algorithm>

namespace xmpp {
namespace {

bool endsWith(const std::string& s, const char* tail) {
  std::string t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

void DepthFilter::reset() {
  state_ = State::kText;
  depth_ = 0;
  name_.clear();
  named_ = false;
  otherStart_.clear();
  otherEnd_.clear();
  otherTail_.clear();
  quote_ = 0;
  slash_ = false;
  cutting_ = false;
  cutAt_ = cutDeepest_ = 0;
}

std::string DepthFilter::pass(const std::string& data) {
  std::string out;
  // The extra byte is for a '<' held back from the previous piece.
  out.reserve(data.size() + 1);
  for (char c : data) step(c, out);
  return out;
}

void DepthFilter::step(char c, std::string& out) {
  switch (state_) {
    case State::kText:
      if (c == '<') {
        state_ = State::kLt;  // its '<' is held until it is known what it starts
        return;
      }
      break;
    case State::kLt:
      tagStarted(c, out);
      return;
    case State::kOpen:
      if (c == '>') {
        // What follows is the element's text, or what comes after a cut.
        if (!cutting_) out += c;
        // The '>' is written or dropped before this call, because openEnded() may end the cut: a
        // cut element's own '>' would otherwise land after the marker.
        openEnded(slash_, out);
        return;
      }
      if (!named_) {
        if (isSpace(c) || c == '/')
          named_ = true;
        else if (name_.size() < 64)
          name_ += c;
      } else if (c == '\'' || c == '"') {
        // Inside a quoted value '>' and '/' are plain text, so a='x/>' neither ends the tag nor
        // makes it empty.
        state_ = State::kQuote;
        quote_ = c;
      }
      slash_ = c == '/';
      break;
    case State::kQuote:
      if (c == quote_) state_ = State::kOpen;
      break;
    case State::kClose:
      if (c == '>') {
        if (!cutting_) out += c;
        closed(out);
        return;
      }
      break;
    case State::kOther:
      // A declaration, comment or CDATA section: nothing in it opens or closes an element.
      other(c);
      break;
  }
  if (!cutting_) out += c;
}

void DepthFilter::other(char c) {
  if (otherEnd_.empty()) {
    otherStart_ += c;
    auto starts = [&](const char* kind) { return std::string(kind).rfind(otherStart_, 0) == 0; };
    if (otherStart_ == "!--") {
      otherEnd_ = "-->";
    } else if (otherStart_ == "![CDATA[") {
      otherEnd_ = "]]>";
    } else if (!starts("!--") && !starts("![CDATA[")) {
      otherEnd_ = ">";
      otherTail_.clear();
    } else {
      return;
    }
    // The characters that open a comment or CDATA section stay out of the tail, so "<!-->" does
    // not end at once. For the plain ">" ending, the current character is tested right away.
    if (otherEnd_ != ">") return;
  }
  otherTail_ += c;
  if (otherTail_.size() > 3) otherTail_.erase(0, otherTail_.size() - 3);
  if (endsWith(otherTail_, otherEnd_.c_str())) state_ = State::kText;
}

void DepthFilter::tagStarted(char c, std::string& out) {
  if (c == '/') {
    state_ = State::kClose;
  } else if (c == '?' || c == '!') {
    state_ = State::kOther;
    otherStart_.clear();
    otherEnd_.clear();
    otherTail_.clear();
    other(c);
  } else {
    state_ = State::kOpen;
    name_.assign(1, c);
    named_ = false;
    slash_ = false;
    quote_ = 0;
    // With max_ 2, the cut for <a><b><c><d/></c></b></a> begins at <c>: cutAt_ is 2 and
    // cutDeepest_ 3. <d/> raises cutDeepest_ to 4, and </c> brings depth_ back to 2, which writes
    // the marker with depth='4'.
    if (!cutting_ && depth_ >= max_) {
      cutting_ = true;
      cutAt_ = depth_;
      cutDeepest_ = depth_ + 1;
    }
  }
  if (!cutting_) {
    out += '<';
    out += c;
  }
}

void DepthFilter::openEnded(bool empty, std::string& out) {
  state_ = State::kText;
  std::size_t colon = name_.find(':');
  std::string local = colon == std::string::npos ? name_ : name_.substr(colon + 1);
  // The stream's own element stays open for the whole stream; gloox takes it apart at once.
  if (!empty && depth_ == 0 && local == "stream") return;
  if (cutting_) cutDeepest_ = std::max(cutDeepest_, depth_ + 1);
  if (empty) {
    if (cutting_ && depth_ == cutAt_) endCut(out);
    return;
  }
  ++depth_;
}

void DepthFilter::closed(std::string& out) {
  state_ = State::kText;
  // The stream's own end tag comes at depth 0, as its start was not counted; without the test the
  // unsigned count would wrap.
  if (depth_ > 0) --depth_;
  if (cutting_ && depth_ == cutAt_) endCut(out);
}

void DepthFilter::endCut(std::string& out) {
  cutting_ = false;
  out += "<cut xmlns='";
  out += kMarkerNs;
  out += "' depth='" + std::to_string(cutDeepest_) + "'/>";
}

}  // namespace xmpp
