#include "ui/cmsg.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct StateCase {
  const char* name;
  int attachStatus;
  int gateOpen;
  int reopening;
  double sent;
  double received;
  const char* expected;
};

// Listed by name, not as a dump of its bytes.
void PrintTo(const StateCase& c, std::ostream* os) {
  *os << c.name;
}

class CMsgStateText : public ::testing::TestWithParam<StateCase> {};

TEST_P(CMsgStateText, RefreshShowsTheStateOfLinkAndGate) {
  const StateCase& c = GetParam();
  CMsg msg;
  msg.attachStatus = c.attachStatus;
  msg.gateOpen = c.gateOpen;
  msg.gateReopening = c.reopening;
  msg.sendRate = c.sent;
  msg.receiveRate = c.received;
  msg.refresh();
  EXPECT_EQ(msg.getText(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CMsgStateText,
    ::testing::Values(
        StateCase{"NotAttached", 0, 0, 0, 0, 0, "通信ドライバと未接続"},
        StateCase{"Authorising", 2, 0, 0, 0, 0, "通信ドライバと認証中"},
        StateCase{"Disconnecting", 3, 1, 0, 500, 300, "通信ドライバと切断中"},
        StateCase{"GateClosed", 1, 0, 0, 500, 300, "Gateは閉じています"},
        StateCase{"GateOpenIdle", 1, 1, 0, 0, 0, "Gateは開いています"},
        StateCase{"GateOpenWithRates", 1, 1, 0, 500, 300, "Gateは開いています S:0.5,R:0.3 [KB/S]"},
        // Positive but rounding to 0.0 still shows the figures.
        StateCase{"GateOpenRatesRoundingToZero", 1, 1, 0, 1, 0,
                  "Gateは開いています S:0.0,R:0.0 [KB/S]"},
        StateCase{"GateOpenReceiveOnly", 1, 1, 0, 0, 12345,
                  "Gateは開いています S:0.0,R:12.3 [KB/S]"},
        // A kept gate that shut says it waits; the link's state comes first.
        StateCase{"GateClosedWaitingToReopen", 1, 0, 1, 0, 0, "Gateは閉じています(開き直し待ち)"},
        StateCase{"NotAttachedWhileItWaits", 0, 0, 1, 0, 0, "通信ドライバと未接続"},
        StateCase{"OpenAgain", 1, 1, 1, 0, 0, "Gateは開いています"}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST(CMsg, StartsEmpty) {
  CMsg msg;
  EXPECT_EQ(msg.getText(), "");
}

TEST(CMsg, UnknownStatusesKeepTheLastText) {
  CMsg msg;
  msg.attachStatus = 1;
  msg.refresh();
  ASSERT_EQ(msg.getText(), "Gateは閉じています");
  for (int status : {4, 0x8001, 7}) {
    msg.attachStatus = status;
    // With the gate open, a status wrongly handled like 1 would change the text.
    msg.gateOpen = 1;
    msg.refresh();
    EXPECT_EQ(msg.getText(), "Gateは閉じています") << status;
  }
}

TEST(CMsg, MessageShowsAtOnceAndLastsSixRefreshes) {
  CMsg msg;
  msg.attachStatus = 1;
  msg.setMessage("接続操作を行いました");
  EXPECT_EQ(msg.getText(), "接続操作を行いました");
  for (int i = 0; i < 6; ++i) {
    msg.refresh();
    EXPECT_EQ(msg.getText(), "接続操作を行いました") << "refresh " << i;
  }
  // The seventh refresh is the first to derive the text from the status again.
  msg.refresh();
  EXPECT_EQ(msg.getText(), "Gateは閉じています");
}

TEST(CMsg, SecondMessageRestartsTheSixRefreshes) {
  CMsg msg;
  msg.attachStatus = 0;
  msg.setMessage("first");
  msg.refresh();
  msg.refresh();
  msg.refresh();
  // Three refreshes are already used up; without a restart this message would vanish after three
  // more.
  msg.setMessage("second");
  for (int i = 0; i < 6; ++i) {
    msg.refresh();
    EXPECT_EQ(msg.getText(), "second") << "refresh " << i;
  }
  msg.refresh();
  EXPECT_EQ(msg.getText(), "通信ドライバと未接続");
}

TEST(CMsg, MessageEndsIntoUnchangedTextForStatus4) {
  CMsg msg;
  msg.attachStatus = 4;
  msg.setMessage("note");
  for (int i = 0; i < 7; ++i) msg.refresh();
  // Status 4 leaves whatever was shown last: the message itself.
  EXPECT_EQ(msg.getText(), "note");
}

TEST(CMsg, HugeRatesAreCutNotOverflowed) {
  CMsg msg;
  msg.attachStatus = 1;
  msg.gateOpen = 1;
  // Written out, even a thousandth of this has 298 digits, so the text must be cut to stay below
  // 160 bytes.
  msg.sendRate = 1e300;
  msg.receiveRate = 1e300;
  msg.refresh();
  std::string text = msg.getText();
  EXPECT_EQ(text.rfind("Gateは開いています S:", 0), 0u);
  EXPECT_LT(text.size(), 160u);
}

}  // namespace
