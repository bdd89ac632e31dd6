// The real gateway core (link, user model, tunnel model, engine) attached to xmppmessenger:
// it must read bare JIDs in every list the messenger sends, carry packets on a stream named
// by a JID, and come fully back after a long loss of the XMPP connection.

#include <string>

#include "ap2ap/stream_fixture.h"
#include "engine/cpontracom.h"
#include "platform/desktopbus.h"
#include "platform/trace.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "tunnel/qb_a2amodel.h"
#include "wire/packet.h"
#include "xmpp_test_base.h"

namespace xmpptest {
namespace {

using messenger_test::BusClient;

class Reports final : public CPontraForTcpComListener {
 public:
  explicit Reports(CPontraForTcpCom& engine) : engine_(engine) {}
  void notifyEventLog(const char*) override {}
  void notifyAttachStatusChange() override { statuses.push_back(engine_.getAttachStatus()); }
  void notifyModelChange() override {}
  void notifyStreamChange() override {}
  void notifyTransferRate(int, double, double) override {}
  std::vector<int> statuses;

 private:
  CPontraForTcpCom& engine_;
};

class GatewayTest : public XmppTest {
 protected:
  Prosody::Options options() override {
    Prosody::Options o = XmppTest::options();
    o.hibernationSeconds = 2;
    return o;
  }
  void SetUp() override {
    XmppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(proxy_.start(server_.port()));
    // In band: a SOCKS5 stream would outlive the loss on its own connection.
    startPair("PINGSECONDS = 1\nRESUMESECONDS = 2\nBYTESTREAMS = ibb\n", "", proxy_.port());
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_EQ(1, platform::DesktopBus::instance().open(alice_.desktop(), &error)) << error;
    QB_EVENTLOG::getInstance(logs_.path.c_str(), (logs_.path + "/state.ini").c_str());
    settings_ = std::make_unique<tunneltest::FakeSettings>();
    engine_ = std::make_unique<CPontraCom>();
    reports_ = std::make_unique<Reports>(*engine_);
    engine_->addListener(reports_.get());
  }
  void TearDown() override {
    engine_.reset();
    settings_.reset();
    platform::DesktopBus::instance().close();
    proxy_.restore();
    XmppTest::TearDown();
  }
  // Real time passes and the gateway's clock with it, a 20 ms tick at a time (the gateway
  // does some of its work on its ticks).
  bool pump(const std::function<bool()>& done, int ms = 15000) {
    return testsupport::pumpUntil(
        scope_.loop,
        [&] {
          scope_.loop.advance(20);
          return done();
        },
        ms);
  }
  // The application asks for CONNECTABLE every 301 ticks of 20 ms; the clock is the test's.
  bool becomesConnectable() {
    for (int i = 0; i < 20; ++i) {
      scope_.loop.advance(6100);
      if (pump([&] { return engine_->isSelectedUserConnectable() == 1; }, 500)) return true;
    }
    return false;
  }
  QB_SKYPESTREAM* stream() {
    QB_SKYPEAPPLICATION& a = QB_A2AMODEL::getInstance()->application(0);
    return a.slotCount() > 0 ? a.streamAt(0) : nullptr;
  }

