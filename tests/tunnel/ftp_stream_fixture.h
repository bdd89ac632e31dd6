#pragma once
// Ground for the tests of an FTP stream through the model with the real FTP manager: the side
// that connects out (the local program is the FTP server, played by the test) or the side that
// listens (the local program is the FTP client, played by the test), the peer's packets fed as
// READ replies and the packets the stream writes read back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap2ap/stream_fixture.h"
#include "common/bus_fixture.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "tcp/qb_tcpmanagerforftp.h"
#include "tcp/tcp_fixture.h"
#include "tunnel/qb_a2amodel.h"
#include "wire/packet.h"

namespace tunneltest {

class FtpStreamTest : public TunnelTest {
 protected:
  static constexpr const char* kApp = "PontraForZev2000";

  void SetUp() override {
    TunnelTest::SetUp();
    settings.ftpName = kApp;
    QB_SKYPEMODEL::getInstance()->notifyUsers("bob");
    model_ = QB_A2AMODEL::getInstance();
    model_->setApplicationName(0, kApp);
    model_->notifyA2Adata("APPLICATION PontraForZev2000 STREAMS bob:1");
    stream_ = model_->application(0).streamAt(0);
    ASSERT_NE(stream_, nullptr);
    ftp_ = dynamic_cast<QB_TCPMANAGERFORFTP*>(stream_->getTcpManager());
    ASSERT_NE(ftp_, nullptr);
  }
  void TearDown() override {
    if (program_ >= 0) ::close(program_);
    QB_A2AMODEL::releaseInstance();
    QB_SKYPEMODEL::releaseInstance();
    QB_SKYPECOM::releaseInstance();
    TunnelTest::TearDown();
  }

  // The side that connects out: the control connection goes to the test's FTP server, whose
  // end is program_.
  void connectControl() {
    ASSERT_EQ(ftp_->notifyTcpConnectRequest(ftpProgram_.port(), "127.0.0.1"), 1);
    program_ = ftpProgram_.accept();
    ASSERT_GE(program_, 0);
  }
  // The side that listens (on a free port rather than 21): the test's FTP client, whose end is
  // program_, connects and the peer answers OK.
  void listenControl() {
    settings.appMode = 1;
    auto manager = std::make_unique<QB_TCPMANAGERFORFTP>(tcptest::freePort());
    ftp_ = manager.get();
    stream_->setTcpManager(std::move(manager));
    ftp_->openServer();
    ASSERT_NE(ftp_->getMainSocket(), nullptr);
    ASSERT_TRUE(tcptest::waitFor(
        [&] { return ftp_->getMainSocket()->getConnectState() == QB_SOCKETTCP::kAccepting; }));
    program_ = tcptest::connectTo(ftp_->getServicePort());
    ASSERT_GE(program_, 0);
    ASSERT_TRUE(sendUntil([&] { return wrote(tunnel::kMainControl, tunnel::kConnectRequest); }));
    feed(controlPacket(tunnel::kMainControl, tunnel::kConnectReply,
                       static_cast<std::uint16_t>(ftp_->getServicePort()), 0),
         tunnel::kResultOk);
    ASSERT_TRUE(tcptest::waitFor([&] { return ftp_->getMainSocket()->hasLiveConnection() == 1; }));
  }

  // Lets the stream write what the endpoints queued, until done() holds.
  bool sendUntil(const std::function<bool()>& done) {
    return tcptest::waitFor([&] {
      stream_->setSendReady();
      stream_->intervalTimer();
      return done();
    });
  }
  // The packets written to the messenger so far.
  std::vector<std::vector<unsigned char>> written() const {
    std::vector<std::vector<unsigned char>> packets;
    for (const auto& c : recorder.commands)
      if (c.rfind("ALTER APPLICATION PontraForZev2000 WRITE bob:1 ", 0) == 0)
        packets.push_back(packetOfWrite(c));
    return packets;
  }
  bool wrote(std::uint16_t kind, std::uint16_t code, const std::string& payload = "") const {
    for (const auto& p : written()) {
      tunnel::PacketHeader h = tunnel::readHeader(p.data(), p.size());
      std::string text(p.begin() + tunnel::kHeaderLength, p.end());
      if (h.kind == kind && h.code == code && text.find(payload) != std::string::npos) return true;
    }
    return false;
  }
  // All the main data the stream wrote, in order.
  std::string writtenText() const {
    std::string text;
    for (const auto& p : written()) {
      tunnel::PacketHeader h = tunnel::readHeader(p.data(), p.size());
      if (h.kind == tunnel::kMainData) text.append(p.begin() + tunnel::kHeaderLength, p.end());
    }
    return text;
  }
  // The result of the last data-link connect reply for port; 0 when none was written.
  int linkReply(int port) const {
    int result = 0;
    for (const auto& p : written()) {
      tunnel::PacketHeader h = tunnel::readHeader(p.data(), p.size());
      if (h.kind == tunnel::kLinkControl && h.code == tunnel::kConnectReply && h.port == port)
        result = h.result;
    }
    return result;
  }
  // The local program sends text on the control connection, and the stream writes it out.
  void programSends(const std::string& text) {
    const std::size_t before = writtenText().size();
    ASSERT_TRUE(tcptest::sendAll(program_, text));
    ASSERT_TRUE(sendUntil([&] { return writtenText().size() >= before + text.size(); }));
  }
  // The local FTP server sends a passive-mode reply naming port.
  void announcePassive(int port) {
    programSends("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                 std::to_string(port % 256) + ").\r\n");
  }
  void requestLink(int port) {
    feed(controlPacket(tunnel::kLinkControl, tunnel::kConnectRequest,
                       static_cast<std::uint16_t>(port), 0));
  }
  int refusals(int port) const {
    return eventLog.count("EV",
                          "TCP接続拒否(datalink): localhost ポート番号=" + std::to_string(port));
  }
  // A packet from the peer, as a READ reply; result goes into the header's result field.
  void feed(const std::vector<unsigned char>& packet, std::uint16_t result = 0) {
    std::vector<unsigned char> copy = packet;
    if (result != 0) tunnel::writeU16(copy.data(), tunnel::offset::result, result);
    tunnel::stampSequence(copy.data(), sequence_++);
    model_->notifyA2Adata(("ALTER APPLICATION PontraForZev2000 READ bob:1 " + hexOf(copy)).c_str());
  }
  // The peer's main data, one packet per part.
  void peerSends(const std::vector<std::string>& parts) {
    for (const std::string& part : parts) feed(dataPacket(tunnel::kMainData, 21, part, 0));
  }
  // What reaches the local program up to and including marker (which the test sends last).
  std::string programReadsUntil(const std::string& marker, int timeoutMs = 5000) {
    std::string got;
    while (got.size() < marker.size() ||
           got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
      std::string more = tcptest::readBytes(program_, 1, timeoutMs);
      if (more.empty()) break;
      got += more;
    }
    return got;
  }

  testsupport::ManualLoopScope loopScope_;
  QB_A2AMODEL* model_ = nullptr;
  QB_SKYPESTREAM* stream_ = nullptr;
  QB_TCPMANAGERFORFTP* ftp_ = nullptr;
  tcptest::Listener ftpProgram_;
  int program_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace tunneltest
