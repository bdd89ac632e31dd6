// One stream carries one connection after another: what the peer still sends for a connection
// that has ended must not block the stream for the next one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "model_fixture.h"
#include "platform/sockerr.h"
#include "support/qb_que.h"
#include "tcp/qb_tcpmanagerforftp.h"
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

namespace {

constexpr int kListenMode = 2;

// A side that listens asks the peer for connections; it never makes one on the peer's word.
TEST_F(ModelTest, ConnectRequestToAListeningSideIsRefusedAndTheListenerStays) {
  settings.appMode = 1;
  settings.clientPort = closedPort();
  QB_SKYPESTREAM* stream = openStream(/*real=*/true);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->getTcpManager()->getListenMode(), kListenMode);
  QB_SOCKETTCP* main = stream->getTcpManager()->getMainSocket();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(
      tcptest::waitFor([&] { return main->getConnectState() == QB_SOCKETTCP::kAccepting; }));

  // A local program is connected and relaying when the peer's request comes.
  int local = tcptest::connectTo(settings.clientPort);
  ASSERT_GE(local, 0);
  ASSERT_TRUE(tcptest::waitFor([&] {
    runFor(20);
    return !writes().empty();
  }));
  hold(replyPacket(settings.clientPort, tunnel::kResultOk));
  runFor(40);
  recorder.commands.clear();
  readsSeen = 0;
  eventLog.lines.clear();

  for (int i = 0; i < 3; ++i)
    hold(controlPacket(tunnel::kMainControl, tunnel::kConnectRequest, 2401, 0));
  runFor(100);

  std::vector<tunnel::PacketHeader> replies = writtenHeaders();
  ASSERT_EQ(replies.size(), 3u);
  for (const tunnel::PacketHeader& r : replies) {
    EXPECT_EQ(r.kind, tunnel::kMainControl);
    EXPECT_EQ(r.code, tunnel::kConnectReply);
    EXPECT_EQ(r.port, 2401);
    EXPECT_EQ(r.result, tunnel::kResultNg);
    EXPECT_EQ(r.errorNumber, platform::WSAECONNREFUSED);
  }
  // One line in full, the others folded into one at the end of the window.
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続要求を拒否(待ち受け側): Port=2401"), 1);
  EXPECT_EQ(stream->getTcpManager()->getMainSocket(), main);
  EXPECT_EQ(main->getSocketKind(), QB_SOCKETTCP::kKindServer);
  // The local connection still relays, and the listener still takes the next program.
  hold(dataPacket(tunnel::kMainData, settings.clientPort, "still here", 0));
  runFor(40);
  EXPECT_EQ(tcptest::readBytes(local, 10), "still here");
  ::close(local);
  ASSERT_TRUE(tcptest::waitFor([&] {
    runFor(20);
    return main->getConnectState() == QB_SOCKETTCP::kAccepting;
  }));
  int next = tcptest::connectTo(settings.clientPort);
  EXPECT_GE(next, 0);
  if (next >= 0) ::close(next);
  runFor(QB_REFUSALFOLDS::kFoldTicks * QB_A2AMODEL::kTickMs);
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続要求を拒否(待ち受け側): Port=2401 他2件"), 1);
  model->resetAll();
}

// The control connection of an FTP stream has its own manager: the same rule holds for it.
TEST_F(ModelTest, ConnectRequestToAListeningFtpSideNeverReachesTheManager) {
  settings.appMode = 1;
  settings.ftpName = kApp;
  QB_SKYPESTREAM* stream = openStream();
  ASSERT_NE(stream, nullptr);
  auto ftp = std::make_unique<QB_TCPMANAGERFORFTP>(QB_SKYPESTREAM::kFtpServicePort);
  QB_TCPMANAGERFORFTP* manager = ftp.get();
  stream->setTcpManager(std::move(ftp));  // not opened: nothing listens on 21 here
  ASSERT_EQ(manager->getListenMode(), kListenMode);
  feed(controlPacket(tunnel::kMainControl, tunnel::kConnectRequest, 21, 0));
  EXPECT_EQ(manager->getMainSocket(), nullptr);
  std::vector<tunnel::PacketHeader> replies = writtenHeaders();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, tunnel::kResultNg);
  EXPECT_EQ(replies[0].port, 21);
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続要求を拒否(待ち受け側): Port=21"), 1);
  EXPECT_EQ(trace.countContaining("TCPMANAMGER:notifyTcpConnectRequest"), 0);
}

// A side that connects out never asked for a reply; one from the peer changes nothing.
TEST_F(ModelTest, ConnectReplyToASideThatConnectsOutIsIgnored) {
  for (int result : {1, 2}) {
    SCOPED_TRACE(result);
    model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS");
    sequence = 0;
    openStream();
    ASSERT_NE(manager->getListenMode(), kListenMode);
    QB_SOCKETTCP* main = addConnectingMain();
    ASSERT_EQ(
        main->receiveQueue()->enqueue(dataPacket(tunnel::kMainData, 2401, "queued", 0).data(), 46),
        1);
    feed(replyPacket(2401, result));
    EXPECT_TRUE(manager->calls.empty());
    EXPECT_EQ(main->getReplyState(), 0);
    EXPECT_EQ(main->receiveQueue()->freeEntries(), QB_QUE::kEntries - 1);
  }
  // The first in full, the second folded at the end of the window.
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続応答を無視(要求していない): Port=2401"), 1);
  for (int t = 0; t < QB_REFUSALFOLDS::kFoldTicks; ++t) model->timerTick();
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続応答を無視(要求していない): Port=2401 他1件"), 1);
}

}  // namespace
