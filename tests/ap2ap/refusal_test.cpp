#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ap2ap/qb_skypeapplication.h"
#include "ap2ap/qb_streamrefusals.h"
#include "ap2ap/stream_fixture.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"

using namespace tunneltest;

namespace {

constexpr const char* kApp = "PontraForZev2000";
constexpr int kFold = QB_STREAMREFUSALS::kFoldTicks;
constexpr int kRemember = QB_STREAMREFUSALS::kRememberTicks;

class RefusalTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    QB_SKYPEMODEL::getInstance()->notifyUsers("bob,carol");  // bob is selected
    app.setApplicationName(kApp, 0);
    // Drops whatever the set-up itself sent or logged, so the tests count from zero.
    recorder.commands.clear();
    eventLog.lines.clear();
  }
  void TearDown() override {
    // The probe is set outside the application object, so without this it would hold back the
    // lists of later tests.
    ap2ap::setBacklogProbe(nullptr);
    QB_SKYPEMODEL::releaseInstance();
    QB_SKYPECOM::releaseInstance();
    TunnelTest::TearDown();
  }
  void list(const std::string& entries) { app.application(("STREAMS " + entries).c_str()); }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) app.timerTick();
  }
  // Compares whole commands, so "mallory:1" does not count "mallory:10", unlike recorder.count,
  // which matches prefixes.
  int disconnects(const std::string& reference) const {
    int n = 0;
    for (const auto& c : recorder.commands)
      n += c == std::string("ALTER APPLICATION ") + kApp + " DISCONNECT " + reference;
    return n;
  }
  // The texts of the event-log lines that tell of a refusal, in order.
  std::vector<std::string> refusalLines() const {
    std::vector<std::string> out;
    for (const auto& l : eventLog.lines) {
      if (l.find("(拒否）") == std::string::npos) continue;
      // Skips the time stamp and the four characters of ":EV:", which leaves text that can be
      // compared exactly.
      out.push_back(l.substr(l.find(":EV:") + 4));
    }
    return out;
  }
  static std::string refused(const char* user, int id) {
    char text[256];
    std::snprintf(text, sizeof text, "%s用 Skype STREAM は %s と　ID=%d を切断(拒否）",
                  getEntryName(0), user, id);
    return text;
  }
  // The line names the newest refused ID and counts the refusals that got no line of their own:
  // IDs 1 to 100 give ID=100 with 99 others.
  static std::string folded(const char* user, int id, int count) {
    return refused(user, id) + " 他" + std::to_string(count) + "件";
  }

  QB_SKYPEAPPLICATION app;
};

TEST_F(RefusalTest, RepeatRefusalsOfOneContactFoldIntoOneLineWithACount) {
  for (int id = 1; id <= 100; ++id) list("mallory:" + std::to_string(id));
  EXPECT_EQ(recorder.count(std::string("ALTER APPLICATION ") + kApp + " DISCONNECT mallory:"), 100);
  EXPECT_EQ(refusalLines(), std::vector<std::string>{refused("mallory", 1)});

  // Stops one tick short of the window's end to show that the summary is not written early.
  ticks(kFold - 1);
  EXPECT_EQ(refusalLines().size(), 1u);
  ticks(1);
  EXPECT_EQ(refusalLines(),
            (std::vector<std::string>{refused("mallory", 1), folded("mallory", 100, 99)}));

  // A quiet window ends the fold; the next refusal is written as the first one was.
  ticks(3 * kFold);
  EXPECT_EQ(refusalLines().size(), 2u);
  list("mallory:101");
  EXPECT_EQ(refusalLines().back(), refused("mallory", 101));
}

TEST_F(RefusalTest, SustainedFloodWritesOneLinePerWindowAndCountsEveryRefusal) {
  int id = 0;
  for (int window = 0; window < 5; ++window) {
    // One refusal every 10 ticks, so refusals keep arriving in each window and the fold never goes
    // quiet.
    for (int step = 0; step < kFold; step += 10) {
      list("mallory:" + std::to_string(++id));
      ticks(10);
    }
  }
  std::vector<std::string> lines = refusalLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], refused("mallory", 1));
  int counted = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t at = lines[i].rfind(" 他");
    ASSERT_NE(at, std::string::npos) << lines[i];
    // stoi stops at the first character after the number.
    counted += std::stoi(lines[i].substr(at + std::string(" 他").size()));
  }
  // The first refusal has its own line and is in no count, hence the 1.
  EXPECT_EQ(counted + 1, id);
  EXPECT_EQ(lines.back(), folded("mallory", id, kFold / 10));
}

