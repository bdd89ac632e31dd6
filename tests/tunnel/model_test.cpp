/*
 * Puts the tunnel model through the messenger's reports and checks what each one leaves behind. A
 * text goes in through notifyA2Adata, or as a stamped packet through feed, and travels by
 * application name to the stream, and from there to the TCP manager or an endpoint's receive
 * queue. The effects are read from the recorded commands, the trace, the event log, the test
 * manager's call list and the queues. Cases that share one test close the stream with an empty
 * STREAMS report, set sequence back to 0 and call openStream, because a new stream counts its
 * packets from 0 and a new test manager starts with an empty call list.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "support/qb_que.h"
#include "tcp/qb_tcpmanagerforftp.h"

using namespace tunneltest;

namespace {

// The model must act only on reports that name its own application. The report for another name
// opens no stream, so the single stream change counted at the end comes from the one report that
// does match.
TEST_F(ModelTest, RoutesApplicationReportsByName) {
  model->notifyConnectStatsuChange(1);
  ASSERT_EQ(recorder.commands, std::vector<std::string>{"CREATE APPLICATION PontraForZev2000"});
  model->notifyA2Adata("CREATE APPLICATION PontraForZev2000");
  EXPECT_EQ(model->application(0).getCreated(), 1);

  model->notifyA2Adata("APPLICATION Other STREAMS bob:1");
  // A DELETE report that comes while no stream is open must not bring one into being either.
  model->notifyA2Adata("DELETE APPLICATION PontraForZev2000");
  EXPECT_EQ(model->hasAnyStream(), 0);
  model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS bob:1");
  EXPECT_EQ(model->hasAnyStream(), 1);
  EXPECT_EQ(listener.streamChanges, 1);

  feed(controlPacket(tunnel::kNull, 0, 0, 0));
  EXPECT_EQ(trace.count("receive NULL packet !\n"), 1);

  // The trace line carries the whole rejected text, so each of the two inputs is counted by a line
  // of its own.
  for (const char* text : {"ALTER USER x", "HELLO there"}) {
    model->notifyA2Adata(text);
    EXPECT_EQ(
        trace.count(std::string("QB_A2AMODEL::notifyA2Adata():未サポート書式：") + text + "\n"), 1);
  }
}

// Status 1 has the application created each time it is reported, not just the first time. Three
// changes give two commands in all, which also shows that status 2 sends nothing.
TEST_F(ModelTest, EveryAttachCreatesTheApplicationsAgain) {
  model->notifyConnectStatsuChange(1);
  model->notifyConnectStatsuChange(2);
  model->notifyConnectStatsuChange(1);
  EXPECT_EQ(recorder.count("CREATE APPLICATION PontraForZev2000"), 2);
  EXPECT_EQ(recorder.commands.size(), 2u);
  EXPECT_EQ(model->getConnectStatus(), 1);
}

// The indices lie on both sides of the valid range. A query outside it must answer 0 and not reach
// for an application that does not exist.
TEST_F(ModelTest, IndicatorQueriesOutsideTheApplicationsAnswerZero) {
  for (int index : {-1, 5})
    EXPECT_EQ(model->isTcpConnected(index) + model->isTcpWaiting(index) +
                  model->isPeerTcpConnected(index),
              0);
}

TEST_F(ModelTest, ConnectSelectedUserConnectsOnlyWithoutAStream) {
  // SetUp has already announced bob and carol, so the empty list and the reset are needed to get
  // back to a state with nobody to connect to.
  QB_SKYPEMODEL::getInstance()->notifyUsers("");
  QB_SKYPEMODEL::getInstance()->reset();
  model->connectSelectedUser();
  EXPECT_EQ(recorder.count("ALTER APPLICATION"), 0);

  QB_SKYPEMODEL::getInstance()->notifyUsers("bob,carol");
  // Cleared so that the exact comparison below sees only what connectSelectedUser sends.
  recorder.commands.clear();
  model->connectSelectedUser();
  EXPECT_EQ(recorder.commands,
            std::vector<std::string>{"ALTER APPLICATION PontraForZev2000 CONNECT bob"});
  // openStream empties the command list as its last step, so the count of 0 is about the second
  // connectSelectedUser alone.
  openStream();
  model->connectSelectedUser();
  EXPECT_EQ(recorder.count("ALTER APPLICATION PontraForZev2000 CONNECT"), 0);
  model->disconnectAll();
  // The whole list is compared: the disconnect names the stream as user and number, and the
  // refused connect before it has left no command at all.
  EXPECT_EQ(recorder.commands,
            std::vector<std::string>{"ALTER APPLICATION PontraForZev2000 DISCONNECT bob:1"});
}

// The manual clock alone moves this test. With 20 ms ticks, 600 ticks (12000 ms) pass in silence
// and tick 601 writes the keep-alive.
TEST_F(ModelTest, TimersDriveTheStreamsAndTheTransferRate) {
  QB_SKYPESTREAM* stream = openStream();
  ASSERT_NE(stream, nullptr);
  loopScope.loop.advance(20 * 600);
  EXPECT_TRUE(writes().empty());
  loopScope.loop.advance(20);
  ASSERT_EQ(writes().size(), 1u);  // the keep-alive
  // The test manager has no main endpoint, so these four bytes reach no queue, yet they still
  // count as received.
  feed(dataPacket(tunnel::kMainData, 2401, "abcd", 0));
  // Drops whatever the listener gathered during the first 12 seconds. The clock then runs from
  // 12020 to 13020 ms, which holds exactly one rate report, for application 0.
  listener.rates.clear();
  listener.receivedTotal = 0;
  loopScope.loop.advance(1000);
  EXPECT_EQ(listener.rates, std::vector<int>{0});
  // Only the payload counts: four bytes, without the 40 of the header.
  EXPECT_EQ(listener.receivedTotal, 4.0);
}

// The port was bound once and closed, so the connect is refused at once. The reply is already
// written when feed returns; no tick is needed for it.
TEST_F(ModelTest, ConnectRequestToADownServiceRepliesWithTheSocketError) {
  settings.serverPort = closedPort();
  openStream(/*real=*/true);
  feed(controlPacket(tunnel::kMainControl, tunnel::kConnectRequest, 2401, 0));

  EXPECT_EQ(trace.count("A2A RECIEV CONNECT-REQUEST:port:2401\n"), 1);
  ASSERT_EQ(writes().size(), 1u);
  // The vector from packetOfWrite lives only until the end of this statement, so the header is
  // taken out of it here and not through a kept pointer.
  tunnel::PacketHeader reply = tunnel::readHeader(packetOfWrite(writes()[0]).data(), 40);
  EXPECT_EQ(reply.kind, tunnel::kMainControl);
  EXPECT_EQ(reply.code, tunnel::kConnectReply);
  EXPECT_EQ(reply.port, 2401);  // the request's port, not the one connected to
  EXPECT_EQ(reply.result, tunnel::kResultNg);
  // The error travels under its Windows Sockets number, not as the local errno.
  EXPECT_EQ(reply.errorNumber, platform::WSAECONNREFUSED);
  std::string line =
      "bob:TCP接続要求: localhost Port=" + std::to_string(settings.serverPort) + " 接続に失敗";
  EXPECT_EQ(eventLog.count("EV", line), 1);
}

