/*
 * Checks how an FTP passive reply or PORT command is rewritten to name a listener on the receiving
 * side. FtpRewriteTest calls the rewriting directly: rewrite() builds a packet, FakeFtpManager
 * supplies the listener's port and records which port was asked for, and LogLines collects the
 * event log. FtpStreamTest runs the same step inside a stream with a real manager, where a socket
 * held by the test plays the FTP program and packets enter as READ replies. There the control
 * connection must be up before a port is announced, and the announcement must have been written
 * out before the peer asks for that port.
 */
#include "tunnel/ftprewrite.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap2ap/stream_fixture.h"
#include "common/bus_fixture.h"
#include "platform/trace.h"
#include "skype/qb_skypecom.h"
#include "skype/qb_skypemodel.h"
#include "support/cpropaty.h"
#include "support/qb_eventlog.h"
#include "tcp/qb_tcpmanager.h"
#include "tcp/qb_tcpmanagerforftp.h"
#include "tcp/tcp_fixture.h"
#include "tunnel/qb_a2amodel.h"
#include "wire/packet.h"

namespace {

// inet_addr gives network byte order, so the bytes in memory are 192, 168, 1, 20, the order in
// which the rewritten text must show them.
std::uint32_t testAddress() {
  return inet_addr("192.168.1.20");
}

// Opens no socket for a data link: the port handed back is a set answer, and the ports asked for
// are kept in order.
class FakeFtpManager : public QB_TCPMANAGER {
 public:
  FakeFtpManager() : QB_TCPMANAGER(21) {}
  int openDataLinkServer(int port) override {
    requested.push_back(port);
    return answer == kEcho ? port : answer;
  }
  // Kept apart from -1, which the tests use for a listener that could not be opened.
  static constexpr int kEcho = -2;
  // 195 * 256 + 203 = 50123, which the rewritten text must carry as 195,203.
  int answer = 195 * 256 + 203;
  std::vector<int> requested;
};

class LogLines : public QB_EVENTLOGLISTENER {
 public:
  void notifyEventLog(const char* line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class FtpRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    // Process id and test name make the directory unique, so tests running in parallel processes
    // do not share log or state files.
    dir_ = std::filesystem::temp_directory_path() /
           ("ftprewrite-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    settings_ = new CPropaty();
    manager_ = std::make_unique<FakeFtpManager>();
    QB_EVENTLOG* log = QB_EVENTLOG::getInstance(dir_.c_str(), (dir_ / "state.ini").c_str());
    log->setEnabled(1);
    // The log gets a plain pointer to a member of the fixture, so TearDown has to release the log
    // while log_ still exists.
    log->addListener(&log_);
  }
  void TearDown() override {
    QB_EVENTLOG::releaseInstance();
    manager_.reset();
    delete settings_;
    // The process must leave the directory before it is removed, or the next test would start
    // without a valid working directory.
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
  }

  // Runs one payload through the rewriting; returns the payload it leaves.
  std::string rewrite(const std::string& payload) {
    std::size_t size =
        tunnel::buildData(packet_, tunnel::kMainData, 21, payload.data(), payload.size());
    // The capacity passed is the whole buffer, 128 bytes beyond kMaxPacket, because the new text
    // can be longer than the old: 4,1 becomes 195,203.
    std::size_t out = tunnel::rewriteFtpPayload(packet_, size, sizeof packet_, *manager_, "bob",
                                                "localhost", testAddress());
    tunnel::PacketHeader h = tunnel::readHeader(packet_, out);
    // A rewrite changes the payload length, so the returned size and the length field in the
    // header have to change together.
    EXPECT_EQ(out, tunnel::kHeaderLength + h.payloadLength);
    return std::string(reinterpret_cast<char*>(packet_) + tunnel::kHeaderLength, h.payloadLength);
  }

  // Compares only the end of each line, so whatever stands in front of the text does not matter.
  bool logged(const std::string& text) const {
    for (const auto& l : log_.lines)
      if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
        return true;
    return false;
  }

  std::filesystem::path oldCwd_, dir_;
  CPropaty* settings_ = nullptr;
  LogLines log_;
  std::unique_ptr<FakeFtpManager> manager_;
  unsigned char packet_[tunnel::kMaxPacket + 128] = {};
};

// The peer announced 19 * 256 + 137 = 5001 and the listener got 50123, so the text must end in
// 195,203. The reply comes out in capitals and without its full stop. The log line gives both
// ports, the local one first.
TEST_F(FtpRewriteTest, PassiveReplyNamesTheLocalListener) {
  platform::TraceCapture trace;
  EXPECT_EQ(rewrite("227 Entering Passive Mode (10,0,0,5,19,137).\r\n"),
            "227 ENTERING PASSIVE MODE (192,168,1,20,195,203)\r\n");
  EXPECT_EQ(manager_->requested, std::vector<int>{19 * 256 + 137});
  EXPECT_EQ(trace.count("A2AMODEL:find Entering Passive port=5001\n"), 1);
  EXPECT_TRUE(logged("bobとのFTP接続:localhostとのd-port=50123/5001 作成"));
}

// The rewritten reply replaces the whole payload: the 150 and 226 lines behind it are gone, not
// moved up.
TEST_F(FtpRewriteTest, PassiveReplyDropsTheLinesBehindIt) {
  EXPECT_EQ(rewrite("227 Entering Passive Mode (10,0,0,5,19,137)\r\n150 Here\r\n226 Done\r\n"),
            "227 ENTERING PASSIVE MODE (192,168,1,20,195,203)\r\n");
}

// The command word comes out in capitals whichever way it came in. The requests are emptied each
// round, so each spelling has to ask for 4 * 256 + 1 = 1025 itself.
TEST_F(FtpRewriteTest, PortCommandInEitherCase) {
  for (const char* command : {"PORT 192,168,1,7,4,1\r\n", "port 192,168,1,7,4,1\r\n"}) {
    manager_->requested.clear();
    EXPECT_EQ(rewrite(command), "PORT 192,168,1,20,195,203\r\n") << command;
    EXPECT_EQ(manager_->requested, std::vector<int>{4 * 256 + 1}) << command;
  }
}

// An unchanged text alone would not show that a listener was opened for nothing, so each case also
// checks that no port was asked for.
TEST_F(FtpRewriteTest, TextsThatPassUnchanged) {
  const char* cases[] = {
      "USER anonymous\r\nPORT 192,168,1,7,4,1\r\n",      // not at the start of the payload
      "227 Entering Passive Mode (10,0,0,5,19).\r\n",    // a number missing
      "227 Entering Passive Mode (10,0,0,5,19,137\r\n",  // no closing parenthesis
      "PORT 192,168,x,7,4,1\r\n",                        // not a number
      "PORT 192,168,1\r\n",                              // cut short
      "PORT 1,2,3,4,300,1\r\n",                          // a number above 255
      "230 Logged in\r\n",
  };
  for (const char* text : cases) {
    manager_->requested.clear();
    EXPECT_EQ(rewrite(text), text);
    EXPECT_TRUE(manager_->requested.empty()) << text;
  }
}

// Each of the six numbers is a byte; a larger one must not reach the port arithmetic, where
// 16777216 * 256 wraps to a port that passes every later check.
TEST_F(FtpRewriteTest, NumbersAboveAByteLeaveTheTextWithATraceLine) {
  // Some of these would give a usable port if only the sum were checked: 0,256 makes 256, and
  // 4294967297 cut to 32 bits is 1, which gives 257 with the number after it. The address numbers
  // are held to the same limit although they play no part in the port, as in 300,2,3,4,19,137.
  const char* cases[] = {
      "227 Entering Passive Mode (1,2,3,4,16777216,21).\r\n",
      "227 Entering Passive Mode (1,2,3,4,21,16777216).\r\n",
      "227 Entering Passive Mode (1,2,3,4,256,0).\r\n",
      "227 Entering Passive Mode (1,2,3,4,0,256).\r\n",
      "227 Entering Passive Mode (1,2,3,4,4294967297,1).\r\n",
      "227 Entering Passive Mode (300,2,3,4,19,137).\r\n",
      "PORT 1,2,3,4,16777216,21\r\n",
      "PORT 1,2,3,4,4,999999999\r\n",
      "PORT 1,2,3,4,0,300\r\n",
      "PORT 1,2,3,256,4,1\r\n",
  };
  for (const char* text : cases) {
    manager_->requested.clear();
    // A new capture each round, so the count of 1 below belongs to this text alone.
    platform::TraceCapture trace;
    EXPECT_EQ(rewrite(text), text);
    EXPECT_TRUE(manager_->requested.empty()) << text;
    EXPECT_EQ(trace.count("A2AMODEL:FTP announcement with a number above 255 passed on\n"), 1)
        << text;
    EXPECT_TRUE(log_.lines.empty()) << text;
  }
}

// Both ends of the range are accepted: 255 * 256 + 255 = 65535 and 0 * 256 + 0 = 0. Leading zeros
// do no harm, 004,001 being 1025. The requests pile up over the three calls and are compared in
// order.
TEST_F(FtpRewriteTest, TheLargestNumbersStillMakeAPort) {
  EXPECT_EQ(rewrite("227 Entering Passive Mode (255,255,255,255,255,255)\r\n"),
            "227 ENTERING PASSIVE MODE (192,168,1,20,195,203)\r\n");
  EXPECT_EQ(rewrite("PORT 0,0,0,0,0,0\r\n"), "PORT 192,168,1,20,195,203\r\n");
  EXPECT_EQ(rewrite("PORT 1,2,3,4,004,001\r\n"), "PORT 192,168,1,20,195,203\r\n");
  EXPECT_EQ(manager_->requested, (std::vector<int>{65535, 0, 1025}));
}

// With kEcho the listener answers 1025 for 1025. The one recorded request tells this case apart
// from a text that was not recognised as an announcement.
TEST_F(FtpRewriteTest, ListenerOnTheSamePortLeavesTheTextAndLogsNothing) {
  manager_->answer = FakeFtpManager::kEcho;
  const std::string text = "PORT 192,168,1,7,4,1\r\n";
  EXPECT_EQ(rewrite(text), text);
  EXPECT_EQ(manager_->requested.size(), 1u);
  EXPECT_TRUE(log_.lines.empty());
}

// The failure line names only the announced port 5001, since there is no local port to put beside
// it.
TEST_F(FtpRewriteTest, NoListenerLeavesTheTextAndLogsTheFailure) {
  manager_->answer = -1;
  const std::string text = "227 Entering Passive Mode (10,0,0,5,19,137).\r\n";
  EXPECT_EQ(rewrite(text), text);
  EXPECT_TRUE(logged("bobとのFTP接続:localhostとのd-port=5001 作成失敗."));
}

// The model's FTP step with the real FTP manager of an FTP stream (server mode: the manager
// connects out), whose control connection goes to a program of the test's own.
class FtpStreamTest : public tunneltest::TunnelTest {
 protected:
  static constexpr const char* kApp = "PontraForZev2000";

