// A gate the person opened is kept: when it shuts, it opens again by itself once its contact is
// connectable. The window shows that it waits and lets the person end the waiting. The real
// engine and models behind the real window, against a scripted messenger on the manual clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPushButton>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/bus_fixture.h"
#include "common/fake_messenger.h"
#include "ui/cclientdlg.h"
#include "ui/cmarloonedlg.h"
#include "ui_fixture.h"

namespace {

constexpr const char* kApp = "APPLICATION PontraForZev2000 ";

// A loopback port nothing listens on now, for the client's listener.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

class KeptGateTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ASSERT_EQ(platform::DesktopBus::instance().open(desktop_.dir()), 1);
    messenger_ = std::make_unique<testsupport::FakeMessenger>();
    messenger_->setScript([](const std::string& command) {
      if (command == "SEARCH FRIENDS") return std::vector<std::string>{"USERS bob,carol"};
      return std::vector<std::string>{};
    });
    int port = freePort();
    ASSERT_GT(port, 0);
    std::ofstream(folder_.path("PontraForCVS.ini"))
        << "[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\n[ENTRY0]\nCLIENTPORT=" << port << "\n";
    CMarloOneDlg::Options options;
    options.placementDir = folder_.path();
    window_ = std::make_unique<CMarloOneDlg>(options);
    window_->OnInitDialog();
    ASSERT_TRUE(testsupport::pumpUntil(
        scope_.loop, [&] { return window_->engine().getContacts().size() == 2; }));
    ASSERT_NE(window_->clientPanel(), nullptr);
  }
  void TearDown() override {
    window_.reset();
    messenger_.reset();
    // The bus's dispatch of what was posted on the way out runs on this loop, before it goes:
    // a dispatch left pending would hold back every local post of the next test's bus.
    scope_.loop.pump();
    platform::DesktopBus::instance().close();
    UiTest::TearDown();
  }

  CGateDlg& panel() { return *window_->panel(); }
  CPontraForTcpCom& engine() { return window_->engine(); }
  std::string caption() { return panel().controlText(CGateDlg::kOpenButton).toStdString(); }
  std::string descriptionOf(int id) {
    return panel().control(id)->accessibleDescription().toStdString();
  }
  void press(int id) { static_cast<QPushButton*>(panel().control(id))->click(); }
  std::string statusAfterTicks(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) panel().onTimer1();
    return panel().statusText().toStdString();
  }
  // Online and connectable, as the messenger reports it.
  void reachable(const std::string& who) {
    messenger_->notify("USER " + who + " ONLINESTATUS ONLINE");
    messenger_->notify(kApp + std::string("CONNECTABLE ") + who);
  }
  void streams(const std::string& list) {
    messenger_->notify(kApp + std::string("STREAMS ") + list);
  }
  int connects(const std::string& who) const {
    const std::string command = "ALTER APPLICATION PontraForZev2000 CONNECT " + who;
    const auto& all = messenger_->commands();
    return static_cast<int>(std::count(all.begin(), all.end(), command));
  }
  // The person opens the gate to bob with the button; then the far side ends the stream.
  void openThenShut() {
    reachable("bob");
    window_->notifyModelChange();
    ASSERT_EQ(caption(), "open");
    press(CGateDlg::kOpenButton);
    ASSERT_EQ(connects("bob"), 1);
    streams("bob:1");
    ASSERT_EQ(engine().hasAnyStream(), 1);
    ASSERT_EQ(caption(), "close");
    streams("");
    // The stream goes at the model's next tick.
    ASSERT_TRUE(testsupport::pumpUntil(scope_.loop, [&] {
      scope_.loop.advance(20);
      return engine().hasAnyStream() == 0;
    }));
    ASSERT_EQ(engine().gateKeeper().isReopening(), 1);
  }

  testsupport::ManualLoopScope scope_;
  testsupport::TempDesktop desktop_;
  std::unique_ptr<testsupport::FakeMessenger> messenger_;
  std::unique_ptr<CMarloOneDlg> window_;
};

