#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/messages.h"
#include "tunnel/qb_refusalfolds.h"

namespace {

class RefusalFoldsTest : public ::testing::Test {
 protected:
  void ticks(int n) {
    for (int i = 0; i < n; ++i)
      folds.tick([this](const std::string& line) { written.push_back(line); });
  }
  QB_REFUSALFOLDS folds;
  std::vector<std::string> written;
};

TEST_F(RefusalFoldsTest, FirstOfAWindowInFullTheRestAsOneLine) {
  EXPECT_EQ(folds.count("mallory", 1, "line 1"), 1);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(folds.count("mallory", 1, "line " + std::to_string(i)), 0);
  ticks(QB_REFUSALFOLDS::kFoldTicks - 1);
  EXPECT_TRUE(written.empty());
  ticks(1);
  EXPECT_EQ(written, std::vector<std::string>{"line 5 他4件"});
  // The window goes on while refusals come; one without any closes it.
  EXPECT_EQ(folds.count("mallory", 1, "line 6"), 0);
  ticks(QB_REFUSALFOLDS::kFoldTicks);
  EXPECT_EQ(written.back(), "line 6 他1件");
  ticks(QB_REFUSALFOLDS::kFoldTicks);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_EQ(folds.foldCount(), 0u);
  EXPECT_EQ(folds.count("mallory", 1, "line 7"), 1);
}

TEST_F(RefusalFoldsTest, ContactsAndKindsFoldApart) {
  EXPECT_EQ(folds.count("mallory", 1, "a"), 1);
  EXPECT_EQ(folds.count("mallory", 2, "b"), 1);
  EXPECT_EQ(folds.count("trudy", 1, "c"), 1);
  EXPECT_EQ(folds.count("mallory", 2, "b2"), 0);
  ticks(QB_REFUSALFOLDS::kFoldTicks);
  EXPECT_EQ(written, std::vector<std::string>{"b2 他1件"});
}

TEST_F(RefusalFoldsTest, BeyondTheBoundOneCountForAllOthers) {
  for (std::size_t i = 0; i < QB_REFUSALFOLDS::kMaxFolds; ++i)
    EXPECT_EQ(folds.count(("u" + std::to_string(i)).c_str(), 1, "x"), 1);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(folds.count(("v" + std::to_string(i)).c_str(), 1, "y"), 0);
  EXPECT_EQ(folds.foldCount(), QB_REFUSALFOLDS::kMaxFolds);
  ticks(QB_REFUSALFOLDS::kFoldTicks);
  EXPECT_EQ(written, std::vector<std::string>{"ほかの相手の要求を拒否 1000件"});
}

TEST_F(RefusalFoldsTest, FlushWritesWhatIsStillCounted) {
  folds.count("mallory", 1, "a");
  folds.count("mallory", 1, "a2");
  folds.count("trudy", 1, "c");
  folds.flush([this](const std::string& line) { written.push_back(line); });
  EXPECT_EQ(written, std::vector<std::string>{"a2 他1件"});
  EXPECT_EQ(folds.foldCount(), 0u);
}

// The counts are the log's own words: English with the English catalogue.
TEST_F(RefusalFoldsTest, CountsAreWrittenInTheLanguageOfTheCatalogue) {
  ASSERT_EQ(platform::loadMessages(PONTRA_LOCALE_DIR, "en"), 1);
  folds.count("mallory", 1, "a");
  folds.count("mallory", 1, "a2");
  for (std::size_t i = 0; i < QB_REFUSALFOLDS::kMaxFolds + 3; ++i)
    folds.count(("u" + std::to_string(i)).c_str(), 1, "x");
  ticks(QB_REFUSALFOLDS::kFoldTicks);
  platform::unloadMessages();
  EXPECT_EQ(written,
            (std::vector<std::string>{"a2, 1 more", "Requests of other contacts refused: 4"}));
}

}  // namespace
