// Server mode with several contacts: a connect request that finds its stream's earlier connection
// still writing the tail to the service waits in the stream's manager, and the window thread goes
// on serving everyone else meanwhile.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "model_fixture.h"
#include "tcp/qb_tcpmanager.h"
#include "tcp/tcp_fixture.h"

using namespace tunneltest;

namespace {

constexpr const char* kRead = "ALTER APPLICATION PontraForZev2000 READ ";

// A service on 127.0.0.1 whose connections take only a few KB before they stop taking more
// while the service does not read.
class SlowService {
 public:
  SlowService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~SlowService() {
    for (int fd : accepted)
      if (fd >= 0) ::close(fd);
    ::close(fd_);
  }
  SlowService(const SlowService&) = delete;
  SlowService& operator=(const SlowService&) = delete;
  int port() const { return port_; }
  int accept(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    accepted.push_back(fd);
    // The gateway's end of it buffers little too.
    if (fd >= 0) tcptest::shrinkPeerSendBuffer(fd);
    return fd;
  }
  std::vector<int> accepted;

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DrainTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    settings.appMode = 0;
    settings.allowManyPeers = 1;
    settings.maxConnections = 8;
    settings.enableUser = 1;
    settings.serverPort = service.port();
    model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS bob:1 carol:1");
    bob = model->application(0).findStream("bob", 1);
    carol = model->application(0).findStream("carol", 1);
    recorder.commands.clear();
  }
  void TearDown() override {
    model->resetAll();
    ModelTest::TearDown();
  }
  // The packet as the messenger's answer to a READ of reference, with the stream's next number.
  void readReply(const std::string& reference, std::vector<unsigned char> packet) {
    std::uint32_t& next = reference == "bob:1" ? bobSequence : carolSequence;
    tunnel::stampSequence(packet.data(), next++);
    model->notifyA2Adata(
        ("ALTER APPLICATION PontraForZev2000 READ " + reference + " " + hexOf(packet)).c_str());
  }
  void connectRequest(const std::string& reference) {
    readReply(reference, controlPacket(tunnel::kMainControl, tunnel::kConnectRequest, 2401, 0));
  }
  int replies(const std::string& reference, int result) const {
    int n = 0;
    const std::string prefix = "ALTER APPLICATION PontraForZev2000 WRITE " + reference + " ";
    for (const auto& c : recorder.commands) {
      if (c.rfind(prefix, 0) != 0) continue;
      std::vector<unsigned char> bytes = packetOfWrite(c);
      tunnel::PacketHeader h = tunnel::readHeader(bytes.data(), bytes.size());
      n += h.kind == tunnel::kMainControl && h.code == tunnel::kConnectReply && h.result == result;
    }
    return n;
  }
  void tick(int ticks) {
    for (int i = 0; i < ticks; ++i) loopScope.loop.advance(QB_A2AMODEL::kTickMs);
  }
  // Bob's first connection gets more data than the service takes before it reads, then bob ends
  // it and at once asks for the next. Returns the service's end of the first connection.
  int firstConnectionWithATail() {
    connectRequest("bob:1");
    EXPECT_EQ(replies("bob:1", tunnel::kResultOk), 1);
    int first = service.accept();
    EXPECT_GE(first, 0);
    for (int i = 0; i < kTailPackets; ++i) {
      std::string chunk(kChunk, static_cast<char>('a' + i));
      tail += chunk;
      readReply("bob:1", dataPacket(tunnel::kMainData, 2401, chunk, 0));
    }
    readReply("bob:1", controlPacket(tunnel::kMainControl, tunnel::kDisconnect, 2401, 0));
    return first;
  }

  static constexpr int kTailPackets = 20;
  static constexpr int kChunk = 8000;
  SlowService service;
  QB_SKYPESTREAM* bob = nullptr;
  QB_SKYPESTREAM* carol = nullptr;
  std::uint32_t bobSequence = 0;
  std::uint32_t carolSequence = 0;
  std::string tail;
};

TEST_F(DrainTest, AnotherContactIsServedWhileAConnectWaitsForTheTail) {
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(carol, nullptr);
  int first = firstConnectionWithATail();
  ASSERT_GE(first, 0);
  connectRequest("bob:1");
  // Bob's request waits, unanswered; bob's stream reads nothing more meanwhile.
  EXPECT_EQ(replies("bob:1", tunnel::kResultOk), 1);
  EXPECT_EQ(bob->getTcpManager()->hasWaitingConnect(), 1);
  model->notifyA2Adata("APPLICATION PontraForZev2000 RECEIVED bob:1=80");
  EXPECT_EQ(recorder.count(std::string(kRead) + "bob:1"), 0);

  // Carol is served at once, on the same window thread.
  connectRequest("carol:1");
  EXPECT_EQ(replies("carol:1", tunnel::kResultOk), 1);
  model->notifyA2Adata("APPLICATION PontraForZev2000 RECEIVED carol:1=80");
  EXPECT_EQ(recorder.count(std::string(kRead) + "carol:1"), 1);
  tick(10);
  EXPECT_EQ(replies("bob:1", tunnel::kResultOk), 1);

  // The service reads: the first connection gets its whole tail and its end, then bob's request
  // is answered and his stream reads again.
  const std::string got = tcptest::readBytes(first, tail.size());
  EXPECT_EQ(got.size(), tail.size());
  EXPECT_TRUE(got == tail) << "the tail came changed";
  EXPECT_TRUE(tcptest::closedByPeer(first));
  ASSERT_TRUE(tcptest::waitFor([&] {
    tick(1);
    return replies("bob:1", tunnel::kResultOk) == 2;
  }));
  EXPECT_EQ(bob->getTcpManager()->hasWaitingConnect(), 0);
  tick(1);
  EXPECT_EQ(recorder.count(std::string(kRead) + "bob:1"), 1);
  // Carol's connection and bob's second one.
  EXPECT_GE(service.accept(), 0);
  EXPECT_GE(service.accept(), 0);
}

// A service that never reads does not hold the request for ever: after the bound the earlier
// connection is ended and the request served.
TEST_F(DrainTest, AConnectWaitsForTheTailNoLongerThanItsBound) {
  ASSERT_NE(bob, nullptr);
  ASSERT_GE(firstConnectionWithATail(), 0);
  connectRequest("bob:1");
  EXPECT_EQ(replies("bob:1", tunnel::kResultOk), 1);
  tick(QB_TCPMANAGER::kDrainWaitTicks - 1);
  EXPECT_EQ(replies("bob:1", tunnel::kResultOk), 1);
  EXPECT_EQ(bob->getTcpManager()->hasWaitingConnect(), 1);
  tick(1);
  EXPECT_EQ(replies("bob:1", tunnel::kResultOk), 2);
  EXPECT_EQ(bob->getTcpManager()->hasWaitingConnect(), 0);
  EXPECT_GE(service.accept(), 0);
}

// A stream that goes while its request waits takes the request with it; nothing is answered.
TEST_F(DrainTest, AWaitingConnectGoesWithItsStream) {
  ASSERT_NE(bob, nullptr);
  ASSERT_GE(firstConnectionWithATail(), 0);
  connectRequest("bob:1");
  model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS carol:1");
  EXPECT_EQ(model->application(0).findStream("bob", 1), nullptr);
  tick(QB_TCPMANAGER::kDrainWaitTicks + 5);
  EXPECT_EQ(replies("bob:1", tunnel::kResultOk), 1);
}

}  // namespace
