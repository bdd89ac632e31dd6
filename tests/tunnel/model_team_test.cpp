// Several connections of one contact at once: in client mode a local program that finds every
// stream busy gets a further stream of the same application, or waits for a stream when the far
// side takes only one. And the server's own answer to a connect request to another host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "model_fixture.h"
#include "tcp/qb_tcpmanagerforftp.h"
#include "tcp/tcp_fixture.h"

using namespace tunneltest;

namespace {

constexpr const char* kFurther = "ALTER APPLICATION PontraForZev2000 CONNECT bob";
constexpr const char* kOneOnly = "CVS用 Skype STREAM は bob が1本のみ受付: 次の接続は順番待ち";

std::vector<unsigned char> replyPacket(int port, int result) {
  std::vector<unsigned char> packet = controlPacket(tunnel::kMainControl, tunnel::kConnectReply,
                                                    static_cast<std::uint16_t>(port), 0);
  tunnel::writeU16(packet.data(), tunnel::offset::result, static_cast<std::uint16_t>(result));
  return packet;
}

class TeamModelTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    settings.appMode = 1;
    settings.maxConnections = 4;
    settings.clientPort = closedPort();
  }
  void TearDown() override {
    for (int fd : sockets)
      if (fd >= 0) ::close(fd);
    model->resetAll();
    ModelTest::TearDown();
  }
  // The packets written to user:id so far.
  std::vector<tunnel::PacketHeader> written(const std::string& reference) const {
    std::vector<tunnel::PacketHeader> out;
    const std::string prefix = "ALTER APPLICATION PontraForZev2000 WRITE " + reference + " ";
    for (const auto& c : recorder.commands) {
      if (c.rfind(prefix, 0) != 0) continue;
      std::vector<unsigned char> bytes = packetOfWrite(c);
      out.push_back(tunnel::readHeader(bytes.data(), bytes.size()));
    }
    return out;
  }
  int connectRequests(const std::string& reference) const {
    int n = 0;
    for (const tunnel::PacketHeader& h : written(reference))
      n += h.kind == tunnel::kMainControl && h.code == tunnel::kConnectRequest;
    return n;
  }
  bool runUntil(const std::function<bool()>& done, int ms = 5000) {
    return tcptest::waitFor(
        [&] {
          runFor(20);
          return done();
        },
        ms);
  }
  int localProgram() {
    int fd = tcptest::connectTo(settings.clientPort);
    sockets.push_back(fd);
    return fd;
  }
  // Stream bob:1 carries a local connection; a second local program waits; the model has asked
  // the messenger for a further stream and it has come.
  QB_SKYPESTREAM* busyFirstStreamAndAFurtherOne(int* first, int* second) {
    QB_SKYPESTREAM* stream = openStream(/*real=*/true);
    if (stream == nullptr) return nullptr;
    *first = localProgram();
    if (!runUntil([&] { return connectRequests("bob:1") == 1; })) return nullptr;
    hold(replyPacket(settings.clientPort, tunnel::kResultOk));
    runFor(40);
    *second = localProgram();
    if (!runUntil([&] { return recorder.count(kFurther) == 1; })) return nullptr;
    model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS bob:1 bob:2");
    return model->application(0).findStream("bob", 2);
  }

  std::vector<int> sockets;
};

TEST_F(TeamModelTest, ABusyStreamGetsAFurtherOneThatTakesTheNextConnection) {
  int first = -1;
  int second = -1;
  QB_SKYPESTREAM* further = busyFirstStreamAndAFurtherOne(&first, &second);
  ASSERT_NE(further, nullptr);
  // Until the far side is heard from, the further stream takes no local program.
  EXPECT_EQ(further->isAwaitingPeer(), 1);
  EXPECT_EQ(further->getTcpManager()->getMainSocket(), nullptr);
  runFor(200);
  EXPECT_EQ(connectRequests("bob:2"), 0);
  EXPECT_EQ(recorder.count(kFurther), 1);  // one at a time

  // The far side greets it: the waiting program's connection goes through it.
  std::vector<unsigned char> greeting = controlPacket(tunnel::kNull, 0, 0, 0);
  model->notifyA2Adata(
      ("ALTER APPLICATION PontraForZev2000 READ bob:2 " + hexOf(greeting)).c_str());
  EXPECT_EQ(further->isAwaitingPeer(), 0);
  EXPECT_TRUE(runUntil([&] { return connectRequests("bob:2") == 1; }));
  EXPECT_EQ(connectRequests("bob:1"), 1);
  EXPECT_EQ(model->application(0).connectionCount("bob"), 2);
}

// A far side of an older kind takes the further stream without a greeting: after its wait the
// stream takes the waiting program all the same.
TEST_F(TeamModelTest, AFurtherStreamNeverGreetedTakesTheProgramAfterItsWait) {
  int first = -1;
  int second = -1;
  QB_SKYPESTREAM* further = busyFirstStreamAndAFurtherOne(&first, &second);
  ASSERT_NE(further, nullptr);
  runFor((QB_SKYPESTREAM::kAwaitPeerTicks - 10) * QB_A2AMODEL::kTickMs);
  EXPECT_EQ(further->isAwaitingPeer(), 1);
  EXPECT_EQ(connectRequests("bob:2"), 0);
  runFor(20 * QB_A2AMODEL::kTickMs);
  EXPECT_EQ(further->isAwaitingPeer(), 0);
  EXPECT_TRUE(runUntil([&] { return connectRequests("bob:2") == 1; }));
  EXPECT_EQ(model->application(0).isOneStreamOnly("bob"), 0);
}

