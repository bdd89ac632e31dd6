// The first bytes of a connection, client mode, on the manual clock: at the default pace they
// cross without a tick (a listening endpoint and its stream act as soon as there is something to
// do); at pace 1 every step still waits for the stream's tick.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/bus_fixture.h"
#include "model_fixture.h"
#include "support/cpontrapropaty.h"
#include "tcp/tcp_fixture.h"

using namespace tunneltest;

namespace {

std::vector<unsigned char> replyOk(int port) {
  std::vector<unsigned char> packet = controlPacket(tunnel::kMainControl, tunnel::kConnectReply,
                                                    static_cast<std::uint16_t>(port), 0);
  tunnel::writeU16(packet.data(), tunnel::offset::result, tunnel::kResultOk);
  return packet;
}

class ModelPaceTest : public ModelTest {
 protected:
  // A client-mode stream at the pace whose listener waits for a local program.
  QB_SOCKETTCP* listen(int pace) {
    settings.appMode = 1;
    settings.clientPort = closedPort();
    settings.packetsPerTick = pace;
    QB_SKYPESTREAM* stream = openStream(/*real=*/true);
    if (stream == nullptr) return nullptr;
    QB_SOCKETTCP* main = stream->getTcpManager()->getMainSocket();
    if (main == nullptr) return nullptr;
    if (!tcptest::waitFor([&] { return main->getConnectState() == QB_SOCKETTCP::kAccepting; }))
      return nullptr;
    return main;
  }
  // The number of packets written to bob:1 with this kind and code, or data with this payload.
  int written(int kind, int code, const std::string& payload = "") const {
    int n = 0;
    for (const std::string& w : writes()) {
      std::vector<unsigned char> bytes = packetOfWrite(w);
      tunnel::PacketHeader h = tunnel::readHeader(bytes.data(), bytes.size());
      std::string carried(bytes.begin() + tunnel::kHeaderLength, bytes.end());
      n += h.kind == kind && h.code == code && carried == payload;
    }
    return n;
  }
  // Pumps the loop (real time passes, the manual clock does not), answering the application's
  // READs and WRITEs as the messenger would, until done holds.
  bool untilWithoutTick(const std::function<bool()>& done, int timeoutMs = 10000) {
    return testsupport::pumpUntil(
        loopScope.loop,
        [&] {
          answerReads();
          return done();
        },
        timeoutMs);
  }
};

TEST_F(ModelPaceTest, AtTheDefaultPaceTheFirstBytesCrossWithoutATick) {
  ASSERT_GT(CPontraPropaty::kDefaultPacketsPerTick, 1);
  ASSERT_NE(listen(CPontraPropaty::kDefaultPacketsPerTick), nullptr);
  int local = tcptest::connectTo(settings.clientPort);
  ASSERT_GE(local, 0);
  EXPECT_TRUE(untilWithoutTick([&] {
    return written(tunnel::kMainControl, tunnel::kConnectRequest) == 1;
  })) << "the connect request waited for a tick";

  hold(replyOk(settings.clientPort));
  ASSERT_EQ(1, ::write(local, "x", 1));
  EXPECT_TRUE(untilWithoutTick([&] { return written(tunnel::kMainData, 0, "x") == 1; }))
      << "the first byte from the local program waited for a tick";

  hold(dataPacket(tunnel::kMainData, static_cast<std::uint16_t>(settings.clientPort), "y", 0));
  untilWithoutTick([&] { return held.empty(); });
  EXPECT_EQ("y", tcptest::readBytes(local, 1));
  EXPECT_EQ(0, loopScope.loop.now()) << "a tick passed";
  ::close(local);
  model->resetAll();
}

// Pace 1 keeps the tick: nothing the endpoint queues goes before it, however long the loop runs.
TEST_F(ModelPaceTest, AtPaceOneEachPacketWaitsForTheTick) {
  ASSERT_NE(listen(1), nullptr);
  int local = tcptest::connectTo(settings.clientPort);
  ASSERT_GE(local, 0);
  untilWithoutTick([] { return false; }, 200);
  EXPECT_EQ(0, written(tunnel::kMainControl, tunnel::kConnectRequest));
  EXPECT_TRUE(tcptest::waitFor([&] {
    runFor(20);
    return written(tunnel::kMainControl, tunnel::kConnectRequest) == 1;
  }));

  hold(replyOk(settings.clientPort));
  ASSERT_EQ(1, ::write(local, "x", 1));
  untilWithoutTick([] { return false; }, 200);
  EXPECT_EQ(0, written(tunnel::kMainData, 0, "x"));
  EXPECT_TRUE(tcptest::waitFor([&] {
    runFor(20);
    return written(tunnel::kMainData, 0, "x") == 1;
  }));
  ::close(local);
  model->resetAll();
}

}  // namespace
