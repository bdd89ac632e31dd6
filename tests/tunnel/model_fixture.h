#pragma once
// Ground for the tunnel model tests: the model on a manual loop with stream bob:1 of
// "PontraForZev2000", packets fed as READ replies, and a messenger stand-in that holds packets
// and answers only the READs the application sends, so that the application's read gate counts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ap2ap/stream_fixture.h"
#include "common/bus_fixture.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "tcp/tcp_fixture.h"
#include "tunnel/qb_a2amodel.h"
#include "tunnel/qb_refusalfolds.h"

namespace tunneltest {

constexpr const char* kApp = "PontraForZev2000";

class ModelListener : public QB_A2AMODELLISTENER {
 public:
  void notifyStreamChange() override { ++streamChanges; }
  void notifyTransferRate(int index, double sent, double received) override {
    rates.push_back(index);
    sentTotal += sent;
    receivedTotal += received;
  }
  int streamChanges = 0;
  std::vector<int> rates;
  double sentTotal = 0;
  double receivedTotal = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound once, then closed).
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class ModelTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    QB_SKYPEMODEL::getInstance()->notifyUsers("bob,carol");
    model = QB_A2AMODEL::getInstance();
    model->addListener(&listener);
    model->setApplicationName(0, kApp);
    recorder.commands.clear();
  }
  void TearDown() override {
    QB_A2AMODEL::releaseInstance();
    QB_SKYPEMODEL::releaseInstance();
    QB_SKYPECOM::releaseInstance();
    TunnelTest::TearDown();
  }

  // Past the window in which a contact's repeated lines fold: the next one is written in full.
  void nextFoldWindow() {
    for (int t = 0; t < QB_REFUSALFOLDS::kFoldTicks; ++t) model->timerTick();
  }
  // Opens stream bob:1 and, unless real is asked for, gives it a test manager.
  QB_SKYPESTREAM* openStream(bool real = false) {
    model->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS bob:1");
    QB_SKYPESTREAM* stream = model->application(0).streamAt(0);
    if (stream != nullptr && !real) {
      auto owned = std::make_unique<TestManager>();
      manager = owned.get();
      stream->setTcpManager(std::move(owned));
    }
    recorder.commands.clear();
    readsSeen = 0;
    return stream;
  }
  // A main endpoint of the test manager whose connect is still under way: its connection
  // lives, and its thread leaves the receive queue alone, so what the model queues stays there.
  QB_SOCKETTCP* addConnectingMain() {
    if (!hole) hole = std::make_unique<tcptest::BlackHole>();
    QB_SOCKETTCP* main = manager->addMain();
    main->createClient(hole->port(), "127.0.0.1");
    main->executeSocketOnConnect();
    return main;
  }
  // Hands the packet to the model as a READ reply, with the next sequence number.
  void feed(const std::vector<unsigned char>& packet) {
    std::vector<unsigned char> copy = packet;
    tunnel::stampSequence(copy.data(), sequence++);
    model->notifyA2Adata(("ALTER APPLICATION PontraForZev2000 READ bob:1 " + hexOf(copy)).c_str());
  }
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& c : recorder.commands)
      if (c.rfind("ALTER APPLICATION PontraForZev2000 WRITE bob:1 ", 0) == 0) out.push_back(c);
    return out;
  }
  // The headers of the packets written to bob:1 so far.
  std::vector<tunnel::PacketHeader> writtenHeaders() const {
    std::vector<tunnel::PacketHeader> out;
    for (const std::string& w : writes()) {
      std::vector<unsigned char> bytes = packetOfWrite(w);
      out.push_back(tunnel::readHeader(bytes.data(), bytes.size()));
    }
    return out;
  }

  // The messenger's side of bob:1 towards this user: packets wait until the application sends
  // READ, one packet per READ, as the messenger does.
  void hold(const std::vector<unsigned char>& packet) {
    std::vector<unsigned char> copy = packet;
    tunnel::stampSequence(copy.data(), sequence++);
    bool announce = held.empty();
    held.push_back(hexOf(copy));
    if (announce) announceHeld();
  }
  void announceHeld() {
    std::string text = "APPLICATION PontraForZev2000 RECEIVED";
    if (!held.empty()) text += " bob:1=" + std::to_string(held.front().size());
    model->notifyA2Adata(text.c_str());
  }
  // Answers every READ sent since the last call and reports every WRITE delivered at once;
  // returns how many READs were answered.
  int answerReads() {
    int answered = 0;
    while (readsSeen < recorder.commands.size()) {
      const std::string command = recorder.commands[readsSeen++];
      if (command.rfind("ALTER APPLICATION PontraForZev2000 WRITE ", 0) == 0) {
        model->notifyA2Adata("APPLICATION PontraForZev2000 SENDING");
        continue;
      }
      if (command != "ALTER APPLICATION PontraForZev2000 READ bob:1") continue;
      if (held.empty()) {
        announceHeld();
        continue;
      }
      std::string hex = held.front();
      held.pop_front();
      model->notifyA2Adata(("ALTER APPLICATION PontraForZev2000 READ bob:1 " + hex).c_str());
      ++answered;
      announceHeld();
    }
    return answered;
  }
  // Lets the manual clock run ms in 20 ms ticks, answering READs on the way.
  void runFor(int ms) {
    answerReads();
    for (int t = 0; t < ms; t += QB_A2AMODEL::kTickMs) {
      loopScope.loop.advance(QB_A2AMODEL::kTickMs);
      answerReads();
    }
  }

  std::unique_ptr<tcptest::BlackHole> hole;
  testsupport::ManualLoopScope loopScope;
  QB_A2AMODEL* model = nullptr;
  ModelListener listener;
  TestManager* manager = nullptr;
  std::uint32_t sequence = 0;
  std::deque<std::string> held;
  std::size_t readsSeen = 0;
};

}  // namespace tunneltest