TEST_F(TeamModelTest, NoMoreStreamsThanMaxConnections) {
  settings.maxConnections = 1;
  ASSERT_NE(openStream(/*real=*/true), nullptr);
  localProgram();
  ASSERT_TRUE(runUntil([&] { return connectRequests("bob:1") == 1; }));
  hold(replyPacket(settings.clientPort, tunnel::kResultOk));
  localProgram();
  runFor(400);
  EXPECT_EQ(recorder.count(kFurther), 0);
}

// A far side that takes one stream only refuses the further one: the second local program waits
// for the first stream and loses nothing, and no further stream is asked for again.
TEST_F(TeamModelTest, AFurtherStreamRefusedLeavesTheConnectionWaitingForTheFirst) {
  int first = -1;
  int second = -1;
  ASSERT_NE(busyFirstStreamAndAFurtherOne(&first, &second), nullptr);
  model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS bob:1");
  EXPECT_EQ(eventLog.count("EV", kOneOnly), 1);
  EXPECT_EQ(model->application(0).isOneStreamOnly("bob"), 1);
  runFor(400);
  EXPECT_EQ(recorder.count(kFurther), 1);
  EXPECT_EQ(connectRequests("bob:1"), 1);

  ::close(first);
  sockets[0] = -1;
  ASSERT_TRUE(runUntil([&] { return connectRequests("bob:1") == 2; }));
  hold(replyPacket(settings.clientPort, tunnel::kResultOk));
  hold(dataPacket(tunnel::kMainData, static_cast<std::uint16_t>(settings.clientPort), "two", 0));
  runFor(100);
  EXPECT_EQ(tcptest::readBytes(second, 3), "two");
}

TEST_F(TeamModelTest, AFurtherStreamThatNeverComesCountsAsRefused) {
  ASSERT_NE(openStream(/*real=*/true), nullptr);
  localProgram();
  ASSERT_TRUE(runUntil([&] { return connectRequests("bob:1") == 1; }));
  hold(replyPacket(settings.clientPort, tunnel::kResultOk));
  localProgram();
  ASSERT_TRUE(runUntil([&] { return recorder.count(kFurther) == 1; }));
  runFor(QB_SKYPEAPPLICATION::kFurtherConnectTicks * QB_A2AMODEL::kTickMs + 100);
  EXPECT_EQ(eventLog.count("EV", kOneOnly), 1);
  EXPECT_EQ(recorder.count(kFurther), 1);
  // The gate closes and opens again: the next gate may ask again.
  model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS");
  EXPECT_EQ(model->application(0).isOneStreamOnly("bob"), 0);
}

// Another host is connected on the endpoint's worker: its answer, OK or NG, is the only one the
// far side gets.
TEST_F(ModelTest, AConnectToAnotherHostIsAnsweredOnceByTheConnectItself) {
  tcptest::Listener service;
  struct Case {
    const char* name;
    int port;
    int result;
  };
  const Case cases[] = {{"ServiceRuns", service.port(), tunnel::kResultOk},
                        {"NothingListens", closedPort(), tunnel::kResultNg}};
  settings.host = "127.0.0.1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.serverPort = c.port;
    model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS");
    sequence = 0;
    held.clear();
    ASSERT_NE(openStream(/*real=*/true), nullptr);
    hold(controlPacket(tunnel::kMainControl, tunnel::kConnectRequest, 2401, 0));
    auto replies = [&] {
      std::vector<int> results;
      for (const tunnel::PacketHeader& h : writtenHeaders())
        if (h.kind == tunnel::kMainControl && h.code == tunnel::kConnectReply)
          results.push_back(h.result);
      return results;
    };
    // The connect runs on the worker in real time; the model's ticks on the manual clock.
    EXPECT_TRUE(tcptest::waitFor([&] {
      runFor(20);
      return !replies().empty();
    }));
    runFor(200);
    EXPECT_EQ(replies(), std::vector<int>{c.result});
    if (c.result == tunnel::kResultOk) {
      int accepted = service.accept(1000);
      EXPECT_GE(accepted, 0);
      if (accepted >= 0) ::close(accepted);
    }
  }
  model->resetAll();
}

// FTP=1 on an entry: its streams get the FTP manager on the entry's own ports.
TEST_F(ModelTest, AnFtpEntryUsesItsOwnPorts) {
  settings.ftpEntry = 0;
  settings.clientPort = 2121;
  settings.serverPort = 2121;
  QB_SKYPESTREAM* stream = openStream(/*real=*/true);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->isFtpStream(), 1);
  EXPECT_EQ(stream->isFtpApplicationStream(), 0);
  EXPECT_EQ(stream->getClientPort(), 2121);
  ASSERT_NE(dynamic_cast<QB_TCPMANAGERFORFTP*>(stream->getTcpManager()), nullptr);
  EXPECT_EQ(stream->getTcpManager()->getServicePort(), 2121);
  settings.ftpEntry = -1;
  EXPECT_EQ(stream->isFtpStream(), 0);
}

}  // namespace
