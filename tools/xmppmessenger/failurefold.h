#pragma once
// The log of sign-in attempts that keep failing: the same failure is told at each of the first
// few attempts in a row, then once per ten, so that a server away for a day or a man in the
// middle leaves a short log. Loop thread only.

#include <string>

namespace xmpp {

class FailureFold {
 public:
  static constexpr int kToldInARow = 3;
  static constexpr int kFold = 10;

  // The line for one more failed attempt (the next one follows in delaySeconds), or "" when
  // this one is folded into a later line.
  std::string line(const std::string& what, int delaySeconds);
  // Signed in: the next failure is told again.
  void reset();
  int inARow() const { return inARow_; }

 private:
  std::string last_;
  int inARow_ = 0;
};

}  // namespace xmpp
