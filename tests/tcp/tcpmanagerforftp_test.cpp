/*
 * Tests the FTP manager, which runs a second endpoint, the data link, beside the control
 * connection. A data link starts in one of two ways: openDataLinkServer listens on a port of its
 * choosing on behalf of an announced one, and notifyDataLinkConnectRequest connects out to an
 * announced port. The second way needs an order: a control connection the peer has agreed to, then
 * addAnnouncedPort, then the request, which uses the announcement up. The endpoints have separate
 * queues, and data link packets are told apart by 2 in place of 1 in control packets. The fixture
 * sets up the control connection for either mode and keeps the local program's end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "manager_fixture.h"
#include "platform/sockerr.h"
#include "tcp/qb_tcpmanagerforftp.h"
#include "tcp_fixture.h"

using namespace tcptest;

namespace {

// FTP's control port. It serves as service port for managers that do not listen on it; those that
// call openServer get a free port, since binding a port below 1024 usually needs extra rights.
constexpr int kFtpPort = 21;

class FtpManager : public ManagerTest {
 protected:
  // -1 means no socket. A test that closes control_ itself must set it back to -1, or the same
  // number would be closed again here, when it may already belong to another socket.
  void TearDown() override {
    if (control_ >= 0) close(control_);
    ManagerTest::TearDown();
  }
  std::unique_ptr<QB_TCPMANAGERFORFTP> make(int servicePort = kFtpPort) {
    return std::make_unique<QB_TCPMANAGERFORFTP>(servicePort);
  }
  // A manager whose control connection runs the way its mode has one: listening (client mode)
  // it has accepted a local FTP client and the peer has answered OK; otherwise (server mode) it
  // has connected to a local FTP server. The local program's end is control_.
  void withControl(bool listening, std::unique_ptr<QB_TCPMANAGERFORFTP>* out) {
    mode(listening ? 1 : 0);
    auto manager = make(listening ? freePort() : kFtpPort);
    if (listening) {
      manager->openServer();
      control_ = connectTo(manager->getServicePort());
      ASSERT_GE(control_, 0);
      Packet request;
      ASSERT_TRUE(waitPacket(manager->getMainSocket()->sendQueue(), &request));
      ASSERT_TRUE(request.isControl(1, 1));
      manager->notifyTcpConnectReply(manager->getServicePort(), 1);
      // The trace line shows that the endpoint's thread has seen the OK. Without this wait a data
      // link request could come while the control connection does not count yet, and would be
      // refused.
      ASSERT_TRUE(
          trace.waitFor(fmt("Thread:CONNECT_OK detect:port:%d\n", manager->getServicePort())));
    } else {
      ASSERT_EQ(1, manager->notifyTcpConnectRequest(ftpServer_.port(), "127.0.0.1"));
      control_ = ftpServer_.accept();
      ASSERT_GE(control_, 0);
    }
    *out = std::move(manager);
  }
  // The request gets 0 with a refused connect's error, marked as a refusal (whose lines the
  // caller writes, folded), and nothing reaches the program at the port.
  void expectRefused(QB_TCPMANAGERFORFTP& manager, Listener& program, const std::string& why) {
    // Emptied so that the check below sees only lines this request wrote.
    events.lines.clear();
    EXPECT_EQ(0, manager.notifyDataLinkConnectRequest(program.port(), "127.0.0.1")) << why;
    EXPECT_EQ(platform::WSAECONNREFUSED, platform::lastSocketError()) << why;
    EXPECT_EQ(1, manager.lastRequestRefused()) << why;
    EXPECT_TRUE(events.lines.empty()) << why;
    // The accept has to time out. A result of 0 alone would not prove that no connection reached
    // the program.
    int fd = program.accept(200);
    EXPECT_LT(fd, 0) << why;
    if (fd >= 0) close(fd);
  }

 public:  // for the cases' steps
  // The case table's lambdas reach these two members through an FtpManager reference, which
  // protected access from a derived test class would not allow.
  Listener ftpServer_;
  int control_ = -1;
};

}  // namespace

TEST_F(FtpManager, DataLinkListenerOnAChosenPortAsksWithTheAnnouncedPort) {
  mode(0);
  auto manager = make();
  const int announced = 5001;
  // Two numbers describe this link from here on. The peer knows 5001, which the request packet
  // carries and the reply call names; the local program connects to the chosen port, which the
  // event lines show.
  const int chosen = manager->openDataLinkServer(announced);
  ASSERT_GT(chosen, 0);
  QB_SOCKETTCP* link = manager->getDataLinkSocket();
  ASSERT_NE(nullptr, link);
  EXPECT_EQ(0, link->getMainLink());
  EXPECT_EQ(announced, link->getPort());
  EXPECT_EQ(chosen, link->getListenPort());
  EXPECT_NE(announced, chosen);
  EXPECT_EQ(std::vector<std::string>{fmt("サーバソケット作成: ポート番号=%d ", chosen)},
            events.lines);

  int client = connectTo(chosen);
  ASSERT_GE(client, 0);
  Packet request;
  ASSERT_TRUE(waitPacket(link->sendQueue(), &request));
  EXPECT_TRUE(request.isControl(2, 1));
  EXPECT_EQ(announced, request.header.port);
  manager->notifyDataLinkConnectReply(announced, 1);
  EXPECT_EQ(fmt("TCP接続応答(OK): ポート番号=%d", chosen), events.lines.back());

  ASSERT_TRUE(sendAll(client, "file bytes"));
  Packet data;
  ASSERT_TRUE(waitPacket(link->sendQueue(), &data));
  // Data link bytes travel as kind 4, where the main connection uses 3.
  EXPECT_EQ(4, data.header.kind);
  EXPECT_EQ("file bytes", data.payload);
  // The local close marks the end of the file. The endpoint then queues its disconnect behind the
  // data and its thread ends without closeAll.
  close(client);
  Packet end;
  ASSERT_TRUE(waitPacket(link->sendQueue(), &end));
  EXPECT_TRUE(end.isControl(2, 3));
  ASSERT_TRUE(waitFor([&] { return link->isRunning() == 0; }));
  // A listening data link works without a main endpoint; the control connection is checked only
  // for data links that connect out.
  EXPECT_EQ(nullptr, manager->getMainSocket());
}

TEST_F(FtpManager, SecondAnnouncementWhileALinkRunsStopsItAndReusesTheEndpoint) {
  mode(0);
  auto manager = make();
  const int first = manager->openDataLinkServer(6001);
  QB_SOCKETTCP* link = manager->getDataLinkSocket();
  int c1 = connectTo(first);
  Packet p;
  ASSERT_TRUE(waitPacket(link->sendQueue(), &p));
  manager->notifyDataLinkConnectReply(6001, 1);
  // The first link must be relaying by now, so that the second announcement really finds a running
  // connection to stop.
  ASSERT_TRUE(trace.waitFor(fmt("Thread:CONNECT_OK detect:port:%d\n", 6001)));

  const int second = manager->openDataLinkServer(6002);
  ASSERT_GT(second, 0);
  EXPECT_EQ(link, manager->getDataLinkSocket());
  EXPECT_EQ(0, link->getMainLink());
  EXPECT_TRUE(closedByPeer(c1));
  close(c1);
  EXPECT_EQ(6002, link->getPort());
  int c2 = connectTo(second);
  ASSERT_GE(c2, 0);
  ASSERT_TRUE(waitPacket(link->sendQueue(), &p));
  EXPECT_TRUE(p.isControl(2, 1));
  // 6002 shows that the reused endpoint asks with the new announcement and has kept nothing of
  // 6001.
  EXPECT_EQ(6002, p.header.port);
  close(c2);
}

TEST_F(FtpManager, CloseAllStopsBothEndpointsMainFirst) {
  mode(1);
  const int servicePort = freePort();
  auto manager = make(servicePort);
  manager->openServer();  // the control connection's listener
  ASSERT_NE(nullptr, manager->getMainSocket());
  const int chosen = manager->openDataLinkServer(7001);
  ASSERT_GT(chosen, 0);
  // Drops the lines of the two listeners, leaving only what closeAll writes.
  events.lines.clear();
  manager->closeAll();
  // The comparison covers the order as well: the main endpoint goes first, then the data link,
  // which is named by its chosen port and not by 7001.
  EXPECT_EQ((std::vector<std::string>{fmt("TCP切断: ポート番号=%d", servicePort),
                                      fmt("TCP切断: ポート番号=%d", chosen)}),
            events.lines);
  EXPECT_EQ(nullptr, manager->getMainSocket());
  EXPECT_EQ(nullptr, manager->getDataLinkSocket());
}

TEST_F(FtpManager, DataLinkConnectToAClosedPortFails) {
  std::unique_ptr<QB_TCPMANAGERFORFTP> manager;
  // A failed ASSERT only leaves withControl, with manager still null. This wrapper ends the test
  // as well, before the null pointer is used.
  ASSERT_NO_FATAL_FAILURE(withControl(false, &manager));
  const int closed = freePort();
  // Unannounced, the port would be refused without a connect and leave the same error number. The
  // check of lastRequestRefused below tells the two failures apart.
  manager->addAnnouncedPort(closed);
  events.lines.clear();
  EXPECT_EQ(0, manager->notifyDataLinkConnectRequest(closed, "localhost"));
  EXPECT_EQ(platform::WSAECONNREFUSED, platform::lastSocketError());
  EXPECT_EQ(std::vector<std::string>{fmt("TCP接続失敗: localhost ポート番号=%d", closed)},
            events.lines);
  EXPECT_EQ(0, manager->lastRequestRefused());  // a connect that failed, no refusal
  ASSERT_NE(nullptr, manager->getDataLinkSocket());
  EXPECT_EQ(0, manager->getDataLinkSocket()->getMainLink());
}

TEST_F(FtpManager, OutgoingDataLinkRelaysAndEndsWithThePeersDisconnect) {
  std::unique_ptr<QB_TCPMANAGERFORFTP> manager;
  ASSERT_NO_FATAL_FAILURE(withControl(true, &manager));
  Listener ftpClient;
  manager->addAnnouncedPort(ftpClient.port());
  ASSERT_EQ(1, manager->notifyDataLinkConnectRequest(ftpClient.port(), "127.0.0.1"));
  EXPECT_EQ(fmt("TCP接続(datalink): 127.0.0.1 ポート番号=%d", ftpClient.port()),
            events.lines.back());
  QB_SOCKETTCP* link = manager->getDataLinkSocket();
  int s = ftpClient.accept();
  ASSERT_GE(s, 0);
  putData(link->receiveQueue(), 4, ftpClient.port(), "listing");
  // The disconnect is queued behind the data, so the endpoint has to write the whole listing
  // before it closes the socket.
  putControl(link->receiveQueue(), 2, 3, ftpClient.port());
  EXPECT_EQ("listing", readBytes(s, 7));
  EXPECT_TRUE(closedByPeer(s));
  close(s);
  ASSERT_TRUE(waitFor([&] { return link->isRunning() == 0; }));
  std::vector<Packet> queued = drain(link->sendQueue());
  // The return value already answered the connect, so no reply packet is queued; the one packet is
  // the link's own end.
  ASSERT_EQ(1u, queued.size());
  EXPECT_TRUE(queued[0].isControl(2, 3));
}

// The next data link's request waits while the link before still writes its tail; once due it
// is served without its checks again (its announced port was taken when it came).
TEST_F(FtpManager, ADataLinkRequestWaitsForTheTailOfTheLinkBefore) {
  std::unique_ptr<QB_TCPMANAGERFORFTP> manager;
  ASSERT_NO_FATAL_FAILURE(withControl(false, &manager));
  Listener firstPort;
  Listener secondPort;
  manager->addAnnouncedPort(firstPort.port());
  manager->addAnnouncedPort(secondPort.port());
  ASSERT_EQ(1, manager->notifyDataLinkConnectRequest(firstPort.port(), "127.0.0.1"));
  QB_SOCKETTCP* link = manager->getDataLinkSocket();
  int first = firstPort.accept();
  ASSERT_GE(first, 0);
  std::string tail;
  // Eight data packets and a disconnect give the thread enough work that the second request finds
  // the first link still running.
  for (int i = 0; i < 8; ++i) {
    std::string chunk = pattern(4000, static_cast<unsigned>(i));
    tail += chunk;
    putData(link->receiveQueue(), 4, firstPort.port(), chunk);
  }
  putControl(link->receiveQueue(), 2, 3, firstPort.port());
  EXPECT_EQ(QB_TCPMANAGER::kConnectWaits,
            manager->notifyDataLinkConnectRequest(secondPort.port(), "127.0.0.1"));
  EXPECT_EQ(0, manager->lastRequestRefused());

  EXPECT_EQ(tail, readBytes(first, tail.size()));
  EXPECT_TRUE(closedByPeer(first));
  close(first);
  // The held request becomes due only when the first link's thread has ended, so ticking earlier
  // could return 0.
  ASSERT_TRUE(waitFor([&] { return link->isRunning() == 0; }));
  int answerPort = 0;
  int dataLink = 0;
  // The tick only reports that the request is due and names it: the port, and 1 for a data link.
  // The connection is made when the caller repeats the request, as below.
  ASSERT_EQ(1, manager->tickWaitingConnect(&answerPort, &dataLink));
  EXPECT_EQ(secondPort.port(), answerPort);
  EXPECT_EQ(1, dataLink);
  ASSERT_EQ(1, manager->notifyDataLinkConnectRequest(secondPort.port(), "127.0.0.1"));
  int second = secondPort.accept();
  ASSERT_GE(second, 0);
  putData(link->receiveQueue(), 4, secondPort.port(), "next");
  EXPECT_EQ("next", readBytes(second, 4));
  close(second);
  manager->closeAll();
}

TEST_F(FtpManager, ControlConnectionToAnyHostIsSynchronousAndNamesTheServicePort) {
  mode(0);
  auto manager = make();
  Listener ftpServer;
  ASSERT_EQ(1, manager->notifyTcpConnectRequest(ftpServer.port(), "127.0.0.1"));
  // The line names the service port, 21, although the socket went to the listener's port passed in
  // the call.
  EXPECT_EQ("TCP接続: 127.0.0.1 ポート番号=21", events.lines.back());
  EXPECT_EQ(1, trace.count("port21 client sequence start\n"));
  EXPECT_EQ(1, trace.count("port21_client create start\n"));
  QB_SOCKETTCP* main = manager->getMainSocket();
  EXPECT_EQ(QB_SOCKETTCP::kConnected, main->getConnectState());
  EXPECT_TRUE(drain(main->sendQueue()).empty());  // no reply of the thread's own
  int s = ftpServer.accept();
  ASSERT_GE(s, 0);

  ftpServer.close();
  EXPECT_EQ(0, manager->notifyTcpConnectRequest(ftpServer.port(), "127.0.0.1"));
  EXPECT_EQ("TCP接続失敗: 127.0.0.1 ポート番号=21", events.lines.back());
  EXPECT_EQ(main, manager->getMainSocket());
  // Still one after the second request: the endpoint is created once and reused, even for a
  // connect that fails.
  EXPECT_EQ(1, trace.count("port21_client create start\n"));
  EXPECT_TRUE(closedByPeer(s));  // the earlier connection was stopped first
  close(s);
}

// Another machine is connected on the endpoint's worker, which answers the peer itself: one that
// never answers holds no window thread.
TEST_F(FtpManager, AControlConnectionToAnotherMachineIsMadeByTheWorker) {
  mode(0);
  auto manager = make();
  // A documentation address: nothing answers there, at once or ever.
  EXPECT_EQ(QB_TCPMANAGER::kConnectStarted, manager->notifyTcpConnectRequest(21, "192.0.2.1"));
  EXPECT_EQ("TCP接続(外部): 192.0.2.1 ポート番号=21", events.lines.back());
  ASSERT_NE(nullptr, manager->getMainSocket());
  EXPECT_EQ(QB_SOCKETTCP::kKindClient, manager->getMainSocket()->getSocketKind());
  // The connect may still be pending here, so closeAll must be able to stop a worker in the middle
  // of one.
  manager->closeAll();
}

TEST_F(FtpManager, DisconnectStopsTheMainEndpointWhateverThePort) {
  mode(0);
  auto manager = make();
  manager->notifyTcpDisconnect(9);
  EXPECT_TRUE(events.lines.empty());
  Listener ftpServer;
  ASSERT_EQ(1, manager->notifyTcpConnectRequest(ftpServer.port(), "127.0.0.1"));
  int s = ftpServer.accept();
  // 9 is neither the service port nor the connected one. The number does not choose what to stop;
  // it only appears in the event line.
  manager->notifyTcpDisconnect(9);
  EXPECT_EQ("TCP切断: ポート番号=9", events.lines.back());
  EXPECT_EQ(0, manager->getMainSocket()->isRunning());
  EXPECT_TRUE(closedByPeer(s));
  close(s);
}

TEST_F(FtpManager, DataLinkReplyAndDisconnectWithoutAnEndpoint) {
  mode(0);
  auto manager = make();
  manager->notifyDataLinkConnectReply(5001, 1);
  manager->notifyDataLinkDisconnect(5001);
  manager->notifyTcpConnectReply(21, 1);
  // A data link reply is traced with the text of notifyTcpConnectReply, so port 5001 is what tells
  // it from the call for 21.
  EXPECT_EQ(1, trace.count("TCPMANAGER:notifyTcpConnectReply() port:5001, repCode:1\n"));
  EXPECT_TRUE(events.lines.empty());
  EXPECT_EQ(nullptr, manager->getDataLinkSocket());
}

TEST_F(FtpManager, ListenerThatCannotBeMadeAnswersMinusOneAndWritesNothing) {
  mode(0);
  auto manager = make();
  sockaddr_in foreign{};
  foreign.sin_family = AF_INET;
  inet_aton("203.0.113.77", &foreign.sin_addr);
  // Binding to this documentation address normally fails, which is the failure the test needs. The
  // probe finds machines where it works; there the listener would succeed, so the test is skipped.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool local = bind(probe, reinterpret_cast<sockaddr*>(&foreign), sizeof foreign) == 0;
  close(probe);
  if (local) GTEST_SKIP() << "203.0.113.77 is an address of this machine";
  // The address is passed in network byte order, as it stands in sockaddr_in.
  manager->setDataLinkBindAddress(foreign.sin_addr.s_addr);
  // The caller learns of the failure from -1 alone, as no event line is written. An endpoint
  // object exists afterwards, but it does not run.
  EXPECT_EQ(-1, manager->openDataLinkServer(5001));
  EXPECT_TRUE(events.lines.empty());
  EXPECT_EQ(0, manager->getDataLinkSocket()->isRunning());
}

// The local FTP program is on this machine: nobody on another address, not even another
// loopback address, may connect to a data link first and take the transfer.
TEST_F(FtpManager, DataLinkListenerTakesConnectionsOnLoopbackOnly) {
  mode(0);
  QB_TCPMANAGERFORFTP manager(kFtpPort);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), manager.getDataLinkBindAddress());
  const int chosen = manager.openDataLinkServer(5001);
  ASSERT_GT(chosen, 0);
  std::vector<std::uint32_t> others = {inet_addr("127.0.0.2")};
  std::uint32_t outward = QB_SOCKETTCP::getLocalAddress();
  if (outward != 0 && outward != htonl(INADDR_LOOPBACK)) others.push_back(outward);
  for (std::uint32_t address : others) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(chosen));
    to.sin_addr.s_addr = address;
    EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to))
        << inet_ntoa(to.sin_addr);
    // Refused is the exact result wanted: a missing route or a timeout would also fail the connect
    // but prove nothing about the listener.
    EXPECT_EQ(ECONNREFUSED, errno) << inet_ntoa(to.sin_addr);
    close(fd);
  }
  int client = connectTo(chosen);
  EXPECT_GE(client, 0);
  Packet request;
  ASSERT_TRUE(waitPacket(manager.getDataLinkSocket()->sendQueue(), &request));
  EXPECT_TRUE(request.isControl(2, 1));
  if (client >= 0) close(client);
  manager.closeAll();
}

// Active mode: the client-mode side (listening) serves the port its FTP client named in PORT;
// passive mode: the server-mode side serves the port its FTP server named in 227.
TEST_F(FtpManager, DataLinkRequestIsServedOnlyForAnAnnouncedPortAndOnce) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "active mode, client-mode side" : "passive mode, server-mode side");
    std::unique_ptr<QB_TCPMANAGERFORFTP> manager;
    ASSERT_NO_FATAL_FAILURE(withControl(listening, &manager));
    Listener announced;
    Listener stray;  // another service of this machine
    manager->addAnnouncedPort(announced.port());
    // The stray port has a live listener, so a connect would succeed. Only the announcement check
    // can cause this refusal.
    expectRefused(*manager, stray, "a port nobody announced");

    ASSERT_EQ(1, manager->notifyDataLinkConnectRequest(announced.port(), "127.0.0.1"));
    int data = announced.accept();
    ASSERT_GE(data, 0);
    QB_SOCKETTCP* link = manager->getDataLinkSocket();
    // The first request used the announcement up, so the port just served is now refused. The
    // refusal has to come before the running link is touched, or its transfer would be cut.
    expectRefused(*manager, announced, "the same port again");
    // The refusal leaves the link that runs alone.
    EXPECT_EQ(1, link->isRunning());
    putData(link->receiveQueue(), 4, announced.port(), "still here");
    EXPECT_EQ("still here", readBytes(data, 10));
    close(data);
    manager->closeAll();
    close(control_);
    // The next round stores a new socket here, and TearDown closes only what is still set.
    control_ = -1;
  }
}

TEST_F(FtpManager, PortsAreForgottenWhenTheControlConnectionEnds) {
  // Each case ends the control connection or its announcements in another way, and all must lead
  // to the same refusal. The step returns nothing, because ASSERT macros work only in void
  // functions.
  struct Case {
    const char* what;
    bool listening;
    std::function<void(FtpManager&, QB_TCPMANAGERFORFTP&)> end;
  };
  const Case cases[] = {
      {"the local FTP server closes", false,
       [](FtpManager& t, QB_TCPMANAGERFORFTP& m) {
         close(t.control_);
         t.control_ = -1;
         ASSERT_TRUE(waitFor([&] { return m.getMainSocket()->getConnectState() == 0; }));
       }},
      {"the local FTP client closes", true,
       [](FtpManager& t, QB_TCPMANAGERFORFTP& m) {
         close(t.control_);
         t.control_ = -1;
         // A listening endpoint goes back to accepting when its client leaves, so it need not ever
         // show 0. The wait is therefore for leaving state 2.
         ASSERT_TRUE(waitFor([&] { return m.getMainSocket()->getConnectState() != 2; }));
       }},
      {"the peer's disconnect", false,
       [](FtpManager&, QB_TCPMANAGERFORFTP& m) { m.notifyTcpDisconnect(21); }},
      {"a new control connection", false,
       [](FtpManager& t, QB_TCPMANAGERFORFTP& m) {
         close(t.control_);
         // A control connection is up again after this step, so the refusal that follows cannot
         // come from a missing one. It shows that ports announced under the old connection do not
         // carry over to the new one.
         ASSERT_EQ(1, m.notifyTcpConnectRequest(t.ftpServer_.port(), "127.0.0.1"));
         t.control_ = t.ftpServer_.accept();
       }},
      {"the stream sent the connection's end", true,
       [](FtpManager&, QB_TCPMANAGERFORFTP& m) { m.forgetAnnouncedPorts(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<QB_TCPMANAGERFORFTP> manager;
    ASSERT_NO_FATAL_FAILURE(withControl(c.listening, &manager));
    Listener announced;
    manager->addAnnouncedPort(announced.port());
    ASSERT_NO_FATAL_FAILURE(c.end(*this, *manager));
    expectRefused(*manager, announced, c.what);
    manager->closeAll();
    if (control_ >= 0) close(control_);
    control_ = -1;
  }
}

TEST_F(FtpManager, NoControlConnectionNoDataLink) {
  // Client mode before the peer's answer: the local client is accepted, nothing is carried yet.
  mode(1);
  auto manager = make(freePort());
  manager->openServer();
  control_ = connectTo(manager->getServicePort());
  ASSERT_GE(control_, 0);
  // State 2 is reached on accepting the client, before the peer's answer. It is therefore not
  // enough to allow a data link, and the request below is still refused.
  ASSERT_TRUE(waitFor([&] { return manager->getMainSocket()->getConnectState() == 2; }));
  Listener announced;
  manager->addAnnouncedPort(announced.port());
  expectRefused(*manager, announced, "before the peer answered");
  // The trace names the reason, which tells this refusal from that of an unannounced port.
  EXPECT_EQ(1, trace.count(fmt("TCPMANAMGER:data-link port%d refused: no control connection\n",
                               announced.port())));
  manager->closeAll();

  mode(0);
  auto fresh = make();
  // The port is announced to this manager too, so the missing main endpoint is the only reason
  // left for a refusal.
  fresh->addAnnouncedPort(announced.port());
  expectRefused(*fresh, announced, "no main endpoint at all");
}

TEST_F(FtpManager, OnlyTheNewestAnnouncementsAreKept) {
  auto manager = make();
  // Two more than the list holds: with N places, ports 1 to N+2 go in, 1 and 2 drop out, and 3 to
  // N+2 remain, oldest first.
  const int count = static_cast<int>(QB_TCPMANAGERFORFTP::kAnnouncedPorts) + 2;
  for (int port = 1; port <= count; ++port) manager->addAnnouncedPort(port);
  std::vector<int> expected;
  for (int port = 3; port <= count; ++port) expected.push_back(port);
  EXPECT_EQ(expected, manager->getAnnouncedPorts());
  EXPECT_EQ(1, trace.count("TCPMANAMGER:announced data port1 forgotten\n"));
}