// A listening socket is enough to play the service: the kernel completes the connection from the
// backlog, so the model gets its OK although nobody calls accept. The local variable hides the
// fixture's member of the same name.
TEST_F(ModelTest, ConnectRequestToARunningServiceRepliesOk) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // The bind asked for port 0, so the system picked a free one, and the settings must be given the
  // number that getsockname returned.
  settings.serverPort = ntohs(address.sin_port);

  openStream(/*real=*/true);
  feed(controlPacket(tunnel::kMainControl, tunnel::kConnectRequest, 2401, 0));
  ASSERT_EQ(writes().size(), 1u);
  tunnel::PacketHeader reply = tunnel::readHeader(packetOfWrite(writes()[0]).data(), 40);
  EXPECT_EQ(reply.result, tunnel::kResultOk);
  EXPECT_EQ(reply.errorNumber, 0);
  std::string line =
      "bob:TCP接続要求: localhost Port=" + std::to_string(settings.serverPort) + " 接続";
  EXPECT_EQ(eventLog.count("EV", line), 1);
  model->resetAll();  // stops the endpoint before the listener goes
  ::close(listener);
}

// One packet of each sort goes to the test manager, which only writes down its calls. The unknown
// code leaves no entry in that list, and the order of the entries is the order of feeding.
TEST_F(ModelTest, RepliesAndDataLinkControlReachTheManager) {
  settings.appMode = 1;  // a side that listens: replies are for it
  settings.clientPort = closedPort();
  openStream();
  manager->addLink();
  feed(controlPacket(tunnel::kMainControl, tunnel::kConnectReply, 2401, 0));
  feed(controlPacket(tunnel::kLinkControl, tunnel::kConnectRequest, 3000, 0));
  feed(controlPacket(tunnel::kLinkControl, tunnel::kConnectReply, 3001, 0));
  feed(controlPacket(tunnel::kMainControl, 9, 2401, 0));  // unknown code: ignored
  std::vector<std::string> expected = {"reply 2401 0", "link request 3000 localhost",
                                       "link reply 3001 0"};
  EXPECT_EQ(manager->calls, expected);
  // Only the link's connect request is answered. The two replies must not be answered in turn, or
  // both sides would keep writing to each other.
  ASSERT_EQ(writes().size(), 1u);
  tunnel::PacketHeader reply = tunnel::readHeader(packetOfWrite(writes()[0]).data(), 40);
  EXPECT_EQ(reply.kind, tunnel::kLinkControl);
  EXPECT_EQ(reply.port, 3000);
  EXPECT_EQ(reply.result, tunnel::kResultOk);
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続要求(d-link): localhost Port=3000 接続"), 1);
}

