// One stream carries one connection after another: what the peer still sends for a connection
// that has ended must not block the stream for the next one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "model_fixture.h"
#include "support/qb_que.h"
#include "tcp/tcp_fixture.h"

using namespace tunneltest;

namespace {

std::vector<unsigned char> replyPacket(int port, int result) {
  std::vector<unsigned char> packet = controlPacket(tunnel::kMainControl, tunnel::kConnectReply,
                                                    static_cast<std::uint16_t>(port), 0);
  tunnel::writeU16(packet.data(), tunnel::offset::result, static_cast<std::uint16_t>(result));
  return packet;
}

int countReplies(const std::vector<tunnel::PacketHeader>& headers, int result) {
  int n = 0;
  for (const tunnel::PacketHeader& h : headers)
    n += h.kind == tunnel::kMainControl && h.code == tunnel::kConnectReply && h.result == result;
  return n;
}

// Server mode: the service hangs up while the peer's data for that connection is still on its
// way. Then the peer asks for the next connection, which must be answered within a second.
TEST_F(ModelTest, PacketsForAnEndedConnectionDoNotBlockTheNextConnectRequest) {
  struct Case {
    const char* name;
    int late;        // data packets that arrive after the connection ended
    int leftBehind;  // data packets the ended connection never wrote
  };
  const Case cases[] = {{"30 late packets", 30, 0},
                        {"300 late packets", 300, 0},
                        {"a full queue left behind", 0, QB_QUE::kEntries}};
  tcptest::Listener service;
  settings.serverPort = service.port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS");
    sequence = 0;
    held.clear();
    QB_SKYPESTREAM* stream = openStream(/*real=*/true);
    ASSERT_NE(stream, nullptr);
    hold(controlPacket(tunnel::kMainControl, tunnel::kConnectRequest, 2401, 0));
    runFor(20);
    QB_SOCKETTCP* main = stream->getTcpManager()->getMainSocket();
    ASSERT_NE(main, nullptr);
    int first = service.accept();
    ASSERT_GE(first, 0);
    ::close(first);
    ASSERT_TRUE(tcptest::waitFor([&] { return main->isRunning() == 0; }));
    for (int i = 0; i < c.leftBehind; ++i)
      ASSERT_EQ(main->receiveQueue()->enqueue(
                    dataPacket(tunnel::kMainData, 2401, "never written", 0).data(), 53),
                1);
    trace.clear();

    for (int i = 0; i < c.late; ++i)
      hold(dataPacket(tunnel::kMainData, 2401, std::string(1000, 'x'), 0));
    hold(controlPacket(tunnel::kMainControl, tunnel::kConnectRequest, 2401, 0));
    runFor(1000);

    EXPECT_TRUE(held.empty()) << held.size() << " packets still unread";
    EXPECT_EQ(countReplies(writtenHeaders(), tunnel::kResultOk), 2);
    EXPECT_EQ(trace.countContaining("main data for an ended connection dropped"), c.late);
    EXPECT_EQ(trace.countContaining("ended connection: receive queue emptied"),
              c.leftBehind > 0 ? 1 : 0);
    int second = service.accept(1000);
    ASSERT_GE(second, 0);
    ::close(second);
  }
  model->resetAll();
}

// Client mode: the local program hangs up while the peer still sends; the next local program's
// connection must get its reply and its data.
TEST_F(ModelTest, LatePacketsAtTheListenerDoNotHoldBackTheNextReply) {
  settings.appMode = 1;
  settings.clientPort = closedPort();
  QB_SKYPESTREAM* stream = openStream(/*real=*/true);
  ASSERT_NE(stream, nullptr);
  QB_SOCKETTCP* main = stream->getTcpManager()->getMainSocket();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(
      tcptest::waitFor([&] { return main->getConnectState() == QB_SOCKETTCP::kAccepting; }));

  int first = tcptest::connectTo(settings.clientPort);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(tcptest::waitFor([&] {
    runFor(20);
    return !writes().empty();
  }));
  const std::vector<unsigned char> ok = replyPacket(settings.clientPort, tunnel::kResultOk);
  hold(ok);
  hold(dataPacket(tunnel::kMainData, settings.clientPort, "one", 0));
  runFor(40);
  EXPECT_EQ(tcptest::readBytes(first, 3), "one");
  ::close(first);
  ASSERT_TRUE(tcptest::waitFor([&] {
    runFor(20);
    return main->getConnectState() == QB_SOCKETTCP::kAccepting;
  }));

  for (int i = 0; i < 300; ++i)
    hold(dataPacket(tunnel::kMainData, settings.clientPort, std::string(1000, 'y'), 0));
  runFor(100);
  EXPECT_TRUE(held.empty()) << held.size() << " packets still unread";

  int second = tcptest::connectTo(settings.clientPort);
  ASSERT_GE(second, 0);
  std::size_t before = writes().size();
  ASSERT_TRUE(tcptest::waitFor([&] {
    runFor(20);
    return writes().size() > before;
  }));
  hold(ok);
  hold(dataPacket(tunnel::kMainData, settings.clientPort, "two", 0));
  runFor(1000);
  EXPECT_TRUE(held.empty()) << held.size() << " packets still unread";
  EXPECT_EQ(tcptest::readBytes(second, 3, 2000), "two");
  ::close(second);
  model->resetAll();
}

}  // namespace
