#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tcp/qb_sockettcp.h"
#include "tcp_fixture.h"

using namespace tcptest;

namespace {

constexpr int kPort = 4712;

// A listening endpoint with a local client connected whose connect request was taken; the reply
// is still open.
struct AwaitingListener {
  QB_SOCKETTCP ep;
  int client = -1;

  void open(int sendBuffer = 0) {
    ASSERT_EQ(1, ep.createServerAnyPort(kPort));
    ep.startThread();
    ASSERT_TRUE(waitFor([&] { return ep.getConnectState() == QB_SOCKETTCP::kAccepting; }));
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    if (sendBuffer > 0) {
      setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(ep.getListenPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
    Packet request;
    ASSERT_TRUE(waitPacket(ep.sendQueue(), &request));
    ASSERT_TRUE(request.isControl(1, 1));
  }
  ~AwaitingListener() {
    if (client >= 0) close(client);
  }
};

// Data packets until a disconnect (included) or until nothing came for the whole timeout.
std::vector<Packet> packetsUntilDisconnect(QB_QUE* queue) {
  std::vector<Packet> packets;
  Packet p;
  while (waitPacket(queue, &p)) {
    packets.push_back(p);
    if (p.isControl(1, 3)) break;
  }
  return packets;
}

}  // namespace

// Everything the client sent is already in the system's buffers when relaying starts, so each
// read that comes back short is topped up a moment later: only the last packet may be short.
TEST(SocketTcpFill, BytesAlreadyOnTheWayFillEveryPacketButTheLast) {
  TraceLog trace;
  AwaitingListener l;
  ASSERT_NO_FATAL_FAILURE(l.open(1 << 20));
  // Nothing is read before the reply, so the client writes until the buffers are full.
  fcntl(l.client, F_SETFL, fcntl(l.client, F_GETFL) | O_NONBLOCK);
  std::string bytes = pattern(2000000, 11);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(l.client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ASSERT_GT(sent, static_cast<std::size_t>(20 * QB_SOCKETTCP::kReadSize));
  bytes.resize(sent);
  l.ep.setReplyOk();

  std::string got;
  std::vector<int> lengths;
  Packet p;
  while (got.size() < sent && waitPacket(l.ep.sendQueue(), &p)) {
    ASSERT_EQ(3, p.header.kind);
    lengths.push_back(static_cast<int>(p.header.payloadLength));
    got += p.payload;
  }
  ASSERT_TRUE(bytes == got);
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_EQ(QB_SOCKETTCP::kReadSize, lengths[i]) << "packet " << i << " of " << lengths.size();
  }
  // One trace line per packet, with the packet's whole length.
  EXPECT_EQ(static_cast<int>(lengths.size()), trace.countContaining("Thread:TCP-Recieve"));
  EXPECT_EQ(
      static_cast<int>(lengths.size()) - 1,
      trace.count(fmt2("Thread:TCP-Recieve port=%d,len=%d\n", kPort, QB_SOCKETTCP::kReadSize)));
}

// A close or a reset right behind a short write: the bytes go out first, then the read reports
// the end with its own error number, then the disconnect follows.
class SocketTcpFillEnd : public ::testing::TestWithParam<bool> {};

TEST_P(SocketTcpFillEnd, BytesBeforeTheEndGoOutThenTheDisconnect) {
  const bool reset = GetParam();
  TraceLog trace;
  AwaitingListener l;
  ASSERT_NO_FATAL_FAILURE(l.open());
  l.ep.setReplyOk();
  ASSERT_TRUE(trace.waitFor(fmt("Thread:CONNECT_OK detect:port:%d\n", kPort)));
  ASSERT_TRUE(sendAll(l.client, "last words"));
  if (reset) {
    linger abort{1, 0};
    setsockopt(l.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(l.client);
  l.client = -1;

  std::vector<Packet> packets = packetsUntilDisconnect(l.ep.sendQueue());
  ASSERT_EQ(2u, packets.size());
  EXPECT_EQ(3, packets[0].header.kind);
  EXPECT_EQ("last words", packets[0].payload);
  EXPECT_TRUE(packets[1].isControl(1, 3));
  EXPECT_EQ(1, trace.count(fmt("Thread:TCP-Recieve port=%d,len=10\n", kPort)));
  EXPECT_EQ(1, trace.count(reset ? "Thread:recv Error : 0x2746,n=-1\n"
                                 : "Thread:recv Error : 0x0,n=0\n"));
  EXPECT_TRUE(waitFor([&] { return l.ep.getConnectState() == QB_SOCKETTCP::kAccepting; }));
}

INSTANTIATE_TEST_SUITE_P(CloseAndReset, SocketTcpFillEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Reset" : "Close"; });

// The answer is given from inside the trace of the first wait line, so a thread that only looks
// again after its interval sleeps that whole interval (50 ms at least) before it sees it. One
// that is woken by the answer sees it well inside; a loaded machine may delay any one try, so
// one quick try out of five is enough.
class SocketTcpReplyWake : public ::testing::TestWithParam<bool> {};

TEST_P(SocketTcpReplyWake, AnswerEndsTheWaitBeforeTheInterval) {
  const bool ok = GetParam();
  const std::string detected =
      fmt(ok ? "Thread:CONNECT_OK detect:port:%d\n" : "Thread:CONNECT_NG detect:port:%d\n", kPort);
  long fastest = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<QB_SOCKETTCP*> answerer{nullptr};
    Clock::time_point answeredAt{}, detectedAt{};
    platform::setTraceSink([&](const std::string& s) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(s);
      if (s == "WaitConnectPeer") {
        if (QB_SOCKETTCP* ep = answerer.exchange(nullptr)) {
          answeredAt = Clock::now();
          ok ? ep->setReplyOk() : ep->setReplyNg();
        }
      }
      if (s == detected) detectedAt = Clock::now();
    });
    {
      AwaitingListener l;
      answerer = &l.ep;
      ASSERT_NO_FATAL_FAILURE(l.open());
      ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return detectedAt != Clock::time_point{};
      }));
      l.ep.stopThread();
    }
    platform::setTraceSink(nullptr);
    int waits = 0;
    for (const std::string& s : lines) waits += s == "WaitConnectPeer";
    EXPECT_EQ(1, waits);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(detectedAt - answeredAt).count());
    if (fastest < 0 || ms < fastest) fastest = ms;
    if (fastest < 25) break;
  }
  EXPECT_LT(fastest, 25) << "the waiting thread slept out its interval after the answer";
}

INSTANTIATE_TEST_SUITE_P(OkAndNg, SocketTcpReplyWake, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ok" : "Ng"; });