// A disconnect goes behind the data already waiting, so that this data is delivered first. With no
// room left, or with no endpoint, the manager is told directly instead.
TEST_F(ModelTest, DisconnectIsQueuedWhileTheQueueHasRoom) {
  struct Case {
    bool endpoint;
    int waiting;
    const char* line;
  };
  // The queue holds 30 entries: with 29 waiting the disconnect takes the last one, with 30 it has
  // to go round the queue.
  const Case cases[] = {
      {true, 29, "PEERからのDISCONNECTをQUEしました\n"},
      {true, 30, "PEERからのDISCONNECTをTCPMANAGERに通知しました\n"},
      {false, 0, "PEERからのDISCONNECTをオブジェクト設定がないのでTCPMANAGERに通知しました\n"},
  };
  for (const Case& c : cases) {
    // The cases repeat the same lines for the same contact, and within one window these would be
    // folded and the counts of 1 would fail.
    nextFoldWindow();
    sequence = 0;
    model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS");
    openStream();
    QB_SOCKETTCP* main = c.endpoint ? manager->addMain() : nullptr;
    unsigned char filler[40] = {};
    for (int i = 0; i < c.waiting; ++i) main->receiveQueue()->enqueue(filler, 40);
    trace.clear();
    eventLog.lines.clear();
    feed(controlPacket(tunnel::kMainControl, tunnel::kDisconnect, 2401, 0));
    EXPECT_EQ(trace.count("A2A RECIEV DISCONNECT-REQUEST:port:2401\n"), 1) << c.waiting;
    EXPECT_EQ(trace.count(c.line), 1) << c.waiting;
    bool queued = c.endpoint && c.waiting < 30;
    if (main) {
      // Full in both endpoint cases: 29 and the disconnect make 30, and 30 were there from the
      // start.
      EXPECT_EQ(main->receiveQueue()->freeEntries(), 0) << c.waiting;
    }
    EXPECT_EQ(manager->calls,
              queued ? std::vector<std::string>{} : std::vector<std::string>{"disconnect 2401"});
    EXPECT_EQ(eventLog.count("EV", "bob:TCP切断要求: localhost Port=2401 切断"), 1);
  }
}