TEST_F(KeptGateTest, AGateThatShutWhileKeptOffersToCloseAndSaysItWaits) {
  openThenShut();
  EXPECT_EQ(caption(), "close");
  // Closed all the same: the contact may be changed, the settings opened.
  EXPECT_TRUE(panel().control(CGateDlg::kSelectButton)->isEnabled());
  EXPECT_TRUE(panel().statusBar().propatyButton()->isEnabled());
  EXPECT_EQ(statusAfterTicks(CMsg::kMessageRefreshes + 1), "Gateは閉じています(開き直し待ち)");
  QWidget* button = panel().control(CGateDlg::kOpenButton);
  EXPECT_EQ(descriptionOf(CGateDlg::kOpenButton),
            "接続可能になりしだいGATEを開き直します。押すと閉じたままになります");
  EXPECT_EQ(button->toolTip(), button->accessibleDescription());
  panel().onTimer2();
  EXPECT_EQ(descriptionOf(CGateDlg::kTcpIndicator), "待ち受けていません(開き直し待ち)");

  // Opened again by itself: the gate is open as the person left it.
  scope_.loop.advance(500);
  ASSERT_EQ(connects("bob"), 2);
  streams("bob:2");
  EXPECT_EQ(caption(), "close");
  EXPECT_FALSE(panel().control(CGateDlg::kSelectButton)->isEnabled());
  EXPECT_EQ(statusAfterTicks(), "Gateは開いています");
  EXPECT_EQ(descriptionOf(CGateDlg::kOpenButton), "");
  EXPECT_EQ(descriptionOf(CGateDlg::kTcpIndicator), "待ち受けていません");
}

// What the person does while the gate waits, and whether it opens again once the contact is
// back: only leaving it alone keeps it.
struct WaitCase {
  const char* name;
  int button;  // pressed while the gate waits; 0: none
  bool triesAgain;
  const char* captionAfter;
  const char* statusAfter;
};

class KeptGateAction : public KeptGateTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(KeptGateAction, EndsTheWaitingOrNot) {
  const WaitCase& c = GetParam();
  openThenShut();
  if (c.button != 0) press(c.button);
  // The contact is back and connectable; time enough for every retry.
  reachable("bob");
  scope_.loop.advance(30000);
  panel().onTimer2();
  EXPECT_EQ(connects("bob") > 1, c.triesAgain) << connects("bob");
  EXPECT_EQ(caption(), c.captionAfter);
  EXPECT_EQ(statusAfterTicks(CMsg::kMessageRefreshes + 1), c.statusAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptGateAction,
    ::testing::Values(
        WaitCase{"LeftAloneItTriesAgain", 0, true, "close", "Gateは閉じています(開き直し待ち)"},
        WaitCase{"CloseEndsTheWaiting", CGateDlg::kOpenButton, false, "open", "Gateは閉じています"},
        WaitCase{"AnotherContactEndsTheWaiting", CGateDlg::kSelectButton, false, "open",
                 "Gateは閉じています"}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The close while it waits is the close of an open gate: the keeping ends, the line says so.
TEST_F(KeptGateTest, CloseWhileItWaitsNamesTheContact) {
  openThenShut();
  press(CGateDlg::kOpenButton);
  EXPECT_EQ(engine().gateKeeper().isKept(), 0);
  EXPECT_EQ(caption(), "open");
  EXPECT_EQ(statusAfterTicks(), "bobへのSKYPE STREAM切断操作を行いました");
  EXPECT_EQ(descriptionOf(CGateDlg::kOpenButton), "");
  // The next press opens again, and that gate is kept again.
  press(CGateDlg::kOpenButton);
  EXPECT_EQ(connects("bob"), 2);
  EXPECT_EQ(engine().gateKeeper().isKept(), 1);
}

}  // namespace