// A report can still name a stream whose DISCONNECT is under way. The remembered reference
// prevents a second command and a second count, until the memory runs out.
TEST_F(RefusalTest, StreamStillListedAfterItsRefusalIsNotRefusedAgainForAWhile) {
  list("mallory:1");
  list("mallory:1 mallory:2");
  list("mallory:1 mallory:2");
  EXPECT_EQ(disconnects("mallory:1"), 1);
  EXPECT_EQ(disconnects("mallory:2"), 1);
  EXPECT_EQ(refusalLines().size(), 1u);

  // The messenger still lists it long after: ask again.
  ticks(kRemember);
  list("mallory:1");
  EXPECT_EQ(disconnects("mallory:1"), 2);
}

TEST_F(RefusalTest, EmptyListForgetsTheRefusedReferences) {
  list("mallory:1");
  app.application("STREAMS");
  list("mallory:1");
  EXPECT_EQ(disconnects("mallory:1"), 2);
}

// A sink result of 0 means the command was not taken, so the reference must not be remembered. The
// recorder stores the failed attempt too: one failed and one taken make 2, and the third list adds
// none.
TEST_F(RefusalTest, RefusalWhoseDisconnectWasNotTakenIsTriedAtTheNextList) {
  recorder.result = 0;
  list("mallory:1");
  recorder.result = 1;
  list("mallory:1");
  list("mallory:1");
  EXPECT_EQ(disconnects("mallory:1"), 2);
}

// The newest reference must still be refused once the memory is full, and all of them must expire
// with time.
TEST_F(RefusalTest, MemoryOfRefusalsIsBounded) {
  for (int id = 1; id <= 20000; ++id) list("mallory:" + std::to_string(id));
  EXPECT_EQ(disconnects("mallory:20000"), 1);
  EXPECT_LE(app.getRefusals().rememberedCount(), QB_STREAMREFUSALS::kMaxRemembered);
  EXPECT_GT(app.getRefusals().rememberedCount(), 0u);
  ticks(kRemember + 1);
  EXPECT_EQ(app.getRefusals().rememberedCount(), 0u);
}

TEST_F(RefusalTest, ManyContactsWriteABoundedNumberOfLinesPerWindow) {
  // 30 contacts more than the table holds; these share one summary line.
  const int contacts = static_cast<int>(QB_STREAMREFUSALS::kMaxContacts) + 30;
  // Rounds are the outer loop, so the table fills up before any contact repeats.
  for (int round = 0; round < 3; ++round)
    for (int c = 0; c < contacts; ++c)
      list("m" + std::to_string(c) + ":" + std::to_string(round + 1));
  std::vector<std::string> lines = refusalLines();
  EXPECT_EQ(lines.size(), QB_STREAMREFUSALS::kMaxContacts);
  ticks(kFold);
  lines = refusalLines();
  // One folded line per contact in the table, one for all the others.
  ASSERT_EQ(lines.size(), 2 * QB_STREAMREFUSALS::kMaxContacts + 1);
  char others[256];
  // Three rounds of the 30 contacts outside the table make 90.
  std::snprintf(others, sizeof others, "%s用 Skype STREAM は ほかの相手 %d 件を切断(拒否）",
                getEntryName(0),
                3 * (contacts - static_cast<int>(QB_STREAMREFUSALS::kMaxContacts)));
  EXPECT_EQ(lines.back(), others);
}

TEST_F(RefusalTest, FloodLeavesTheAcceptedStreamAlone) {
  list("bob:1");
  ASSERT_EQ(app.slotCount(), 1);
  for (int id = 1; id <= 200; ++id) list("bob:1 mallory:" + std::to_string(id));
  ASSERT_NE(app.findStream("bob", 1), nullptr);
  EXPECT_EQ(app.slotCount(), 1);
  EXPECT_EQ(disconnects("bob:1"), 0);
  EXPECT_EQ(disconnects("mallory:200"), 1);
}

TEST_F(RefusalTest, BurstOfListsIsReconciledOnceWithTheNewestAtTheNextTick) {
  // A nonzero backlog makes the application keep a STREAMS report instead of acting on it; a newer
  // report replaces the kept one.
  ap2ap::setBacklogProbe([] { return 1; });
  list("mallory:1");
  list("mallory:1 mallory:2");
  list("mallory:2 mallory:3");
  EXPECT_TRUE(recorder.commands.empty());
  ticks(1);
  EXPECT_EQ(disconnects("mallory:1"), 0);  // gone from the newest list: nothing to refuse
  EXPECT_EQ(disconnects("mallory:2"), 1);
  EXPECT_EQ(disconnects("mallory:3"), 1);
  // A second tick must find nothing held, so the count of commands stays at two.
  ticks(1);
  EXPECT_EQ(recorder.count(std::string("ALTER APPLICATION ") + kApp + " DISCONNECT"), 2);
}