  void SetUp() override {
    TunnelTest::SetUp();
    // Has to be in place before the STREAMS report opens the stream: the cast below needs the
    // manager of an FTP stream.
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
    // program_ is -1 when no connection was made or when a test has closed it already.
    if (program_ >= 0) ::close(program_);
    QB_A2AMODEL::releaseInstance();
    QB_SKYPEMODEL::releaseInstance();
    QB_SKYPECOM::releaseInstance();
    TunnelTest::TearDown();
  }

  // Connects the control connection; the test holds the program's end in program_.
  void connectControl() {
    // A failed ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_EQ(ftp_->notifyTcpConnectRequest(ftpProgram_.port(), "127.0.0.1"), 1);
    program_ = ftpProgram_.accept();
    ASSERT_GE(program_, 0);
  }
  // Lets the stream write what the endpoints queued, until done() holds.
  bool sendUntil(const std::function<bool()>& done) {
    // No test here advances the manual loop, so each poll gives the stream leave to send and runs
    // its timer by hand before it asks done().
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
        packets.push_back(tunneltest::packetOfWrite(c));
    return packets;
  }
  // An empty payload matches any text, so a control packet can be looked for by kind and code
  // alone.
  bool wrote(std::uint16_t kind, std::uint16_t code, const std::string& payload = "") const {
    for (const auto& p : written()) {
      tunnel::PacketHeader h = tunnel::readHeader(p.data(), p.size());
      std::string text(p.begin() + tunnel::kHeaderLength, p.end());
      if (h.kind == kind && h.code == code && text.find(payload) != std::string::npos) return true;
    }
    return false;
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
  // The local FTP program sends a passive-mode reply naming port on the control connection,
  // and the stream writes it out.
  void announcePassive(int port) {
    // The port is split as FTP writes it, high byte first: 5001 becomes 19,137.
    const std::string reply = "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) +
                              "," + std::to_string(port % 256) + ").\r\n";
    ASSERT_TRUE(tcptest::sendAll(program_, reply));
    // The reply has to pass through the socket and the endpoint first; waiting for the written
    // packet keeps a link request that follows from overtaking it.
    ASSERT_TRUE(sendUntil([&] { return wrote(tunnel::kMainData, 0, reply); }));
  }
  void requestLink(int port) {
    feed(tunneltest::controlPacket(tunnel::kLinkControl, tunnel::kConnectRequest,
                                   static_cast<std::uint16_t>(port), 0));
  }
  int refusals(int port) const {
    return eventLog.count("EV",
                          "TCP接続拒否(datalink): localhost ポート番号=" + std::to_string(port));
  }
  // A packet from the peer, as a READ reply.
  void feed(const std::vector<unsigned char>& packet) {
    // Works on a copy because stamping writes the sequence number into the packet.
    std::vector<unsigned char> copy = packet;
    tunnel::stampSequence(copy.data(), sequence_++);
    model_->notifyA2Adata(
        ("ALTER APPLICATION PontraForZev2000 READ bob:1 " + tunneltest::hexOf(copy)).c_str());
  }

  testsupport::ManualLoopScope loopScope_;
  QB_A2AMODEL* model_ = nullptr;
  QB_SKYPESTREAM* stream_ = nullptr;
  QB_TCPMANAGERFORFTP* ftp_ = nullptr;
  tcptest::Listener ftpProgram_;
  int program_ = -1;
  std::uint32_t sequence_ = 0;
};

TEST_F(FtpStreamTest, RewrittenTextNamesTheLoopbackListener) {
  connectControl();
  feed(tunneltest::dataPacket(tunnel::kMainData, 21, "PORT 192,168,1,7,4,1\r\n", 0));
  QB_SOCKETTCP* link = ftp_->getDataLinkSocket();
  ASSERT_NE(link, nullptr);
  // The port is not known beforehand, so the expected text is built from what the link's socket
  // reports.
  const int listening = link->getListenPort();
  const std::string expected = "PORT 127,0,0,1," + std::to_string(listening / 256) + "," +
                               std::to_string(listening % 256) + "\r\n";
  EXPECT_EQ(tcptest::readBytes(program_, expected.size()), expected);
  // The text alone could name a dead port; connecting shows that something listens there.
  int data = tcptest::connectTo(listening);
  EXPECT_GE(data, 0);
  if (data >= 0) ::close(data);
}

// Passive mode: the data port is the one this side's FTP server named in its 227 reply; the
// peer's data-link request for it is served once.
TEST_F(FtpStreamTest, PassivePortSentOutIsServedOnceForThePeer) {
  connectControl();
  tcptest::Listener passive;
  announcePassive(passive.port());
  requestLink(passive.port());
  EXPECT_EQ(linkReply(passive.port()), tunnel::kResultOk);
  int first = passive.accept();
  EXPECT_GE(first, 0);

  // Drops the packets recorded so far, so linkReply() can find only the answer to the second
  // request.
  recorder.commands.clear();
  requestLink(passive.port());  // replayed
  EXPECT_EQ(linkReply(passive.port()), tunnel::kResultNg);
  EXPECT_LT(passive.accept(300), 0);
  EXPECT_EQ(refusals(passive.port()), 1);
  if (first >= 0) ::close(first);
}

// Both ports have a live listener, so a connection to the other one would succeed if it were
// tried. The NG reply therefore shows that the port itself was turned down.
TEST_F(FtpStreamTest, StrayPortGetsNgAndNeverReachesItsListener) {
  connectControl();
  tcptest::Listener passive;
  tcptest::Listener other;  // some other service on this machine
  announcePassive(passive.port());
  requestLink(other.port());
  EXPECT_EQ(linkReply(other.port()), tunnel::kResultNg);
  EXPECT_LT(other.accept(300), 0);
  EXPECT_EQ(refusals(other.port()), 1);
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続要求(d-link): localhost Port=" +
                                     std::to_string(other.port()) + " 接続に失敗"),
            1);
  // The port that was announced is still there for its own request.
  requestLink(passive.port());
  EXPECT_EQ(linkReply(passive.port()), tunnel::kResultOk);
  int data = passive.accept();
  EXPECT_GE(data, 0);
  if (data >= 0) ::close(data);
}

TEST_F(FtpStreamTest, PortOfAnEndedControlConnectionGetsNg) {
  connectControl();
  tcptest::Listener passive;
  announcePassive(passive.port());
  ::close(program_);
  // Keeps TearDown from closing the same descriptor number again, when it may already belong to
  // something else.
  program_ = -1;
  // The hang-up is noticed some time after the close. The disconnect packet shows that this side
  // has seen it, so the request below cannot arrive too early.
  ASSERT_TRUE(sendUntil([&] { return wrote(tunnel::kMainControl, tunnel::kDisconnect); }));
  requestLink(passive.port());
  EXPECT_EQ(linkReply(passive.port()), tunnel::kResultNg);
  EXPECT_LT(passive.accept(300), 0);
  EXPECT_EQ(refusals(passive.port()), 1);
}

}  // namespace