// Connections follow each other on one port: a disconnect the peer sends for the connection
// before must not end the next one, which still waits for its connect reply.
TEST_F(ModelTest, DisconnectWhileAListeningEndpointAwaitsItsReplyIsDropped) {
  // The state of the reply and the outcome for the disconnect, as the table below pairs them.
  enum Reply { kNone, kOk, kNg };
  enum Result { kDropped, kQueued, kNotified };
  struct Case {
    bool listening;
    Reply reply;
    bool full;
    Result result;
  };
  // A listening endpoint without a reply drops the disconnect whether or not the queue has room.
  // Once a reply is in, OK or NG, room alone decides between queueing and telling the manager. An
  // outgoing endpoint awaits no reply, so its missing one changes nothing.
  const Case cases[] = {
      {true, kNone, false, kDropped},  {true, kNone, true, kDropped},
      {true, kOk, false, kQueued},     {true, kNg, false, kQueued},
      {true, kOk, true, kNotified},    {false, kNone, false, kQueued},
      {false, kNone, true, kNotified},
  };
  const std::string dropped = "PEERからのDISCONNECTは接続応答の前なので破棄しました\n";
  for (const Case& c : cases) {
    std::string name = std::string(c.listening ? "listening" : "outgoing") + " reply " +
                       std::to_string(c.reply) + (c.full ? " full" : "");
    nextFoldWindow();
    sequence = 0;
    model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS");
    openStream();
    QB_SOCKETTCP* main = manager->addMain();
    // Creating the client succeeds although nothing listens on the port: the test never calls
    // executeSocketOnConnect, and needs only the endpoint's kind.
    ASSERT_EQ(c.listening ? main->createServerAnyPort(2401)
                          : main->createClient(closedPort(), "127.0.0.1"),
              1)
        << name;
    ASSERT_EQ(main->getSocketKind(),
              c.listening ? QB_SOCKETTCP::kKindServer : QB_SOCKETTCP::kKindClient);
    // Puts every case in the same state first, so that a reply is present only where the case sets
    // one.
    main->clearReply();
    if (c.reply == kOk) main->setReplyOk();
    if (c.reply == kNg) main->setReplyNg();
    unsigned char filler[40] = {};
    if (c.full)
      while (main->receiveQueue()->hasRoom()) main->receiveQueue()->enqueue(filler, 40);
    // Taken after the filling, so the check below is a difference: an empty queue goes from 30 to
    // 29 when the disconnect is queued, and a full one stays at 0.
    int freeBefore = main->receiveQueue()->freeEntries();
    trace.clear();
    eventLog.lines.clear();

    feed(controlPacket(tunnel::kMainControl, tunnel::kDisconnect, 2401, 0));

    // The request is traced in every case, also when it is then dropped. The event log differs: it
    // tells the user of a disconnect only when one takes effect.
    EXPECT_EQ(trace.count("A2A RECIEV DISCONNECT-REQUEST:port:2401\n"), 1) << name;
    EXPECT_EQ(trace.count(dropped), c.result == kDropped ? 1 : 0) << name;
    EXPECT_EQ(trace.count("PEERからのDISCONNECTをQUEしました\n"), c.result == kQueued ? 1 : 0)
        << name;
    EXPECT_EQ(main->receiveQueue()->freeEntries(), freeBefore - (c.result == kQueued ? 1 : 0))
        << name;
    EXPECT_EQ(manager->calls, c.result == kNotified ? std::vector<std::string>{"disconnect 2401"}
                                                    : std::vector<std::string>{})
        << name;
    EXPECT_EQ(eventLog.count("EV", "bob:TCP切断要求: localhost Port=2401 切断"),
              c.result == kDropped ? 0 : 1)
        << name;
  }
}

// The whole sequence on one listening endpoint: the previous connection's disconnect comes
// first and is dropped, the reply comes, then the new connection's own disconnect is queued.
TEST_F(ModelTest, ListeningEndpointQueuesTheDisconnectThatFollowsItsReply) {
  // Client mode, so that the connect reply fed below is one this side waits for.
  settings.appMode = 1;
  settings.clientPort = closedPort();
  openStream();
  QB_SOCKETTCP* main = manager->addMain();
  ASSERT_EQ(main->createServerAnyPort(2401), 1);
  main->clearReply();  // as after an accept
  feed(controlPacket(tunnel::kMainControl, tunnel::kDisconnect, 2401, 0));
  // The early disconnect has left no entry, so it cannot surface later and end the new connection.
  EXPECT_EQ(main->receiveQueue()->freeEntries(), QB_QUE::kEntries);
  feed(controlPacket(tunnel::kMainControl, tunnel::kConnectReply, 2401, 0));
  EXPECT_EQ(manager->calls, std::vector<std::string>{"reply 2401 0"});
  main->setReplyOk();  // what the real manager does with the reply
  feed(controlPacket(tunnel::kMainControl, tunnel::kDisconnect, 2401, 0));
  ASSERT_EQ(main->receiveQueue()->freeEntries(), QB_QUE::kEntries - 1);
  // dequeue is told no length, so the buffer has to be as large as the largest entry.
  std::vector<unsigned char> entry(QB_QUE::kEntrySize);
  ASSERT_EQ(main->receiveQueue()->dequeue(entry.data()), 1);
  // The disconnect waits in the queue as a packet with its own header, which is how the endpoint
  // can tell it from data when its turn comes.
  tunnel::PacketHeader queued = tunnel::readHeader(entry.data(), 40);
  EXPECT_EQ(queued.kind, tunnel::kMainControl);
  EXPECT_EQ(queued.code, tunnel::kDisconnect);
  // One line of each kind for two disconnects: the first was dropped, the second reported.
  EXPECT_EQ(trace.count("PEERからのDISCONNECTは接続応答の前なので破棄しました\n"), 1);
  EXPECT_EQ(eventLog.count("EV", "bob:TCP切断要求: localhost Port=2401 切断"), 1);
}