TEST_F(RefusalTest, HeldListIsReconciledBeforeAnythingThatReadsTheTable) {
  ap2ap::setBacklogProbe([] { return 1; });
  list("bob:1");
  EXPECT_EQ(app.slotCount(), 0);
  // RECEIVED needs bob's stream, so the held list is applied first; otherwise there would be no
  // stream to send READ for.
  app.application("RECEIVED bob:1=40");
  ASSERT_EQ(app.slotCount(), 1);
  EXPECT_EQ(recorder.count(std::string("ALTER APPLICATION ") + kApp + " READ bob:1"), 1);

  list("carol:2");  // bob's stream is gone from this one
  // The held list without bob is applied before the reply is handled, so the reply finds his
  // stream already gone.
  app.replyAlterApplication("READ bob:1 00");
  EXPECT_EQ(app.findStream("bob", 1), nullptr);
  EXPECT_EQ(disconnects("carol:2"), 1);
}

// A stranger that writes into every stream it opens must not make the gateway read them: each
// READ would be a command waiting for the messenger, ahead of the accepted contact's.
TEST_F(RefusalTest, TheDataOfARefusedStreamIsNeverRead) {
  list("bob:1 mallory:7");
  ASSERT_NE(app.findStream("bob", 1), nullptr);
  ASSERT_EQ(disconnects("mallory:7"), 1);
  recorder.commands.clear();
  const std::string read = std::string("ALTER APPLICATION ") + kApp + " READ ";
  app.application("RECEIVED mallory:7=128");
  EXPECT_EQ(recorder.count(read), 0);
  app.application("RECEIVED mallory:7=128 bob:1=40");
  EXPECT_EQ(recorder.commands, std::vector<std::string>{read + "bob:1"});
  ticks(kFold);
  EXPECT_EQ(recorder.count(read + "mallory:"), 0);
}

TEST_F(RefusalTest, DetachWritesTheFoldedCountAndForgetsTheRefusals) {
  for (int id = 1; id <= 5; ++id) list("mallory:" + std::to_string(id));
  // Resetting does not wait for the window to end: the pending count is written now, or the four
  // folded refusals would be lost from the log.
  app.resetStreams();
  EXPECT_EQ(refusalLines(),
            (std::vector<std::string>{refused("mallory", 1), folded("mallory", 5, 4)}));
  // After the messenger comes back its numbers may start again.
  list("mallory:1");
  EXPECT_EQ(disconnects("mallory:1"), 2);
  EXPECT_EQ(refusalLines().back(), refused("mallory", 1));
}

TEST_F(RefusalTest, RefusalsOfOneListArePostedTogetherAfterItsReconciliation) {
  std::vector<std::string> posts;
  std::vector<bool> acceptedBefore;
  ap2ap::setPostSink([&](const char* text) {
    posts.emplace_back(text);
    acceptedBefore.push_back(app.findStream("bob", 4) != nullptr);
    return 1;
  });
  list("mallory:1 carol:2 mallory:3 bob:4");
  const std::string disconnect = std::string("ALTER APPLICATION ") + kApp + " DISCONNECT ";
  EXPECT_EQ(posts, (std::vector<std::string>{disconnect + "mallory:1", disconnect + "carol:2",
                                             disconnect + "mallory:3"}));
  // Sent after the whole list was taken, none of them waiting for an answer.
  EXPECT_EQ(acceptedBefore, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(recorder.count(disconnect), 0);
  ASSERT_NE(app.findStream("bob", 4), nullptr);

  // The messenger still lists them until it has handled the refusals: nothing more is sent.
  list("mallory:1 carol:2 mallory:3 bob:4");
  EXPECT_EQ(posts.size(), 3u);
}

TEST_F(RefusalTest, AStreamRefusedFromOutsideAReconciliationGoesAtTheNextTick) {
  list("bob:1");
  app.refuseStream("mallory", 7);
  app.refuseStream("mallory", 7);
  EXPECT_TRUE(recorder.posts.empty());
  ticks(1);
  EXPECT_EQ(recorder.posts, (std::vector<std::string>{std::string("ALTER APPLICATION ") + kApp +
                                                      " DISCONNECT mallory:7"}));
  list("bob:1 mallory:7");
  EXPECT_EQ(recorder.posts.size(), 1u);
  EXPECT_EQ(refusalLines(), std::vector<std::string>{refused("mallory", 7)});
  EXPECT_NE(app.findStream("bob", 1), nullptr);
}

}  // namespace
