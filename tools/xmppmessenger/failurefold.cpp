/*
 * Counts equal failure texts in a row; a different text starts again at 1.
 */
#include "failurefold.h"

namespace xmpp {

std::string FailureFold::line(const std::string& what, int delaySeconds) {
  if (what == last_) {
    ++inARow_;
  } else {
    last_ = what;
    inARow_ = 1;
  }
  std::string again = "; trying again in " + std::to_string(delaySeconds) + " s";
  if (inARow_ <= kToldInARow) return what + again;
  // Attempts 4 to 9 return "", the 10th a line with the count.
  if (inARow_ % kFold == 0)
    return what + " (" + std::to_string(inARow_) + " times in a row)" + again;
  return "";
}

void FailureFold::reset() {
  last_.clear();
  inARow_ = 0;
}

}  // namespace xmpp
