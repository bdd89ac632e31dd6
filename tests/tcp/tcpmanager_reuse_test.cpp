// One endpoint serves one connection after another: nothing of an earlier connection may reach
// the next one, and nothing of it may be lost when the next one starts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "manager_fixture.h"
#include "tcp/qb_tcpmanager.h"

using namespace tcptest;

namespace {

using TcpManagerReuse = ManagerTest;

TEST_F(TcpManagerReuse, PacketsAheadOfTheReplyBelongToTheEarlierConnection) {
  mode(1);
  const int port = freePort();
  QB_TCPMANAGER manager(port);
  manager.openServer();
  QB_SOCKETTCP* ep = manager.getMainSocket();
  ASSERT_NE(nullptr, ep);
  int client = connectTo(port);
  ASSERT_GE(client, 0);
  Packet request;
  ASSERT_TRUE(waitPacket(ep->sendQueue(), &request));
  ASSERT_TRUE(request.isControl(1, 1));

  // The peer's tail of the connection before: data, then its disconnect, then our reply.
  putData(ep->receiveQueue(), 3, port, "stale");
  putControl(ep->receiveQueue(), 1, 3, port);
  manager.notifyTcpConnectReply(port, 1);
  putData(ep->receiveQueue(), 3, port, "fresh");

  EXPECT_EQ("fresh", readBytes(client, 5));
  ASSERT_TRUE(sendAll(client, "still open"));
  Packet data;
  ASSERT_TRUE(waitPacket(ep->sendQueue(), &data));
  EXPECT_EQ("still open", data.payload);
  manager.closeAll();
  close(client);
}

TEST_F(TcpManagerReuse, NextConnectRequestLetsTheEarlierConnectionWriteItsTail) {
  mode(0);
  Listener service;
  const int port = service.port();
  QB_TCPMANAGER manager(port);
  ASSERT_EQ(1, manager.notifyTcpConnectRequest(port, "localhost"));
  QB_SOCKETTCP* ep = manager.getMainSocket();
  int first = service.accept();
  ASSERT_GE(first, 0);

  // The peer's last data and its disconnect are queued; its next connect request follows at
  // once, before the endpoint's thread (one packet per cycle) has written them.
  std::string tail;
  for (int i = 0; i < 8; ++i) {
    std::string chunk = pattern(4000, static_cast<unsigned>(i));
    tail += chunk;
    putData(ep->receiveQueue(), 3, port, chunk);
  }
  putControl(ep->receiveQueue(), 1, 3, port);
  // The request waits in the manager, the window thread does not.
  ASSERT_EQ(QB_TCPMANAGER::kConnectWaits, manager.notifyTcpConnectRequest(port, "localhost"));
  EXPECT_EQ(1, manager.hasWaitingConnect());
  int answerPort = 0;
  int dataLink = -1;
  EXPECT_EQ(0, manager.tickWaitingConnect(&answerPort, &dataLink));

  EXPECT_EQ(tail, readBytes(first, tail.size()));
  EXPECT_TRUE(closedByPeer(first));
  close(first);
  // The next tick finds the tail written: the request is due and served.
  ASSERT_TRUE(waitFor([&] { return ep->isRunning() == 0; }));
  ASSERT_EQ(1, manager.tickWaitingConnect(&answerPort, &dataLink));
  EXPECT_EQ(port, answerPort);
  EXPECT_EQ(0, dataLink);
  ASSERT_EQ(1, manager.notifyTcpConnectRequest(port, "localhost"));
  EXPECT_EQ(0, manager.hasWaitingConnect());
  int second = service.accept();
  ASSERT_GE(second, 0);
  putData(ep->receiveQueue(), 3, port, "next");
  EXPECT_EQ("next", readBytes(second, 4));
  manager.closeAll();
  close(second);
}

// Only the reply that answers the request may drop what came before it; a repeated reply
// while the connection relays only changes the stored answer.
TEST_F(TcpManagerReuse, ARepeatedReplyKeepsWhatIsQueuedForTheConnection) {
  mode(1);
  const int port = freePort();
  QB_TCPMANAGER manager(port);
  manager.openServer();
  QB_SOCKETTCP* ep = manager.getMainSocket();
  ASSERT_NE(nullptr, ep);
  int client = connectTo(port);
  ASSERT_GE(client, 0);
  Packet request;
  ASSERT_TRUE(waitPacket(ep->sendQueue(), &request));
  manager.notifyTcpConnectReply(port, 1);
  ASSERT_TRUE(trace.waitFor(fmt("Thread:CONNECT_OK detect:port:%d\n", port)));

  std::string expected;
  for (int code : {1, 2}) {
    SCOPED_TRACE(code);
    for (int i = 0; i < 6; ++i) {
      std::string chunk = pattern(3000, static_cast<unsigned>(10 * code + i));
      expected += chunk;
      putData(ep->receiveQueue(), 3, port, chunk);
    }
    const std::size_t lines = events.lines.size();
    manager.notifyTcpConnectReply(port, code);
    EXPECT_EQ(code, ep->getReplyState());
    // A repeated reply is the peer's doing: the tunnel model writes its line, folded.
    EXPECT_EQ(lines, events.lines.size());
  }
  std::string got = readBytes(client, expected.size());
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got);
  ASSERT_TRUE(sendAll(client, "still open"));
  Packet data;
  ASSERT_TRUE(waitPacket(ep->sendQueue(), &data));
  EXPECT_EQ("still open", data.payload);
  manager.closeAll();
  close(client);
}

}  // namespace