// A data link listens for one connection only, so its disconnects keep their old path.
TEST_F(ModelTest, DataLinkDisconnectIsQueuedWhateverTheReplyState) {
  // Both endpoints listen and both lack a reply, so neither the link's own state nor that of the
  // main endpoint may hold the disconnect back. The packet's kind sends it to the link, and the
  // main queue stays untouched.
  openStream();
  QB_SOCKETTCP* main = manager->addMain();
  QB_SOCKETTCP* link = manager->addLink();
  ASSERT_EQ(main->createServerAnyPort(2401), 1);
  ASSERT_EQ(link->createServerAnyPort(5001), 1);
  main->clearReply();
  link->clearReply();
  feed(controlPacket(tunnel::kLinkControl, tunnel::kDisconnect, 5001, 0));
  EXPECT_EQ(link->receiveQueue()->freeEntries(), QB_QUE::kEntries - 1);
  EXPECT_EQ(main->receiveQueue()->freeEntries(), QB_QUE::kEntries);
  EXPECT_TRUE(manager->calls.empty());
  EXPECT_EQ(trace.countContaining("破棄しました"), 0);
  EXPECT_EQ(eventLog.count("EV", "bob:TCP切断要求(d-link): localhost Port=5001 切断"), 1);
}

// Data that comes before the main endpoint exists is dropped and not kept for later: the queue
// afterwards holds only the second packet.
TEST_F(ModelTest, MainDataNeedsAMainEndpointAndIsQueuedWithItsOwnSize) {
  openStream();
  feed(dataPacket(tunnel::kMainData, 2401, "lost", 0));
  EXPECT_EQ(trace.countContaining("main data without a main endpoint dropped"), 1);

  // An endpoint whose connect is still under way does not empty its queue, so the entry can be
  // examined without a race against its thread.
  QB_SOCKETTCP* main = addConnectingMain();
  QB_SOCKETTCP* link = manager->addLink();
  feed(dataPacket(tunnel::kMainData, 2401, "kept", 0));
  EXPECT_EQ(link->receiveQueue()->freeEntries(), 30);
  ASSERT_EQ(main->receiveQueue()->freeEntries(), 29);
  // The filling of 0xEE makes sure that the length and text checked below were written by dequeue.
  std::vector<unsigned char> entry(QB_QUE::kEntrySize, 0xEE);
  ASSERT_EQ(main->receiveQueue()->dequeue(entry.data()), 1);
  EXPECT_EQ(tunnel::readU16(entry.data(), tunnel::offset::payloadLength), 4);
  // The payload follows the 40-byte header, so the four letters are bytes 40 to 43.
  EXPECT_EQ(std::string(entry.begin() + 40, entry.begin() + 44), "kept");
}

TEST_F(ModelTest, FtpStreamCarriesTheControlPortOnBothSides) {
  QB_SKYPESTREAM* plain = openStream();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->getServerPort(), settings.serverPort);
  // The stream has to go first: a further report of the same bob:1 would not open a new one under
  // the changed settings.
  model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS");
  settings.ftpName = kApp;
  QB_SKYPESTREAM* ftp = openStream();
  ASSERT_NE(ftp, nullptr);
  EXPECT_EQ(ftp->getClientPort(), QB_SKYPESTREAM::kFtpServicePort);
  EXPECT_EQ(ftp->getServerPort(), QB_SKYPESTREAM::kFtpServicePort);
}

