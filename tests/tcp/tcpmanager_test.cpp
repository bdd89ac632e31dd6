/*
 * Runs one QB_TCPMANAGER in both modes against local sockets and checks what each call leaves
 * behind: the endpoint's state, the packets on its queues, the event lines and the bytes a local
 * program sees. The tests play the tunnel: data put on the endpoint's receive queue comes out at
 * the local socket, and what the local program sends is taken from the send queue. In client mode
 * openServer comes first, then a local connect, the queued request and notifyTcpConnectReply; in
 * server mode notifyTcpConnectRequest connects out. The endpoint works on its own thread, so
 * results made there are waited for.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager_fixture.h"
#include "platform/sockerr.h"
#include "support/cpropaty.h"
#include "support/qb_eventlog.h"
#include "support/tempcwd.h"
#include "tcp/qb_tcpmanager.h"
#include "tcp_fixture.h"

using namespace tcptest;

using TcpManager = ManagerTest;

TEST_F(TcpManager, ServerModeOpenServerDoesNothingAndWritesNothing) {
  mode(0);
  QB_TCPMANAGER manager(freePort());
  // The listen mode is one above the settings' mode: 0 gives 1 here, and 1 gives 2 in the
  // client-mode test.
  EXPECT_EQ(1, manager.getListenMode());
  manager.openServer();
  EXPECT_EQ(nullptr, manager.getMainSocket());
  EXPECT_TRUE(events.lines.empty());
}

// A mode the settings file cannot mean is server mode here as in the window: it connects out
// when asked and listens on nothing.
TEST_F(TcpManager, AModeThatIsNeitherInTheFileConnectsOutAsTheWindowSays) {
  for (const char* value : {"7", "-1", "2"}) {
    SCOPED_TRACE(value);
    writeFile(cwd.path("PontraForCVS.ini"), std::string("[SYSTEM]\nAPPMODE=") + value + "\n");
    // 7, -1 and 2 all load as 0, so the manager built below gets listen mode 1 and openServer
    // makes no endpoint.
    settings->load();
    EXPECT_EQ(0, settings->getAppMode());
    QB_TCPMANAGER manager(freePort());
    EXPECT_EQ(1, manager.getListenMode());
    manager.openServer();
    EXPECT_EQ(nullptr, manager.getMainSocket());
  }
}

TEST_F(TcpManager, ClientModeListensPassesTheReplyOnAndClosesTheListener) {
  mode(1);
  const int port = freePort();
  QB_TCPMANAGER manager(port);
  EXPECT_EQ(2, manager.getListenMode());
  manager.openServer();
  ASSERT_NE(nullptr, manager.getMainSocket());
  QB_SOCKETTCP* ep = manager.getMainSocket();
  ASSERT_EQ(std::vector<std::string>{fmt("サーバソケット作成: ポート番号=%d ", port)},
            events.lines);

  int client = connectTo(port);
  ASSERT_GE(client, 0);
  Packet request;
  // Accepting the local program puts a request with the listening port on the send queue. The test
  // answers it in the peer's place with code 1 before any data moves.
  ASSERT_TRUE(waitPacket(ep->sendQueue(), &request));
  EXPECT_TRUE(request.isControl(1, 1));
  EXPECT_EQ(port, request.header.port);
  manager.notifyTcpConnectReply(port, 1);
  EXPECT_EQ(fmt("TCP接続応答(OK): ポート番号=%d", port), events.lines.back());
  ASSERT_TRUE(sendAll(client, "cvs"));
  Packet data;
  ASSERT_TRUE(waitPacket(ep->sendQueue(), &data));
  EXPECT_EQ("cvs", data.payload);
  putData(ep->receiveQueue(), 3, port, "ok");
  EXPECT_EQ("ok", readBytes(client, 2));

  manager.closeAll();
  // The manager gives up its endpoint in closeAll, so ep must not be used from here on.
  EXPECT_EQ(nullptr, manager.getMainSocket());
  EXPECT_EQ(fmt("TCP切断: ポート番号=%d", port), events.lines.back());
  // The three lines are the listener made, the OK reply and the disconnect. Accepting the program
  // and relaying its data write none.
  EXPECT_EQ(3u, events.lines.size());
  EXPECT_TRUE(closedByPeer(client));
  close(client);
}

TEST_F(TcpManager, ClientModeOnATakenPortWritesTheFailureAndNeverAccepts) {
  mode(1);
  Listener taken;
  QB_TCPMANAGER manager(taken.port());
  manager.openServer();
  ASSERT_EQ(std::vector<std::string>{fmt("サーバソケット作成失敗: ポート番号=%d ", taken.port())},
            events.lines);
  // A failed listener still leaves an endpoint object, idle and without a running thread. A null
  // check on getMainSocket therefore cannot tell whether the port was opened; hasListenerFailed
  // can.
  ASSERT_NE(nullptr, manager.getMainSocket());
  EXPECT_EQ(0, manager.getMainSocket()->isRunning());
  EXPECT_EQ(QB_SOCKETTCP::kIdle, manager.getMainSocket()->getConnectState());
  EXPECT_EQ(1, manager.hasListenerFailed());
  taken.close();
  // Calling openServer again with the port free is a full retry, and its success clears the
  // failure mark.
  manager.openServer();
  EXPECT_EQ(0, manager.hasListenerFailed());
  manager.closeAll();
}

TEST_F(TcpManager, ServerModeRefusedConnectWritesFailureAndLeavesTheErrorNumber) {
  mode(0);
  const int closed = freePort();
  QB_TCPMANAGER manager(closed);
  EXPECT_EQ(0, manager.notifyTcpConnectRequest(closed, "localhost"));
  // The call itself returns just 0. The reason stays behind as the last socket error, so it is
  // read before anything else runs.
  EXPECT_EQ(platform::WSAECONNREFUSED, platform::lastSocketError());
  EXPECT_EQ(std::vector<std::string>{fmt("TCP接続失敗: localhost ポート番号=%d", closed)},
            events.lines);
  EXPECT_EQ(1, trace.count(fmt("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", closed)));
  ASSERT_NE(nullptr, manager.getMainSocket());
  EXPECT_EQ(0, manager.getMainSocket()->isRunning());
}

TEST_F(TcpManager, ServerModeConnectRequestsReuseOneEndpoint) {
  mode(0);
  Listener service;
  const int port = service.port();
  QB_TCPMANAGER manager(port);
  ASSERT_EQ(1, manager.notifyTcpConnectRequest(port, "localhost"));
  QB_SOCKETTCP* ep = manager.getMainSocket();
  int first = service.accept();
  ASSERT_GE(first, 0);
  close(first);  // the service ends the first connection; the thread ends with it
  // Without this wait the next request could meet a connection that still runs, which is the
  // separate case at the end of this test.
  ASSERT_TRUE(waitFor([&] { return ep->isRunning() == 0; }));

  ASSERT_EQ(1, manager.notifyTcpConnectRequest(port, "localhost"));
  EXPECT_EQ(ep, manager.getMainSocket());
  int second = service.accept();
  ASSERT_GE(second, 0);
  const std::string line = fmt("TCP接続: localhost ポート番号=%d", port);
  // Each connect writes one line and the end of the first connection writes none, so two equal
  // lines are the whole log.
  EXPECT_EQ((std::vector<std::string>{line, line}), events.lines);

  // A request while the previous connection still runs: that one is stopped first.
  ASSERT_EQ(1, manager.notifyTcpConnectRequest(port, "localhost"));
  EXPECT_EQ(ep, manager.getMainSocket());
  EXPECT_TRUE(closedByPeer(second));
  close(second);
  int third = service.accept();
  ASSERT_GE(third, 0);
  putData(ep->receiveQueue(), 3, port, "third");
  EXPECT_EQ("third", readBytes(third, 5));
  close(third);
}

TEST_F(TcpManager, ServerModeCloseAllWritesPortZero) {
  mode(0);
  Listener service;
  QB_TCPMANAGER manager(service.port());
  ASSERT_EQ(1, manager.notifyTcpConnectRequest(service.port(), "localhost"));
  int s = service.accept();
  manager.closeAll();
  // An endpoint that connected out is logged with 0 here, not with the port it connected to; a
  // listening one is logged with its listening port.
  EXPECT_EQ("TCP切断: ポート番号=0", events.lines.back());
  EXPECT_EQ(nullptr, manager.getMainSocket());
  EXPECT_TRUE(closedByPeer(s));
  close(s);
}

TEST_F(TcpManager, DisconnectForAnotherPortKeepsTheConnection) {
  mode(0);
  Listener service;
  const int port = service.port();
  QB_TCPMANAGER manager(port);
  ASSERT_EQ(1, manager.notifyTcpConnectRequest(port, "localhost"));
  QB_SOCKETTCP* ep = manager.getMainSocket();
  int s = service.accept();
  ASSERT_GE(s, 0);

  // The number matches no connection of this manager, so the endpoint must stay untouched. The FTP
  // manager differs: it stops its main endpoint for a number that does not match, too.
  manager.notifyTcpDisconnect(port + 1);
  // Nothing was cut: the tunnel model writes the peer's request, the manager nothing.
  EXPECT_NE(fmt("TCP切断: ポート番号=%d", port + 1), events.lines.back());
  EXPECT_EQ(1, ep->isRunning());
  putData(ep->receiveQueue(), 3, port, "alive");
  EXPECT_EQ("alive", readBytes(s, 5));

  manager.notifyTcpDisconnect(port);
  EXPECT_EQ(fmt("TCP切断: ポート番号=%d", port), events.lines.back());
  EXPECT_EQ(0, ep->isRunning());
  EXPECT_EQ(ep, manager.getMainSocket());  // kept for the next connection
  EXPECT_TRUE(closedByPeer(s));
  close(s);
}

TEST_F(TcpManager, RepliesWithoutAnEndpointOrWithAnUnknownCodeChangeNothing) {
  mode(1);
  const int port = freePort();
  QB_TCPMANAGER manager(port);
  // There is no endpoint before openServer, so the reply has nowhere to be stored. The call is
  // traced all the same.
  manager.notifyTcpConnectReply(port, 1);
  EXPECT_EQ(1,
            trace.count(fmt2("TCPMANAGER:notifyTcpConnectReply() port:%d, repCode:%d\n", port, 1)));
  EXPECT_TRUE(events.lines.empty());

  manager.openServer();
  events.lines.clear();
  // Code 3 is neither OK (1) nor NG (2), so the stored state stays 0 and no line is written; the 2
  // that follows is stored and logged.
  manager.notifyTcpConnectReply(port, 3);
  EXPECT_EQ(0, manager.getMainSocket()->getReplyState());
  EXPECT_TRUE(events.lines.empty());
  manager.notifyTcpConnectReply(port, 2);
  EXPECT_EQ(2, manager.getMainSocket()->getReplyState());
  EXPECT_EQ(fmt("TCP接続応答(NG): ポート番号=%d", port), events.lines.back());
}

TEST_F(TcpManager, OtherHostConnectsOnTheWorkerAndItsReplyFollows) {
  mode(0);
  Listener service;
  const int closed = freePort();
  struct Case {
    int port;
    int result;
    int error;
  } cases[] = {{service.port(), 1, 0}, {closed, 2, 10061}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    QB_TCPMANAGER manager(c.port);
    // The start is all the caller learns here. Success (1) or failure (2) comes later as a reply
    // packet on the send queue.
    EXPECT_EQ(QB_TCPMANAGER::kConnectStarted, manager.notifyTcpConnectRequest(c.port, "127.0.0.1"));
    EXPECT_EQ(fmt("TCP接続(外部): 127.0.0.1 ポート番号=%d", c.port), events.lines.back());
    Packet reply;
    ASSERT_TRUE(waitPacket(manager.getMainSocket()->sendQueue(), &reply));
    EXPECT_TRUE(reply.isControl(1, 2));
    EXPECT_EQ(c.result, reply.header.result);
    EXPECT_EQ(c.error, reply.header.errorNumber);
    // The worker's is the only answer.
    Packet more;
    // This wait has to run out for the test to pass, so it is given a limit of its own.
    EXPECT_FALSE(waitPacket(manager.getMainSocket()->sendQueue(), &more, 200));
    if (c.result == 1) {
      int s = service.accept();
      EXPECT_GE(s, 0);
      close(s);
    }
  }
}

TEST_F(TcpManager, BaseDataLinkOperationsDoNothing) {
  mode(1);
  QB_TCPMANAGER manager(freePort());
  // The plain manager hands the announced port back unchanged and opens nothing: 1234 in, 1234
  // out. The FTP manager answers with a port it chose.
  EXPECT_EQ(1234, manager.openDataLinkServer(1234));
  EXPECT_EQ(0, manager.notifyDataLinkConnectRequest(1234, "localhost"));
  manager.notifyDataLinkConnectReply(1234, 1);
  manager.notifyDataLinkDisconnect(1234);
  EXPECT_EQ(nullptr, manager.getDataLinkSocket());
  EXPECT_EQ(nullptr, manager.getMainSocket());
  EXPECT_TRUE(events.lines.empty());
}

TEST(TcpManagerWithoutLog, WorksAndCreatesNoLog) {
  TempCwd cwd;
  CPropaty settings;
  settings.setAppMode(1);
  TraceLog trace;
  // The log is one shared instance, so one left by an earlier test would hide whether the manager
  // had made it.
  ASSERT_FALSE(QB_EVENTLOG::exists());
  QB_TCPMANAGER manager(freePort());
  manager.openServer();
  ASSERT_NE(nullptr, manager.getMainSocket());
  EXPECT_EQ(1, manager.getMainSocket()->isRunning());
  manager.closeAll();
  EXPECT_FALSE(QB_EVENTLOG::exists());
}

namespace {

// Event-log lines written by worker threads, read by the test.
class LockedEvents : public QB_EVENTLOGLISTENER {
 public:
  // Runs on the thread that writes the line. The text is copied under the lock, so the caller's
  // buffer is not needed afterwards.
  void notifyEventLog(const char* line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  // Compares only the end of a line, so whatever precedes the text does not matter. The size check
  // must come first: for a 4-character line and a 10-character text the unsigned difference would
  // wrap to a huge position and compare would throw.
  int countEnding(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& l : lines_)
      n += l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    return n;
  }

 private:
  // Mutable so that the const countEnding can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

// A request the tunnel cannot take (its send queue full) must not leave the local program
// waiting for an answer that never comes.
TEST_F(TcpManager, AConnectRequestThatCannotBeQueuedClosesTheLocalConnectionAtOnce) {
  mode(1);
  const int port = freePort();
  LockedEvents logged;
  QB_EVENTLOG::getInstance()->addListener(&logged);
  QB_TCPMANAGER manager(port);
  manager.openServer();
  QB_SOCKETTCP* ep = manager.getMainSocket();
  ASSERT_NE(nullptr, ep);
  // The queue has to be full before the program connects, because the endpoint queues its request
  // as soon as it has accepted.
  for (int i = 0; i < QB_QUE::kEntries; ++i) putControl(ep->sendQueue(), 1, 3, port);

  int client = connectTo(port);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(closedByPeer(client, 2000));
  close(client);
  EXPECT_EQ(
      1, trace.count(
             fmt("Thread:PEERへのconnect-RequestをQueできないので接続を閉じます port=%d\n", port)));
  EXPECT_EQ(0, trace.count("Thread:PEERにconnect-RequestをQueしました\n"));
  EXPECT_EQ(1, logged.countEnding(fmt("TCP接続要求を送れないので切断: ポート番号=%d", port)));

  // Once the tunnel takes packets again, the next program is asked for as usual.
  ASSERT_TRUE(waitFor([&] { return ep->getConnectState() == QB_SOCKETTCP::kAccepting; }));
  // Getting back exactly the kEntries fillers shows that nothing of the failed request was queued.
  // Draining also makes the room that the next request needs.
  EXPECT_EQ(QB_QUE::kEntries, static_cast<int>(drain(ep->sendQueue()).size()));
  int next = connectTo(port);
  ASSERT_GE(next, 0);
  Packet request;
  ASSERT_TRUE(waitPacket(ep->sendQueue(), &request));
  EXPECT_TRUE(request.isControl(1, 1));
  manager.notifyTcpConnectReply(port, 1);
  putData(ep->receiveQueue(), 3, port, "served");
  EXPECT_EQ("served", readBytes(next, 6));
  close(next);
  manager.closeAll();
}
