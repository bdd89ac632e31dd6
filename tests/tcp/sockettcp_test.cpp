/*
 * Runs a socket endpoint against real loopback connections and checks its packets, its state and
 * its trace lines. The tests play the peer: they empty the send queue, fill the receive queue and
 * give the OK or NG answer. A listener goes through create, start, local connect, request, answer
 * and relay; an outgoing endpoint connects either on the caller's thread before it starts or on
 * its own thread. As the endpoint works on its own thread, the tests wait for a packet, a state or
 * a trace line before they check what follows from it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/sockerr.h"
#include "tcp/qb_sockettcp.h"
#include "tcp_fixture.h"

using namespace tcptest;

namespace {

constexpr int kPort = 4711;

// A listening endpoint on a system-chosen port whose packets carry kPort, with a local client
// connected and the peer's OK given.
struct RelayingListener {
  QB_SOCKETTCP ep;
  int client = -1;

  // Leaves the endpoint relaying with the request already taken, so the next packet a test sees
  // belongs to the relay itself. The wait for the CONNECT_OK line matters: setReplyOk only gives
  // the answer, and the thread acts on it later. A failed ASSERT returns from this function only,
  // so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void open(TraceLog& trace, int mainLink = 1) {
    ep.setMainLink(mainLink);
    ASSERT_EQ(1, ep.createServerAnyPort(kPort));
    ep.startThread();
    ASSERT_EQ(1, ep.isRunning());
    ASSERT_TRUE(waitFor([&] { return ep.getConnectState() == QB_SOCKETTCP::kAccepting; }));
    client = connectTo(ep.getListenPort());
    ASSERT_GE(client, 0);
    Packet request;
    ASSERT_TRUE(waitPacket(ep.sendQueue(), &request));
    // The first number is the packet kind: 1 for controls of the main link and 2 for those of a
    // data link, whose data packets are kinds 3 and 4. The second is 1 for a request, 2 for a
    // reply and 3 for a disconnect.
    ASSERT_TRUE(request.isControl(mainLink == 1 ? 1 : 2, 1));
    ASSERT_EQ(kPort, request.header.port);
    ep.setReplyOk();
    ASSERT_TRUE(trace.waitFor(fmt("Thread:CONNECT_OK detect:port:%d\n", kPort)));
  }
  ~RelayingListener() {
    // This runs before ep is destroyed, so the client closes while the endpoint still exists. A
    // test that closes the client itself sets it to -1, or the same descriptor number would be
    // closed twice.
    if (client >= 0) close(client);
  }
};

// Payload bytes of data packets taken from queue until `bytes` came; stops at any other packet.
std::string collectData(QB_QUE* queue, std::size_t bytes, int kind = 3) {
  std::string got;
  Packet p;
  // A timeout ends the loop with a short string, which the caller's comparison then reports. Whole
  // packets are added, so the result can be longer than asked if the last one holds more. A packet
  // of another kind is already off the queue when the loop stops.
  while (got.size() < bytes && waitPacket(queue, &p)) {
    EXPECT_EQ(kind, p.header.kind);
    EXPECT_EQ(kPort, p.header.port);
    EXPECT_LE(p.header.payloadLength, QB_SOCKETTCP::kReadSize);
    if (p.header.kind != kind) break;
    got += p.payload;
  }
  return got;
}

// With 5 descriptors open, opendir adds a sixth, 6 names are counted and 5 returned. The stream
// adds no entry to /proc/self/task, so callers counting threads add the 1 back. A folder that
// can't be opened gives -1.
int countEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory stream itself holds one descriptor
}

}  // namespace

TEST(SocketTcpListener, AsksPeerWaitsThenRelaysBothWaysByteExact) {
  TraceLog trace;
  QB_SOCKETTCP ep;
  ASSERT_EQ(1, ep.createServerAnyPort(kPort));
  ep.startThread();
  ASSERT_TRUE(waitFor([&] { return ep.getConnectState() == QB_SOCKETTCP::kAccepting; }));
  int client = connectTo(ep.getListenPort());
  ASSERT_GE(client, 0);

  Packet request;
  ASSERT_TRUE(waitPacket(ep.sendQueue(), &request));
  EXPECT_TRUE(request.isControl(1, 1));
  EXPECT_EQ(kPort, request.header.port);
  EXPECT_EQ(40, request.header.headerLength);
  EXPECT_EQ(2, request.header.fixedWord1);
  EXPECT_EQ(1, request.header.fixedWord2);
  EXPECT_EQ(QB_SOCKETTCP::kConnected, ep.getConnectState());

  // Without an answer the endpoint only waits: the client's bytes stay unread.
  ASSERT_TRUE(sendAll(client, "early"));
  // Three wait lines show that the thread went on waiting after the request. The queue is then
  // empty because the endpoint leaves the client's bytes alone, not because it had no time to read
  // them.
  ASSERT_TRUE(waitFor([&] { return trace.count("WaitConnectPeer") >= 3; }));
  EXPECT_EQ(QB_QUE::kEntries, ep.sendQueue()->freeEntries());
  EXPECT_EQ(0, ep.getReplyState());

  ep.setReplyOk();
  std::string toPeer = pattern(100000, 1);
  // A second thread sends, so a send that blocks can't keep this thread from emptying the queue.
  // "early" must come out ahead of these bytes, as it was sent before the answer.
  BackgroundSender writer(client, toPeer);
  EXPECT_EQ("early" + toPeer, collectData(ep.sendQueue(), 5 + toPeer.size()));
  writer.join();
  EXPECT_EQ(1, trace.count(fmt("Thread:CONNECT_OK detect:port:%d\n", kPort)));

  std::string toLocal = pattern(25000, 2);
  // 25000 bytes go in as packets of 10240, 10240 and 4520 bytes; the client sees one stream
  // without the packet borders.
  putData(ep.receiveQueue(), 3, kPort, toLocal.substr(0, 10240));
  putData(ep.receiveQueue(), 3, kPort, toLocal.substr(10240, 10240));
  putData(ep.receiveQueue(), 3, kPort, toLocal.substr(20480));
  EXPECT_EQ(toLocal, readBytes(client, toLocal.size()));

  // Bytes sent just before the close reach the queue ahead of the disconnect.
  ASSERT_TRUE(sendAll(client, "tail"));
  close(client);
  EXPECT_EQ("tail", collectData(ep.sendQueue(), 4));
  Packet last;
  ASSERT_TRUE(waitPacket(ep.sendQueue(), &last));
  EXPECT_TRUE(last.isControl(1, 3));
  EXPECT_EQ(kPort, last.header.port);
  EXPECT_TRUE(trace.waitFor(fmt("PORT(%d):PEERから切断されました.\n", kPort)));
  // The listener serves the next local client.
  EXPECT_TRUE(waitFor([&] { return ep.getConnectState() == QB_SOCKETTCP::kAccepting; }));
  EXPECT_EQ(1, ep.isRunning());
}

TEST(SocketTcpListener, PeerDisconnectIsWrittenAfterEarlierDataAndNotEchoed) {
  TraceLog trace;
  RelayingListener l;
  ASSERT_NO_FATAL_FAILURE(l.open(trace));
  putData(l.ep.receiveQueue(), 3, kPort, "abc");
  putData(l.ep.receiveQueue(), 3, kPort, "def");
  putControl(l.ep.receiveQueue(), 1, 3, kPort);
  EXPECT_EQ("abcdef", readBytes(l.client, 6));
  EXPECT_TRUE(closedByPeer(l.client));
  EXPECT_TRUE(waitFor([&] { return l.ep.getConnectState() == QB_SOCKETTCP::kAccepting; }));
  // A listener told by the peer to disconnect sends no disconnect back. An outgoing endpoint does
  // answer with one, which ConnectOnTheThreadRepliesOkRelaysAndAnswersPeerDisconnect checks.
  EXPECT_TRUE(drain(l.ep.sendQueue()).empty());
}

TEST(SocketTcpListener, NgReplyClosesQueuesNothingAndAcceptsNextClient) {
  TraceLog trace;
  QB_SOCKETTCP ep;
  ASSERT_EQ(1, ep.createServerAnyPort(kPort));
  ep.startThread();
  // No wait for kAccepting is needed here: the socket listens once createServerAnyPort returns,
  // and the system completes the connect before the thread accepts it.
  int first = connectTo(ep.getListenPort());
  Packet request;
  ASSERT_TRUE(waitPacket(ep.sendQueue(), &request));
  ASSERT_TRUE(sendAll(first, "never relayed"));
  ep.setReplyNg();
  EXPECT_TRUE(closedByPeer(first));
  close(first);
  EXPECT_EQ(1, trace.count(fmt("Thread:CONNECT_NG detect:port:%d\n", kPort)));
  ASSERT_TRUE(waitFor([&] { return ep.getConnectState() == QB_SOCKETTCP::kAccepting; }));
  // Checked only once the endpoint accepts again, when the refused connection is over and can add
  // nothing more. Neither its bytes nor a disconnect may be there.
  EXPECT_TRUE(drain(ep.sendQueue()).empty());

  // Left over from the refused connection: not for the next client.
  putData(ep.receiveQueue(), 3, kPort, "stale");
  int second = connectTo(ep.getListenPort());
  ASSERT_TRUE(waitPacket(ep.sendQueue(), &request));
  EXPECT_TRUE(request.isControl(1, 1));
  EXPECT_EQ(0, ep.getReplyState());  // cleared for the new request
  ep.setReplyOk();
  ASSERT_TRUE(trace.waitFor(fmt("Thread:CONNECT_OK detect:port:%d\n", kPort)));
  putData(ep.receiveQueue(), 3, kPort, "fresh");
  // "stale" and "fresh" are both 5 bytes long, so a leftover packet would fill this read
  // completely and show as a plain mismatch.
  EXPECT_EQ("fresh", readBytes(second, 5));
  close(second);
}

// Stop while the thread blocks in accept, and while it waits for the peer's answer.
class SocketTcpStop : public ::testing::TestWithParam<bool> {};

TEST_P(SocketTcpStop, WakesAtOnceAndQueuesOneDisconnect) {
  const bool waitingForReply = GetParam();
  TraceLog trace;
  QB_SOCKETTCP ep;
  ASSERT_EQ(1, ep.createServerAnyPort(kPort));
  ep.startThread();
  ASSERT_TRUE(waitFor([&] { return ep.getConnectState() == QB_SOCKETTCP::kAccepting; }));
  int client = -1;
  if (waitingForReply) {
    client = connectTo(ep.getListenPort());
    Packet request;
    ASSERT_TRUE(waitPacket(ep.sendQueue(), &request));
    // The wait line shows that the thread has reached the reply wait, so the stop below hits that
    // wait and not the steps before it.
    ASSERT_TRUE(waitFor([&] { return trace.count("WaitConnectPeer") >= 1; }));
  }
  Clock::time_point start = Clock::now();
  ep.stopThread();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_LT(took.count(), 1000);
  EXPECT_EQ(0, ep.isRunning());
  // stopThread returns after the thread has ended, so the state, the queue and the trace can be
  // checked here without waiting.
  EXPECT_EQ(QB_SOCKETTCP::kIdle, ep.getConnectState());
  std::vector<Packet> queued = drain(ep.sendQueue());
  // One disconnect is queued in both cases, even when the stop came during accept and no client
  // had ever connected.
  ASSERT_EQ(1u, queued.size());
  EXPECT_TRUE(queued[0].isControl(1, 3));
  EXPECT_EQ(kPort, queued[0].header.port);
  EXPECT_EQ(1, trace.count(fmt("Server Thread end:port:%d\n", kPort)));
  EXPECT_EQ(1, trace.count("スレッド終了を検知しました\n"));
  if (client >= 0) {
    EXPECT_TRUE(closedByPeer(client));
    close(client);
  }
  // The listening socket is gone with the stop.
  EXPECT_EQ(-1, connectTo(ep.getListenPort()));
}

INSTANTIATE_TEST_SUITE_P(InAcceptAndInReplyWait, SocketTcpStop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InReplyWait" : "InAccept"; });

// A listening endpoint relaying to a local program with a small receive buffer that reads
// nothing until the test says so; the peer's data for it is fed as room allows.
struct StalledReader {
  TraceLog& trace;
  RelayingListener l;
  std::string toLocal;
  std::thread feeder;

  explicit StalledReader(TraceLog& t) : trace(t) {}
  void open(std::size_t bytes, unsigned seed) {
    ASSERT_EQ(1, l.ep.createServerAnyPort(kPort));
    l.ep.startThread();
    // The small receive buffer here and the shrunken send buffer on the endpoint's side keep the
    // system from soaking up the data. With ordinary buffers the smallest load used here, 3
    // packets of 10240 bytes, could vanish into them and no write would wait.
    l.client = connectTo(l.ep.getListenPort(), 4096);
    ASSERT_GE(l.client, 0);
    Packet request;
    ASSERT_TRUE(waitPacket(l.ep.sendQueue(), &request));
    // This has to come before the OK, because relaying to the client starts with the answer.
    ASSERT_TRUE(shrinkPeerSendBuffer(l.client));
    l.ep.setReplyOk();
    toLocal = pattern(bytes, seed);
    feeder = std::thread([this] {
      for (std::size_t at = 0; at < toLocal.size(); at += QB_SOCKETTCP::kReadSize) {
        // Only this thread fills the receive queue, so room it has seen is still there at the put.
        // If no room comes within the limit the rest is never fed, and the test sees too few
        // bytes.
        if (!waitFor([&] { return l.ep.receiveQueue()->hasRoom() != 0; }, 60000)) return;
        putData(l.ep.receiveQueue(), 3, kPort, toLocal.substr(at, QB_SOCKETTCP::kReadSize));
      }
    });
  }
  // One packet taken for writing and not written yet: the write waits for the program.
  bool writeWaits() const {
    // The first line is traced when a packet is taken for writing, the second when its write is
    // done, so 3 taken and 2 completed means one write is under way. That also holds briefly
    // during a quick write, so a test that needs a lasting stall checks again later.
    return trace.countContaining("Thread:A2A-Recieve len=") ==
           trace.countContaining("Thread:Send complete!") + 1;
  }
  ~StalledReader() {
    // The shutdown ends the connection under a write that may still wait, then the endpoint's
    // thread is stopped. The feeder is joined last but still inside this body, while the endpoint
    // and toLocal that it uses exist. It is not joinable if open failed before starting it.
    if (l.client >= 0) shutdown(l.client, SHUT_RDWR);
    l.ep.stopThread();
    if (feeder.joinable()) feeder.join();
  }
};

TEST(SocketTcpListener, LocalProgramThatPausesReadingIsWaitedForAndGetsEveryByte) {
  TraceLog trace;
  StalledReader r(trace);
  ASSERT_NO_FATAL_FAILURE(r.open(30 * QB_SOCKETTCP::kReadSize, 3));
  ASSERT_TRUE(waitFor([&] { return r.writeWaits(); }));
  // Longer than any give-up the write ever had.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Still exactly one write under way after the pause, so it neither gave up nor finished while
  // the program read nothing.
  EXPECT_TRUE(r.writeWaits());
  EXPECT_EQ(QB_SOCKETTCP::kConnected, r.l.ep.getConnectState());
  EXPECT_EQ(0, trace.countContaining("Thread:send Error"));

  std::string got = readBytes(r.l.client, r.toLocal.size(), 30000);
  EXPECT_EQ(r.toLocal.size(), got.size());
  // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both 307200-byte
  // strings on a mismatch. The size check before it already tells a short result from damaged
  // bytes.
  EXPECT_TRUE(r.toLocal == got);
  EXPECT_TRUE(drain(r.l.ep.sendQueue()).empty());  // no disconnect
}

TEST(SocketTcpListener, StopWakesAWriteThatWaitsForTheLocalProgram) {
  TraceLog trace;
  StalledReader r(trace);
  ASSERT_NO_FATAL_FAILURE(r.open(30 * QB_SOCKETTCP::kReadSize, 4));
  ASSERT_TRUE(waitFor([&] { return r.writeWaits(); }));
  Clock::time_point start = Clock::now();
  // The program never reads in this test, so the write can't finish by itself. stopThread has to
  // break that wait to return within the second.
  r.l.ep.stopThread();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_LT(took.count(), 1000);
  EXPECT_EQ(0, r.l.ep.isRunning());
  std::vector<Packet> queued = drain(r.l.ep.sendQueue());
  ASSERT_EQ(1u, queued.size());
  EXPECT_TRUE(queued[0].isControl(1, 3));
  EXPECT_EQ(1, trace.count(fmt("Server Thread end:port:%d\n", kPort)));
  EXPECT_TRUE(closedByPeer(r.l.client));
}

// A program that sends before it reads (an echo, a large request against a large answer)
// must not wait for us while we wait for it.
TEST(SocketTcpListener, AWriteThatWaitsStillCarriesWhatTheLocalProgramSends) {
  TraceLog trace;
  StalledReader r(trace);
  ASSERT_NO_FATAL_FAILURE(r.open(30 * QB_SOCKETTCP::kReadSize, 5));
  ASSERT_TRUE(waitFor([&] { return r.writeWaits(); }));
  std::string toPeer = pattern(200000, 6);
  BackgroundSender writer(r.l.client, toPeer);
  // The client reads nothing until all 200000 bytes have come out of the send queue. An endpoint
  // that stopped reading during its blocked write would leave the writer stuck on full buffers,
  // and this would time out with a short string.
  std::string got = collectData(r.l.ep.sendQueue(), toPeer.size());
  EXPECT_EQ(toPeer.size(), got.size());
  EXPECT_TRUE(toPeer == got);
  writer.join();

  std::string back = readBytes(r.l.client, r.toLocal.size(), 30000);
  EXPECT_EQ(r.toLocal.size(), back.size());
  EXPECT_TRUE(r.toLocal == back);
}

TEST(SocketTcpListener, DisconnectAfterAFailedWriteWaitsForRoomInAFullSendQueue) {
  TraceLog trace;
  StalledReader r(trace);
  ASSERT_NO_FATAL_FAILURE(r.open(3 * QB_SOCKETTCP::kReadSize, 7));
  // The program fills the send queue, then resets the connection while our write waits.
  std::string chunk = pattern(65536, 8);
  // Each try sends another chunk without blocking, since the endpoint stops reading once its send
  // queue is full. The test goes on only when all 30 entries are taken and a write is waiting at
  // the same time.
  ASSERT_TRUE(waitFor([&] {
    ::send(r.l.client, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return r.l.ep.sendQueue()->freeEntries() == 0 && r.writeWaits();
  }));
  // A linger time of 0 makes close send a reset, so the waiting write fails instead of going on to
  // wait.
  linger hard{1, 0};
  setsockopt(r.l.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(r.l.client);
  r.l.client = -1;
  ASSERT_TRUE(trace.waitFor(fmt("Thread:Send Error! port=%d, len=10240\n", kPort)));
  // The write has already failed, yet the queue is still full, so there is no entry for the
  // disconnect at this point. It can only get in after the drain below frees one.
  EXPECT_EQ(0, r.l.ep.sendQueue()->freeEntries());
  std::vector<Packet> packets;
  ASSERT_TRUE(waitFor([&] {
    std::vector<Packet> more = drain(r.l.ep.sendQueue());
    packets.insert(packets.end(), more.begin(), more.end());
    return !packets.empty() && packets.back().isControl(1, 3);
  }));
  // At least the 30 data packets that filled the queue come out, and then the disconnect, so 31 or
  // more. The missing ENTRY_OVER line below shows that the disconnect was held back and not
  // offered to a full queue.
  EXPECT_GE(packets.size(), static_cast<std::size_t>(QB_QUE::kEntries) + 1);
  for (std::size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(3, packets[i].header.kind);
  EXPECT_EQ(0, trace.count("ENQUE ENTRY_OVER\n"));
}

TEST(SocketTcpListener, FullSendQueueStopsReadingUntilAnEntryFreesAndLosesNothing) {
  TraceLog trace;
  RelayingListener l;
  ASSERT_NO_FATAL_FAILURE(l.open(trace));
  // A packet carries at most 10240 bytes, so these need at least 59 packets, far more than the 30
  // entries.
  std::string bytes = pattern(600000, 4);
  BackgroundSender writer(l.client, bytes);

  ASSERT_TRUE(waitFor([&] { return l.ep.sendQueue()->freeEntries() == 0; }));
  const std::string full = fmt("PORT%d A2ASEND QUE FULL\n", kPort);
  int fullBefore = trace.count(full);
  int readsBefore = trace.countContaining("Thread:TCP-Recieve");
  // Five more full lines show that the thread keeps running its cycles. The read count must not
  // move meanwhile, as bytes read without a free entry would have nowhere to go.
  ASSERT_TRUE(waitFor([&] { return trace.count(full) >= fullBefore + 5; }));
  EXPECT_EQ(readsBefore, trace.countContaining("Thread:TCP-Recieve"));

  std::string got;
  Packet p;
  ASSERT_TRUE(takePacket(l.ep.sendQueue(), &p));
  got += p.payload;
  // One entry free: the next cycle reads again and fills it.
  ASSERT_TRUE(waitFor([&] { return l.ep.sendQueue()->freeEntries() == 0; }));
  // One entry was freed, so exactly one more read is allowed. The bytes left unread stay in the
  // socket and hold the writer back until the queue is emptied below.
  EXPECT_EQ(readsBefore + 1, trace.countContaining("Thread:TCP-Recieve"));

  got += collectData(l.ep.sendQueue(), bytes.size() - got.size());
  writer.join();
  EXPECT_EQ(bytes.size(), got.size());
  EXPECT_TRUE(bytes == got);
}

TEST(SocketTcpListener, MalformedPacketsFromThePeerAreDroppedAndTheLinkGoesOn) {
  TraceLog trace;
  RelayingListener l;
  ASSERT_NO_FATAL_FAILURE(l.open(trace));
  // A data packet whose length claims more than a queue entry holds.
  tunnel::PacketHeader h;
  h.headerLength = 40;
  h.payloadLength = 40000;
  h.fixedWord1 = 2;
  h.fixedWord2 = 1;
  h.port = kPort;
  h.kind = 3;
  unsigned char raw[tunnel::kHeaderLength];
  tunnel::writeHeader(raw, h);
  // Only the header goes in, so the 40000 payload bytes it claims, more than the 30976 an entry
  // holds, are not there. The endpoint has to refuse by the length field before it touches any
  // payload.
  ASSERT_EQ(1, l.ep.receiveQueue()->enqueue(raw, sizeof raw));
  putControl(l.ep.receiveQueue(), 5, 3, kPort);  // unknown kind
  putControl(l.ep.receiveQueue(), 1, 1, kPort);  // a request is not for the endpoint
  putData(l.ep.receiveQueue(), 3, kPort, "still here");
  // This packet was queued last, so its arrival shows that the three before it were passed over
  // without ending the connection.
  EXPECT_EQ("still here", readBytes(l.client, 10));
  EXPECT_EQ(1, trace.countContaining("payload too long"));
  EXPECT_EQ(QB_SOCKETTCP::kConnected, l.ep.getConnectState());
}

TEST(SocketTcpDataLink, AcceptsAgainAfterNgAndEndsWithItsFirstRelayedConnection) {
  TraceLog trace;
  QB_SOCKETTCP ep;
  ep.setMainLink(0);
  ASSERT_EQ(1, ep.createServerAnyPort(kPort));
  ep.startThread();
  int first = connectTo(ep.getListenPort());
  Packet p;
  ASSERT_TRUE(waitPacket(ep.sendQueue(), &p));
  EXPECT_TRUE(p.isControl(2, 1));
  EXPECT_EQ(kPort, p.header.port);
  ep.setReplyNg();
  EXPECT_TRUE(closedByPeer(first));
  close(first);

  int second = connectTo(ep.getListenPort());
  ASSERT_GE(second, 0);
  ASSERT_TRUE(waitPacket(ep.sendQueue(), &p));
  EXPECT_TRUE(p.isControl(2, 1));
  ep.setReplyOk();
  ASSERT_TRUE(sendAll(second, "data"));
  EXPECT_EQ("data", collectData(ep.sendQueue(), 4, 4));
  putData(ep.receiveQueue(), 4, kPort, "back");
  EXPECT_EQ("back", readBytes(second, 4));
  close(second);

  // Nothing stops the endpoint here. A main link would go back to accepting after the client's
  // close, while a data link ends its thread once a relayed connection is over. The NG before did
  // not count as one, since the second client was still served.
  ASSERT_TRUE(waitFor([&] { return ep.isRunning() == 0; }));
  EXPECT_TRUE(trace.waitFor(fmt("Server Thread end:port:%d\n", kPort)));
  EXPECT_EQ(QB_SOCKETTCP::kIdle, ep.getConnectState());
  std::vector<Packet> queued = drain(ep.sendQueue());
  ASSERT_EQ(1u, queued.size());
  EXPECT_TRUE(queued[0].isControl(2, 3));
  EXPECT_EQ(kPort, queued[0].header.port);
}

TEST(SocketTcpCreate, AnyPortKeepsTheGivenPortForPacketsAndResetsQueues) {
  TraceLog trace;
  QB_SOCKETTCP ep;
  // Both queues get a packet first, so the free counts checked below show that creating the server
  // emptied them.
  putControl(ep.sendQueue(), 1, 3, 1);
  putControl(ep.receiveQueue(), 1, 3, 1);
  ASSERT_EQ(1, ep.createServerAnyPort(5000));
  EXPECT_EQ(5000, ep.getPort());
  // The two ports differ on purpose: local programs connect to the one the system chose, while
  // packets keep carrying 5000.
  EXPECT_GT(ep.getListenPort(), 0);
  EXPECT_NE(5000, ep.getListenPort());
  EXPECT_EQ(1, trace.count("サーバソケットを作成しました. port:5000\n"));
  EXPECT_EQ(1, trace.count(fmt("** sin.sin_port=%d\n", ep.getListenPort())));
  EXPECT_EQ(QB_QUE::kEntries, ep.sendQueue()->freeEntries());
  EXPECT_EQ(QB_QUE::kEntries, ep.receiveQueue()->freeEntries());
  EXPECT_EQ(QB_SOCKETTCP::kKindServer, ep.getSocketKind());
}

TEST(SocketTcpCreate, ConnectingOutClosesTheListenerOfAnEarlierUse) {
  QB_SOCKETTCP ep;
  ASSERT_EQ(1, ep.createServerAnyPort(5000));
  int listened = ep.getListenPort();
  int probe = connectTo(listened);
  ASSERT_GE(probe, 0);  // the listener is there
  ::close(probe);
  // No connection is tried yet, so a port without a listener is good enough. Preparing the client
  // alone must already close the old listening socket.
  ASSERT_EQ(1, ep.createClient(freePort(), "127.0.0.1"));
  EXPECT_EQ(-1, connectTo(listened));
  EXPECT_EQ(QB_SOCKETTCP::kKindClient, ep.getSocketKind());
}

TEST(SocketTcpCreate, ServerOnATakenPortFailsWithAddressInUse) {
  TraceLog trace;
  Listener taken;
  QB_SOCKETTCP ep;
  putControl(ep.sendQueue(), 1, 3, 1);
  EXPECT_EQ(0, ep.createServer(taken.port()));
  // The system's address-in-use error is traced as its Windows Sockets number, 10048.
  EXPECT_EQ(1, trace.count("bind Error: 10048\n"));
  EXPECT_EQ(QB_QUE::kEntries - 1, ep.sendQueue()->freeEntries());  // not emptied here

  // A free port works, listens on loopback and reports the port itself.
  int port = freePort();
  ASSERT_EQ(1, ep.createServer(port));
  EXPECT_EQ(port, ep.getListenPort());
  int c = connectTo(port);
  EXPECT_GE(c, 0);
  close(c);

  // Only programs on this machine's loopback reach it, not the address the internet sees.
  std::uint32_t outside = QB_SOCKETTCP::getLocalAddress();
  // With no route the address is 0, and a loopback address would reach the listener rightly, so
  // neither can show that outside connections fail.
  if (outside != 0 && outside != htonl(INADDR_LOOPBACK)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = outside;
    EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
    close(fd);
  }
}

TEST(SocketTcpCreate, StopOnANeverStartedEndpointClosesItsSockets) {
  TraceLog trace;
  QB_SOCKETTCP ep;
  ASSERT_EQ(1, ep.createServerAnyPort(1));
  int port = ep.getListenPort();
  ep.stopThread();
  EXPECT_EQ(QB_SOCKETTCP::kIdle, ep.getConnectState());
  EXPECT_EQ(1, trace.count("スレッド終了を検知しました\n"));
  EXPECT_EQ(-1, connectTo(port));
  // No thread ever ran, so no disconnect is queued, unlike a stop of a started endpoint.
  EXPECT_TRUE(drain(ep.sendQueue()).empty());
}

TEST(SocketTcpCreate, ThreadWithoutASocketKindEndsAtOnce) {
  TraceLog trace;
  QB_SOCKETTCP none;
  none.startThread();
  EXPECT_TRUE(trace.waitFor("スレッド起動失敗：サーバ・クライアント種別が設定されていません\n"));
  QB_SOCKETTCP server;
  ASSERT_EQ(1, server.createServerAnyPort(1));
  // This start is meant for an endpoint prepared with createClient. On one created as a server the
  // thread traces the mismatch and ends without serving anyone.
  server.executeSocketOnConnect();
  EXPECT_TRUE(trace.waitFor("スレッド起動失敗：サーバ・クライアント合致しません\n"));
  EXPECT_EQ(0, none.isRunning());
  EXPECT_EQ(0, server.isRunning());
}

TEST(SocketTcpClient, RefusedConnectReportsWindowsSocketsNumber) {
  TraceLog trace;
  int closed = freePort();
  QB_SOCKETTCP ep;
  EXPECT_EQ(1, ep.createClient(closed, "127.0.0.1"));
  EXPECT_EQ(QB_SOCKETTCP::kKindClient, ep.getSocketKind());
  EXPECT_EQ(0, ep.connectServer());
  // The error number must still be readable after connectServer has returned, which means its
  // cleanup may not overwrite it.
  EXPECT_EQ(platform::WSAECONNREFUSED, platform::lastSocketError());
  EXPECT_EQ(1, trace.count("connect Error : 10061\n"));
  EXPECT_EQ(QB_SOCKETTCP::kIdle, ep.getConnectState());
}

TEST(SocketTcpClient, ConnectOnTheThreadQueuesNgReplyWithTheError) {
  TraceLog trace;
  int closed = freePort();
  QB_SOCKETTCP ep;
  ep.createClient(closed, "localhost");
  ep.executeSocketOnConnect();
  Packet reply;
  ASSERT_TRUE(waitPacket(ep.sendQueue(), &reply));
  EXPECT_TRUE(reply.isControl(1, 2));
  EXPECT_EQ(closed, reply.header.port);
  // With the connect on the thread there is no return value to check, so the failure travels in
  // the reply: result 2 and the error number, against 1 and 0 on success. No disconnect follows,
  // as no connection existed.
  EXPECT_EQ(2, reply.header.result);
  EXPECT_EQ(10061, reply.header.errorNumber);
  ASSERT_TRUE(waitFor([&] { return ep.isRunning() == 0; }));
  EXPECT_TRUE(trace.waitFor(fmt("executeClientOnConnect() connectNG port=%d\n", closed)));
  EXPECT_TRUE(drain(ep.sendQueue()).empty());
}

TEST(SocketTcpClient, ConnectOnTheThreadRepliesOkRelaysAndAnswersPeerDisconnect) {
  TraceLog trace;
  Listener service;
  QB_SOCKETTCP ep;
  ep.createClient(service.port(), "127.0.0.1");
  ep.executeSocketOnConnect();
  int s = service.accept();
  ASSERT_GE(s, 0);
  Packet reply;
  ASSERT_TRUE(waitPacket(ep.sendQueue(), &reply));
  EXPECT_TRUE(reply.isControl(1, 2));
  EXPECT_EQ(1, reply.header.result);
  EXPECT_EQ(0, reply.header.errorNumber);
  EXPECT_EQ(service.port(), reply.header.port);

  ASSERT_TRUE(sendAll(s, "from service"));
  std::string got;
  Packet p;
  while (got.size() < 12 && waitPacket(ep.sendQueue(), &p)) got += p.payload;
  EXPECT_EQ("from service", got);
  putData(ep.receiveQueue(), 3, service.port(), "x1");
  putData(ep.receiveQueue(), 3, service.port(), "x2");
  putControl(ep.receiveQueue(), 1, 3, service.port());
  EXPECT_EQ("x1x2", readBytes(s, 4));
  EXPECT_TRUE(closedByPeer(s));
  close(s);
  ASSERT_TRUE(waitFor([&] { return ep.isRunning() == 0; }));
  // An outgoing endpoint answers the peer's disconnect with its own.
  std::vector<Packet> queued = drain(ep.sendQueue());
  ASSERT_EQ(1u, queued.size());
  EXPECT_TRUE(queued[0].isControl(1, 3));
  // The end line depends on how the thread was started: executeSocketOnConnect gives this text,
  // while startThread after connectServer gives "Client Thread:end", as the next test expects.
  EXPECT_EQ(1, trace.count(fmt("PortForward Client Thread:end :port:%d\n", service.port())));
}

TEST(SocketTcpClient, ServiceClosingEndsTheThreadAfterItsData) {
  TraceLog trace;
  Listener service;
  QB_SOCKETTCP ep;
  ep.createClient(service.port(), "localhost");
  ASSERT_EQ(1, ep.connectServer());
  EXPECT_EQ(QB_SOCKETTCP::kConnected, ep.getConnectState());
  ep.startThread();
  int s = service.accept();
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendAll(s, "bye"));
  close(s);
  std::vector<Packet> packets;
  // The packets are gathered over several tries because the data and the disconnect may be queued
  // at different moments. The disconnect ends the wait, so data arriving after it would not be
  // accepted as correct order.
  ASSERT_TRUE(waitFor([&] {
    std::vector<Packet> more = drain(ep.sendQueue());
    packets.insert(packets.end(), more.begin(), more.end());
    return !packets.empty() && packets.back().isControl(1, 3);
  }));
  ASSERT_EQ(2u, packets.size());
  EXPECT_EQ("bye", packets[0].payload);
  ASSERT_TRUE(waitFor([&] { return ep.isRunning() == 0; }));
  EXPECT_EQ(QB_SOCKETTCP::kIdle, ep.getConnectState());
  EXPECT_EQ(1, trace.count(fmt("Client Thread:end :port:%d\n", service.port())));
}

TEST(SocketTcpClient, PreparingAgainStopsTheThreadStillRunning) {
  TraceLog trace;
  Listener service;
  QB_SOCKETTCP ep;
  ep.createClient(service.port(), "127.0.0.1");
  ASSERT_EQ(1, ep.connectServer());
  ep.startThread();
  int first = service.accept();
  ASSERT_GE(first, 0);
  ASSERT_EQ(1, ep.isRunning());

  // Preparing a running endpoint again stops its thread and closes its connection before this
  // returns. That is why the stop line can be counted right away and the same object connects once
  // more below.
  ep.createClient(service.port(), "127.0.0.1");
  EXPECT_EQ(1, trace.count("スレッド終了を指示\n"));
  EXPECT_TRUE(closedByPeer(first));
  close(first);
  EXPECT_TRUE(drain(ep.sendQueue()).empty());  // the old thread's disconnect went with the reset
  ASSERT_EQ(1, ep.connectServer());
  ep.startThread();
  int second = service.accept();
  ASSERT_GE(second, 0);
  putData(ep.receiveQueue(), 3, service.port(), "new");
  EXPECT_EQ("new", readBytes(second, 3));
  close(second);
}

TEST(SocketTcpClient, ConnectOnTheWindowThreadGivesUpAfterItsBound) {
  TraceLog trace;
  BlackHole hole;
  QB_SOCKETTCP ep;
  ep.createClient(hole.port(), "localhost");
  Clock::time_point start = Clock::now();
  EXPECT_EQ(0, ep.connectServer());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The lower bound shows that the connect really waited for an answer and did not fail early; 100
  // ms are left for timer inaccuracy.
  EXPECT_GE(took.count(), QB_SOCKETTCP::kWindowConnectTimeoutMs - 100);
  EXPECT_EQ(platform::WSAETIMEDOUT, platform::lastSocketError());
  EXPECT_EQ(1, trace.count("connect Error : 10060\n"));
}

TEST(SocketTcpClient, StopWakesAConnectRunningOnTheThread) {
  TraceLog trace;
  BlackHole hole;
  QB_SOCKETTCP ep;
  ep.createClient(hole.port(), "127.0.0.1");
  ep.executeSocketOnConnect();
  ASSERT_EQ(1, ep.isRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the connect begin
  Clock::time_point start = Clock::now();
  ep.stopThread();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_LT(took.count(), 1000);
  EXPECT_EQ(0, ep.isRunning());
  std::vector<Packet> queued = drain(ep.sendQueue());
  ASSERT_EQ(1u, queued.size());
  // A stop during the connect is reported as a failed reply with WSAEINTR. It is the only packet,
  // since a connection that never came up needs no disconnect.
  EXPECT_TRUE(queued[0].isControl(1, 2));
  EXPECT_EQ(2, queued[0].header.result);
  EXPECT_EQ(platform::WSAEINTR, queued[0].header.errorNumber);
}

TEST(SocketTcpClient, UnresolvableHostStillReturnsOneAndTheConnectFails) {
  TraceLog trace;
  QB_SOCKETTCP ep;
  EXPECT_EQ(1, ep.createClient(2401, "no-such-host.invalid"));
  // createClient returns 1 even when the name can't be resolved, so its result says nothing about
  // success. The kind staying at kKindNone tells the difference, and the failure itself appears in
  // connectServer.
  EXPECT_EQ(QB_SOCKETTCP::kKindNone, ep.getSocketKind());
  EXPECT_EQ(0, ep.connectServer());
  EXPECT_EQ(0, trace.countContaining("クライアントソケットを作成しました"));
  EXPECT_EQ(1, trace.countContaining("connect Error : "));
}

TEST(SocketTcpLocalAddress, IsZeroOrAnAddressOfThisMachine) {
  std::uint32_t address = QB_SOCKETTCP::getLocalAddress();
  if (address == 0) GTEST_SKIP() << "no route towards the internet here";
  // A datagram socket and port 0 let bind test the address alone, without a connection or a fixed
  // port that might be taken.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));  // only local ones bind
  close(fd);
}

TEST(SocketTcpResources, TwoHundredCyclesLeaveNoDescriptorOrThread) {
  TraceLog trace;  // silences the lines
  Listener service;
  auto cycle = [&](int i) {
    // The endpoint lives for one cycle and is never stopped by hand. After an even cycle its
    // listener is still there for another client, so the destructor has to end the thread and
    // close the sockets.
    QB_SOCKETTCP ep;
    if (i % 2 == 0) {
      ASSERT_EQ(1, ep.createServerAnyPort(kPort));
      ep.startThread();
      int c = connectTo(ep.getListenPort());
      ASSERT_GE(c, 0);
      Packet p;
      ASSERT_TRUE(waitPacket(ep.sendQueue(), &p));
      ep.setReplyOk();
      ASSERT_TRUE(sendAll(c, "ping"));
      ASSERT_TRUE(waitPacket(ep.sendQueue(), &p));
      ASSERT_EQ("ping", p.payload);
      putData(ep.receiveQueue(), 3, kPort, "pong");
      ASSERT_EQ("pong", readBytes(c, 4));
      close(c);
      ASSERT_TRUE(waitPacket(ep.sendQueue(), &p));
      ASSERT_TRUE(p.isControl(1, 3));
    } else {
      ep.createClient(service.port(), "127.0.0.1");
      ASSERT_EQ(1, ep.connectServer());
      ep.startThread();
      int s = service.accept();
      ASSERT_GE(s, 0);
      putData(ep.receiveQueue(), 3, service.port(), "pong");
      ASSERT_EQ("pong", readBytes(s, 4));
      close(s);
      Packet p;
      ASSERT_TRUE(waitPacket(ep.sendQueue(), &p));
      ASSERT_TRUE(p.isControl(1, 3));
    }
  };
  // Both kinds of cycle run once before the counts are taken, so anything a first use opens and
  // keeps is part of the baseline and not mistaken for a leak.
  ASSERT_NO_FATAL_FAILURE(cycle(0));
  ASSERT_NO_FATAL_FAILURE(cycle(1));
  const int fds = countEntries("/proc/self/fd");
  const int threads = countEntries("/proc/self/task") + 1;
  for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i)) << "cycle " << i;
  EXPECT_TRUE(waitFor([&] { return countEntries("/proc/self/fd") == fds; }))
      << countEntries("/proc/self/fd") << " descriptors, " << fds << " before";
  // A finished thread may stay listed in /proc for a moment after its join, so the count is
  // awaited and not read once.
  EXPECT_TRUE(waitFor([&] { return countEntries("/proc/self/task") + 1 == threads; }))
      << countEntries("/proc/self/task") + 1 << " threads, " << threads << " before";
}

TEST(SocketTcpListener, PeerDisconnectDropsWhatWasNotSentYetSoTheNextRequestGoesFirst) {
  TraceLog trace;
  RelayingListener l;
  ASSERT_NO_FATAL_FAILURE(l.open(trace));
  BackgroundSender writer(l.client, pattern(600000, 7));
  ASSERT_TRUE(waitFor([&] { return l.ep.sendQueue()->freeEntries() == 0; }));
  putControl(l.ep.receiveQueue(), 1, 3, kPort);
  EXPECT_TRUE(closedByPeer(l.client));
  ASSERT_TRUE(waitFor([&] { return l.ep.getConnectState() == QB_SOCKETTCP::kAccepting; }));
  // The peer's disconnect throws away what was still queued for it. After a failed local write the
  // queued data is kept instead, and the disconnect waits behind it.
  EXPECT_EQ(QB_QUE::kEntries, l.ep.sendQueue()->freeEntries());
  // The traced 30 is the number of packets dropped, here the whole full queue, so this text
  // depends on the queue's capacity.
  EXPECT_EQ(1, trace.countContaining("未送信の30件を破棄しました"));

  int next = connectTo(l.ep.getListenPort());
  ASSERT_GE(next, 0);
  Packet first;
  ASSERT_TRUE(waitPacket(l.ep.sendQueue(), &first));
  EXPECT_TRUE(first.isControl(1, 1));
  close(next);
}

// Clients that come while one connection runs wait in the listener's queue and are served in
// turn, one at a time.
TEST(SocketTcpListener, ClientsThatComeWhileOneIsServedWaitAndAreServedInTurn) {
  TraceLog trace;
  QB_SOCKETTCP ep;
  const int port = freePort();
  ASSERT_EQ(1, ep.createServer(port));
  ep.startThread();
  int first = connectTo(port);
  ASSERT_GE(first, 0);
  Packet request;
  ASSERT_TRUE(waitPacket(ep.sendQueue(), &request));
  ep.setReplyOk();
  ASSERT_TRUE(trace.waitFor(fmt("Thread:CONNECT_OK detect:port:%d\n", port)));
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a non-blocking socket connect returns before the handshake is done, so its result is not
    // used; the loop below asks the system for the TCP state.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    waiting.push_back(fd);
  }
  // The system completes the handshake of every waiting client at once; one it has no room
  // for would sit unanswered until its connect times out.
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_TRUE(waitFor(
        [&] {
          tcp_info info{};
          socklen_t length = sizeof info;
          getsockopt(waiting[i], IPPROTO_TCP, TCP_INFO, &info, &length);
          return info.tcpi_state == TCP_ESTABLISHED;
        },
        500))
        << "client " << i;
  }
  // This close frees the endpoint for the first waiting client, and the close at the end of each
  // round does the same for the next.
  close(first);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(i);
    int flags = fcntl(waiting[i], F_GETFL);
    fcntl(waiting[i], F_SETFL, flags & ~O_NONBLOCK);
    Packet p;
    // The disconnect of the connection that just closed lies in the queue ahead of the next
    // request, so other packets are taken and skipped.
    bool asked = waitFor([&] {
      while (takePacket(ep.sendQueue(), &p))
        if (p.isControl(1, 1)) return true;
      return false;
    });
    ASSERT_TRUE(asked);
    ep.setReplyOk();
    std::string text = "client " + std::to_string(i);
    putData(ep.receiveQueue(), 3, port, text);
    // Each text carries its client's index, so reading it on waiting[i] shows that the clients are
    // served in the order they connected.
    EXPECT_EQ(text, readBytes(waiting[i], text.size()));
    close(waiting[i]);
  }
}