// Two disconnects that differ only in their port: 2121, the entry's client port, must leave no
// trace, and 21, the port of the FTP control connection, is taken.
TEST_F(ModelTest, FtpStreamIgnoresDisconnectsForOtherPorts) {
  settings.ftpName = kApp;
  settings.clientPort = 2121;  // the entry's port does not apply to an FTP stream
  openStream();
  manager->addMain();
  feed(controlPacket(tunnel::kMainControl, tunnel::kDisconnect, 2121, 0));
  EXPECT_EQ(trace.count("A2A RECIEV DISCONNECT-REQUEST:port:2121\n"), 0);
  feed(controlPacket(tunnel::kMainControl, tunnel::kDisconnect, 21, 0));
  EXPECT_EQ(trace.count("A2A RECIEV DISCONNECT-REQUEST:port:21\n"), 1);
}

// An entry with FTP=1 has ports of its own on each side (a client listens on 2121 while the
// server's FTP server is on 21): the far side's disconnect names its own port, and ends the
// control connection all the same.
TEST_F(ModelTest, FtpEntryStreamTakesTheDisconnectOfTheFarSidesPort) {
  // Here the application is an FTP one by its entry, not by its name, and neither of its own ports
  // is 21. The disconnect for 21 is accepted all the same, unlike the foreign port in the test
  // before.
  settings.ftpEntry = 0;
  settings.clientPort = 2121;
  settings.serverPort = 2121;
  openStream();
  QB_SOCKETTCP* main = addConnectingMain();
  feed(controlPacket(tunnel::kMainControl, tunnel::kDisconnect, 21, 0));
  EXPECT_EQ(trace.count("A2A RECIEV DISCONNECT-REQUEST:port:21\n"), 1);
  // Queued behind the data before it, for the endpoint's thread to end the connection.
  EXPECT_EQ(main->receiveQueue()->freeEntries(), QB_QUE::kEntries - 1);
}

// Only the FTP manager makes data links: a stream whose manager is another passes the text as
// it came, whatever the settings say (FtpStreamTest has the FTP manager's own rewriting).
TEST_F(ModelTest, StreamWithoutTheFtpManagerPassesFtpTextAsItCame) {
  // The last two numbers of a 227 reply are the port, high byte first: 19 * 256 + 137 = 5001.
  const std::string reply = "227 Entering Passive Mode (10,0,0,5,19,137).\r\n";
  for (const char* ftpName : {"", kApp}) {
    SCOPED_TRACE(ftpName);
    model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS");
    sequence = 0;
    settings.ftpName = ftpName;
    openStream();
    QB_SOCKETTCP* main = addConnectingMain();
    // A port other than the 5001 in the text, so that a rewritten reply could not pass for the
    // original one.
    manager->dataLinkPort = 6000;
    feed(dataPacket(tunnel::kMainData, 21, reply, 0));
    EXPECT_TRUE(manager->calls.empty());
    std::vector<unsigned char> entry(QB_QUE::kEntrySize);
    ASSERT_EQ(main->receiveQueue()->dequeue(entry.data()), 1);
    // The length is checked before the text, because the comparison below reads that many bytes
    // from the entry.
    ASSERT_EQ(tunnel::readU16(entry.data(), tunnel::offset::payloadLength), reply.size());
    EXPECT_EQ(std::string(entry.begin() + 40, entry.begin() + 40 + reply.size()), reply);
  }
}

// Both are checked, the service port and the class, since a plain manager could carry port 21 as
// well but would make no data links.
TEST_F(ModelTest, FtpStreamGetsAManagerForPort21) {
  settings.ftpName = kApp;
  QB_SKYPESTREAM* stream = openStream(/*real=*/true);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->isFtpStream(), 1);
  EXPECT_EQ(stream->getTcpManager()->getServicePort(), 21);
  EXPECT_NE(dynamic_cast<QB_TCPMANAGERFORFTP*>(stream->getTcpManager()), nullptr);
}

