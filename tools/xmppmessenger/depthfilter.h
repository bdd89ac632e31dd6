#pragma once
// XML text on its way to gloox's parser, which builds every element as a tree and deletes it by
// recursion: an element nested some hundred thousand levels deep (a few MB) overflows the stack
// before anything can look at it. Here each element nested deeper than a bound is cut out with
// all it holds, as the text passes, and a marker element of its own takes its place, telling
// how deep the cut part went. Counts only; holds at most one character between two pieces.

#include <cstddef>
#include <string>

namespace xmpp {

class DepthFilter {
 public:
  // The marker: <cut xmlns=kMarkerNs depth='N'/>, N the deepest level that was cut out (the
  // top-level element being level 1).
  static constexpr const char* kMarkerNs = "urn:x-pontra:depth-cut";

  // maxDepth: the deepest level passed on.
  explicit DepthFilter(std::size_t maxDepth) : max_(maxDepth) {}

  // The part of the next piece of the stream to be parsed.
  std::string pass(const std::string& data);
  // A new stream (a new connection).
  void reset();

 private:
  enum class State { kText, kLt, kOpen, kQuote, kClose, kOther };
  void step(char c, std::string& out);
  void tagStarted(char c, std::string& out);
  void other(char c);
  void openEnded(bool empty, std::string& out);
  void closed(std::string& out);
  void endCut(std::string& out);

  std::size_t max_;
  State state_ = State::kText;
  std::size_t depth_ = 0;  // open elements, the stream's own not counted
  std::string name_;       // of the tag being read
  bool named_ = false;     // its name has been read
  char quote_ = 0;
  bool slash_ = false;  // the last character of the open tag was '/'
  // Of <!...> or <?...>: how it began, the text that ends it, and its last characters.
  std::string otherStart_, otherEnd_, otherTail_;
  bool cutting_ = false;
  std::size_t cutAt_ = 0;  // depth_ when the cut began
  std::size_t cutDeepest_ = 0;
};

}  // namespace xmpp
