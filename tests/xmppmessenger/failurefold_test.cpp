// Sign-in attempts that keep failing leave a short log: the first few of one failure are told
// each, then one line per ten with the count; another failure, or a sign-in, starts over.

#include "failurefold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xmpp {
namespace {

std::vector<std::string> told(FailureFold& fold, const std::string& what, int attempts) {
  std::vector<std::string> lines;
  for (int i = 0; i < attempts; ++i) {
    std::string line = fold.line(what, 300);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(FailureFold, TheFirstFewAreToldThenOnePerTen) {
  FailureFold fold;
  EXPECT_EQ("certificate refused: x; trying again in 1 s", fold.line("certificate refused: x", 1));
  EXPECT_EQ("certificate refused: x; trying again in 2 s", fold.line("certificate refused: x", 2));
  EXPECT_EQ("certificate refused: x; trying again in 4 s", fold.line("certificate refused: x", 4));
  EXPECT_EQ("", fold.line("certificate refused: x", 8));
  std::vector<std::string> lines = told(fold, "certificate refused: x", 26);  // up to 30
  EXPECT_EQ((std::vector<std::string>{
                "certificate refused: x (10 times in a row); trying again in 300 s",
                "certificate refused: x (20 times in a row); trying again in 300 s",
                "certificate refused: x (30 times in a row); trying again in 300 s"}),
            lines);
  EXPECT_EQ(30, fold.inARow());
}

TEST(FailureFold, AnotherFailureOrASignInStartsOver) {
  FailureFold fold;
  told(fold, "sign-in failed: a", 5);
  EXPECT_EQ("sign-in failed: b; trying again in 1 s", fold.line("sign-in failed: b", 1));
  EXPECT_EQ(1, fold.inARow());
  told(fold, "sign-in failed: b", 5);
  fold.reset();
  EXPECT_EQ("sign-in failed: b; trying again in 1 s", fold.line("sign-in failed: b", 1));
}

}  // namespace
}  // namespace xmpp