  TcpProxy proxy_;
  tunneltest::TempFolder logs_;
  std::unique_ptr<tunneltest::FakeSettings> settings_;
  std::unique_ptr<CPontraCom> engine_;
  std::unique_ptr<Reports> reports_;
};

TEST_F(GatewayTest, ReadsJidsInEveryListCarriesPacketsAndComesBackAfterALongLoss) {
  BusClient b(bob_.desktop(), scope_.loop);
  ASSERT_TRUE(b.attach());
  ASSERT_EQ(1, b.send(std::string("CREATE APPLICATION ") + kApp));
  ASSERT_TRUE(b.waitText(std::string("CREATE APPLICATION ") + kApp));
  platform::TraceCapture trace;
  engine_->start(0);

  // USERS and ONLINESTATUS: the contact is the whole bare JID.
  ASSERT_TRUE(pump([&] {
    auto c = engine_->getContacts();
    return c.size() == 1 && c[0].onlineStatus == 2;
  })) << alice_.log();
  EXPECT_STREQ("bob@b.example", engine_->getContacts()[0].name);
  ASSERT_TRUE(pump([] { return QB_SKYPEMODEL::getInstance()->getCurrentUser()[0] != '\0'; }));
  EXPECT_STREQ("alice@a.example", QB_SKYPEMODEL::getInstance()->getCurrentUser());

  // CONNECTABLE names bob; CONNECT makes a stream the gateway reads as bob@b.example:1.
  ASSERT_TRUE(becomesConnectable()) << alice_.log();
  engine_->connectSelectedUser();
  ASSERT_TRUE(pump([&] { return stream() != nullptr; })) << alice_.log();
  EXPECT_STREQ("bob@b.example", stream()->getUser());
  EXPECT_EQ(1, stream()->getId());
  ASSERT_TRUE(b.waitText(app(" STREAMS alice@a.example:1")));

  // A packet from bob: RECEIVED and READ with a JID reference reach the stream.
  std::vector<unsigned char> packet(tunnel::kHeaderLength);
  tunnel::buildNull(packet.data());
  b.send(alter(" WRITE alice@a.example:1 " + tunneltest::hexOf(packet)));
  EXPECT_TRUE(pump([&] { return trace.count("READ REPLY OK\n") == 1; })) << alice_.log();
  EXPECT_EQ(0, trace.countContaining("SKIP NOT"));
  EXPECT_EQ(0, trace.countContaining("SEQ NO Error"));
  // And one from the gateway: its keep-alive after 601 idle ticks reaches bob.
  b.texts.clear();
  scope_.loop.advance(12100);
  EXPECT_TRUE(b.waitText(app(" RECEIVED alice@a.example:1=80"))) << alice_.log();
  // Read as a gateway would: a stream whose far side ends stays listed while it holds data.
  b.send(alter(" READ alice@a.example:1"));
  EXPECT_TRUE(b.waitText(app(" RECEIVED")));

  // A long loss: the streams end, the gateway hears "not available", then "available again"
  // and the attach, and starts over: contacts, the application, CONNECTABLE, a new stream.
  reports_->statuses.clear();
  proxy_.cut();
  ASSERT_TRUE(alice_.waitLog("streams ended: not resumed within 2 s")) << alice_.log();
  EXPECT_TRUE(pump([&] { return stream() == nullptr && engine_->hasAnyStream() == 0; }));
  EXPECT_TRUE(pump([&] { return engine_->getAttachStatus() == QB_SKYPECOM::kNotAvailable; }));
  proxy_.restore();
  ASSERT_TRUE(waitUntil([&] { return alice_.countLog("signed in as") == 2; }, 40000))
      << alice_.log();
  EXPECT_TRUE(pump([&] { return engine_->getAttachStatus() == QB_SKYPECOM::kAttached; }));
  EXPECT_EQ((std::vector<int>{QB_SKYPECOM::kNotAvailable, QB_SKYPECOM::kApiAvailable,
                              QB_SKYPECOM::kAttached}),
            reports_->statuses);
  EXPECT_TRUE(
      pump([&] { return alice_.countLog("<- CREATE APPLICATION " + std::string(kApp)) == 2; }));
  EXPECT_EQ(2, alice_.countLog("<- SEARCH FRIENDS"));
  ASSERT_TRUE(pump([&] {
    auto c = engine_->getContacts();
    return c.size() == 1 && c[0].onlineStatus == 2;
  }));
  ASSERT_TRUE(becomesConnectable()) << alice_.log();
  engine_->connectSelectedUser();
  ASSERT_TRUE(pump([&] { return stream() != nullptr; })) << alice_.log();
  EXPECT_EQ(2, stream()->getId());
  EXPECT_TRUE(b.waitText(app(" STREAMS alice@a.example:2")));
}

}  // namespace
}  // namespace xmpptest