// Random headers: whatever lengths and kinds the peer claims, nothing is read or written
// outside the buffers (run under AddressSanitizer), and only whole packets reach a queue.
TEST_F(ModelTest, FuzzedHeadersStayInsideTheBuffers) {
  openStream();
  QB_SOCKETTCP* main = addConnectingMain();
  QB_SOCKETTCP* link = manager->addLink();
  // A fixed seed gives the same packets in each run, so a round number in a failure message leads
  // back to the same packet.
  std::mt19937 random(20261218);
  std::vector<unsigned char> entry(QB_QUE::kEntrySize);
  int queuedData = 0;
  int droppedData = 0;
  for (int round = 0; round < 3000; ++round) {
    // About a quarter of the packets are shorter than 64 bytes, to crowd the cases around the
    // 40-byte header; the others reach up to 32999 bytes.
    std::size_t decoded = random() % 4 == 0 ? random() % 64 : random() % 33000;
    std::vector<unsigned char> packet(decoded);
    for (auto& b : packet) b = static_cast<unsigned char>(random());
    // Small ranges for kind and code, as two random bytes would hardly ever hit a known value. The
    // length is tested first because these writes must stay inside the packet.
    if (decoded >= 14) {
      tunnel::writeU16(packet.data(), tunnel::offset::kind,
                       static_cast<std::uint16_t>(random() % 6));
      tunnel::writeU16(packet.data(), tunnel::offset::code,
                       static_cast<std::uint16_t>(random() % 5));
    }
    // Half of the longer packets claim a length within one byte of the truth: 100 bytes decoded
    // carry 60, and the claim is 59, 60 or 61. With no payload the lowest choice wraps round to
    // 65535, a claim far beyond the packet.
    if (decoded >= 4 && random() % 2 == 0) {
      std::size_t payload = decoded > 40 ? decoded - 40 : 0;
      tunnel::writeU16(packet.data(), tunnel::offset::payloadLength,
                       static_cast<std::uint16_t>(payload + random() % 3 - 1));
    }
    // One packet in eight keeps its random sequence number. The stamp needs the first 32 bytes, so
    // shorter packets go without it.
    if (decoded >= 32 && random() % 8 != 0) tunnel::stampSequence(packet.data(), sequence);
    manager->connectResult = static_cast<int>(random() % 2);
    // Emptied each round, so that an entry found below belongs to this packet and a full queue is
    // never the reason for a missing one.
    main->receiveQueue()->reset();
    link->receiveQueue()->reset();

    // Sent directly and not through feed, which stamps every packet and would write past the end
    // of a short one.
    model->notifyA2Adata(
        ("ALTER APPLICATION PontraForZev2000 READ bob:1 " + hexOf(packet)).c_str());
    ++sequence;

    tunnel::PacketHeader h = tunnel::readHeader(packet.data(), packet.size());
    // What the header claims, header and payload together. A packet shorter than 40 bytes counts
    // as one of 40: with 35 decoded, a claimed payload of 0 gives 40 and is whole, while a claim
    // of 1 gives 41 and is not. The sequence number plays no part in this.
    std::size_t size = 40 + h.payloadLength;
    bool whole = h.headerLength != 0 && size <= std::max<std::size_t>(decoded, 40) &&
                 size <= QB_QUE::kEntrySize;
    for (QB_SOCKETTCP* endpoint : {main, link}) {
      bool got = endpoint->receiveQueue()->dequeue(entry.data()) == 1;
      // For main data with a readable header the result is exact: queued if whole, dropped if not.
      // For other packets it is enough that nothing incomplete ever reaches a queue.
      if (endpoint == main && h.kind == tunnel::kMainData && h.headerLength != 0) {
        ASSERT_EQ(got, whole) << "round " << round;
        ++(whole ? queuedData : droppedData);
      }
      if (!got) continue;
      ASSERT_TRUE(whole) << "round " << round;
      // The entry must hold the packet's own bytes and zeros for those it lacked: 35 decoded bytes
      // queued as 40 end in five zeros, not in whatever lay behind the buffer.
      std::vector<unsigned char> expected(packet.begin(), packet.begin() + std::min(size, decoded));
      expected.resize(size, 0);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), entry.begin())) << "round " << round;
    }
  }
  // Guards the test itself: without these counts it would also pass if the random packets never
  // reached one of the paths.
  EXPECT_GT(queuedData, 0);
  EXPECT_GT(droppedData, 0);
  EXPECT_GT(trace.countContaining("QB_SKYPESTREAM::repRead() DROP"), 0);
}

}  // namespace

namespace {

TEST_F(ModelTest, ReleasedModelLeavesTheLinksUsers) {
  // Converted to the base pointer while the object still lives. After the release it serves only
  // as an address to search for and is not followed.
  QB_SKYPECOMUSER* released = model;
  QB_A2AMODEL::releaseInstance();
  model = nullptr;
  const auto& users = QB_SKYPECOM::getInstance()->users();
  EXPECT_EQ(std::find(users.begin(), users.end(), released), users.end());
  // A failed send tells every user 0; the released model must not be among them.
  EXPECT_EQ(QB_SKYPECOM::getInstance()->sendCommand("GET CURRENTUSERHANDLE"), 0);
}

}  // namespace
