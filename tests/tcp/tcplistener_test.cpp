// The client-mode managers of one port share one listener: each stream's endpoint takes the
// next local program while it is free, and the port stays open until the last stream goes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "manager_fixture.h"
#include "tcp/qb_tcplistener.h"
#include "tcp/qb_tcpmanager.h"
#include "tcp_fixture.h"

using namespace tcptest;

using SharedListener = ManagerTest;

namespace {

bool canBind(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return bound;
}

bool accepting(QB_TCPMANAGER& manager) {
  return waitFor(
      [&] { return manager.getMainSocket()->getConnectState() == QB_SOCKETTCP::kAccepting; });
}

}  // namespace

TEST_F(SharedListener, StreamsOfOnePortTakeOneLocalProgramEach) {
  mode(1);
  const int port = freePort();
  QB_TCPMANAGER first(port);
  QB_TCPMANAGER second(port);
  first.openServer();
  second.openServer();
  // One listener, made once.
  EXPECT_EQ(std::vector<std::string>{fmt("サーバソケット作成: ポート番号=%d ", port)},
            events.lines);
  ASSERT_TRUE(accepting(first));
  ASSERT_TRUE(accepting(second));

  int a = connectTo(port);
  int b = connectTo(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Packet request;
  ASSERT_TRUE(waitPacket(first.getMainSocket()->sendQueue(), &request));
  EXPECT_TRUE(request.isControl(1, 1));
  ASSERT_TRUE(waitPacket(second.getMainSocket()->sendQueue(), &request));
  EXPECT_TRUE(request.isControl(1, 1));
  EXPECT_EQ(first.hasWaitingConnection(), 0);

  // Both busy: the third waits on the listener, and the manager can tell.
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(waitFor([&] { return first.hasWaitingConnection() == 1; }));
  EXPECT_EQ(second.hasWaitingConnection(), 1);
  for (int fd : {a, b, c}) close(fd);
  first.closeAll();
  second.closeAll();
}

TEST_F(SharedListener, TheListenerOutlivesEveryStreamButTheLast) {
  mode(1);
  const int port = freePort();
  auto first = std::make_unique<QB_TCPMANAGER>(port);
  auto second = std::make_unique<QB_TCPMANAGER>(port);
  first->openServer();
  second->openServer();
  ASSERT_TRUE(accepting(*first));
  first->closeAll();
  first.reset();

  // The stream still there takes the next local program.
  ASSERT_TRUE(accepting(*second));
  int a = connectTo(port);
  ASSERT_GE(a, 0);
  Packet request;
  ASSERT_TRUE(waitPacket(second->getMainSocket()->sendQueue(), &request));
  EXPECT_TRUE(request.isControl(1, 1));
  close(a);
  EXPECT_FALSE(canBind(port));

  second->closeAll();
  second.reset();
  EXPECT_TRUE(canBind(port));
  // A new stream makes it again.
  QB_TCPMANAGER third(port);
  events.lines.clear();
  third.openServer();
  EXPECT_EQ(std::vector<std::string>{fmt("サーバソケット作成: ポート番号=%d ", port)},
            events.lines);
  third.closeAll();
}

TEST_F(SharedListener, APortTakenElsewhereFailsAsBefore) {
  mode(1);
  Listener other;
  QB_TCPMANAGER manager(other.port());
  manager.openServer();
  EXPECT_EQ(std::vector<std::string>{fmt("サーバソケット作成失敗: ポート番号=%d ", other.port())},
            events.lines);
  EXPECT_EQ(manager.hasWaitingConnection(), 0);
}

// Two entries on one port (a settings mistake the entries' check cannot see, FTPAPPLICATION's
// port 21): the second fails as on a port taken elsewhere, so that no program reaches the wrong
// entry's service.
TEST_F(SharedListener, AnotherEntryDoesNotShareThePort) {
  mode(1);
  const int port = freePort();
  QB_TCPMANAGER first(port);
  QB_TCPMANAGER other(port);
  first.setListenerGroup(0);
  other.setListenerGroup(1);
  first.openServer();
  other.openServer();
  EXPECT_EQ(events.lines,
            (std::vector<std::string>{fmt("サーバソケット作成: ポート番号=%d ", port),
                                      fmt("サーバソケット作成失敗: ポート番号=%d ", port)}));
  first.closeAll();
  other.closeAll();
}

TEST(TcpListener, AcquireSharesUntilTheLastHolderGoes) {
  const int port = freePort();
  bool created = false;
  std::shared_ptr<QB_TCPLISTENER> one = QB_TCPLISTENER::acquire(port, 1, &created);
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(created);
  // Another entry on the same port gets nothing: its programs would reach this entry's service.
  EXPECT_EQ(QB_TCPLISTENER::acquire(port, 2, &created), nullptr);
  EXPECT_FALSE(created);
  std::shared_ptr<QB_TCPLISTENER> two = QB_TCPLISTENER::acquire(port, 1, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(one.get(), two.get());
  one.reset();
  EXPECT_FALSE(canBind(port));
  two.reset();
  EXPECT_TRUE(canBind(port));
}
