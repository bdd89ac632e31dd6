#include "tunnel/ftprewrite.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "support/cpropaty.h"
#include "support/qb_eventlog.h"
#include "tcp/qb_tcpmanagerforftp.h"

namespace {

constexpr int kListening = 2;  // a manager's listenMode on the side that listens

// The FTP manager with the data links it would make answered by the test.
class FakeFtpManager : public QB_TCPMANAGERFORFTP {
 public:
  explicit FakeFtpManager(int listenMode) : QB_TCPMANAGERFORFTP(21) {
    listenMode_ = listenMode;
    setDataLinkBindAddress(inet_addr("192.168.1.20"));
  }
  int openDataLinkServer(int port) override {
    requested.push_back(port);
    return answer;
  }
  int answer = 195 * 256 + 203;
  std::vector<int> requested;
};

class LogLines : public QB_EVENTLOGLISTENER {
 public:
  void notifyEventLog(const char* line) override { lines.emplace_back(line); }
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
        return true;
    return false;
  }
  std::vector<std::string> lines;
};

class FtpRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ftprewrite-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    settings_ = new CPropaty();
    QB_EVENTLOG* log = QB_EVENTLOG::getInstance(dir_.c_str(), (dir_ / "state.ini").c_str());
    log->setEnabled(1);
    log->addListener(&log_);
    context_.user = "bob";
    context_.host = "localhost";
    context_.refused = [this](const char* what) { refused_.emplace_back(what); };
  }
  void TearDown() override {
    QB_EVENTLOG::releaseInstance();
    delete settings_;
    std::filesystem::remove_all(dir_);
  }

  // The peer's text in one packet, through a manager of the given side.
  std::string fromPeer(FakeFtpManager& manager, const std::string& text) {
    return tunnel::rewriteFtpFromPeer(manager, reinterpret_cast<const unsigned char*>(text.data()),
                                      text.size(), context_);
  }
  void toPeer(FakeFtpManager& manager, const std::string& text) {
    tunnel::noteFtpToPeer(manager, reinterpret_cast<const unsigned char*>(text.data()),
                          text.size());
  }

  std::filesystem::path dir_;
  CPropaty* settings_ = nullptr;
  LogLines log_;
  tunnel::FtpRewriteContext context_;
  std::vector<std::string> refused_;
};

TEST_F(FtpRewriteTest, PassiveReplyNamesTheLocalListener) {
  FakeFtpManager client(kListening);
  platform::TraceCapture trace;
  EXPECT_EQ(fromPeer(client, "227 Entering Passive Mode (10,0,0,5,19,137).\r\n"),
            "227 ENTERING PASSIVE MODE (192,168,1,20,195,203)\r\n");
  EXPECT_EQ(client.requested, std::vector<int>{19 * 256 + 137});
  EXPECT_EQ(trace.count("A2AMODEL iport1=19\n"), 1);
  EXPECT_EQ(trace.count("A2AMODEL iport2=137\n"), 1);
  EXPECT_EQ(trace.count("A2AMODEL:find Entering Passive port=5001\n"), 1);
  EXPECT_EQ(trace.countContaining(
                "A2AMODEL make string:227 ENTERING PASSIVE MODE (192,168,1,20,195,203)"),
            1);
  EXPECT_TRUE(log_.has("bobとのFTP接続:localhostとのd-port=50123/5001 作成"));
}

// The lines around the reply are the server's other replies: they reach the client as they
// came.
TEST_F(FtpRewriteTest, PassiveReplyKeepsTheLinesAroundIt) {
  FakeFtpManager client(kListening);
  EXPECT_EQ(
      fromPeer(client,
               "200 Ok\r\n227 Entering Passive Mode (10,0,0,5,19,137)\r\n150 Here\r\n"
               "226 Done\r\n"),
      "200 Ok\r\n227 ENTERING PASSIVE MODE (192,168,1,20,195,203)\r\n150 Here\r\n226 Done\r\n");
}

TEST_F(FtpRewriteTest, DataPortCommandsInEitherCase) {
  FakeFtpManager server(1);
  platform::TraceCapture trace;
  for (const char* command : {"PORT 192,168,1,7,4,1\r\n", "port 192,168,1,7,4,1\r\n"}) {
    server.requested.clear();
    EXPECT_EQ(fromPeer(server, command), "PORT 192,168,1,20,195,203\r\n") << command;
    EXPECT_EQ(server.requested, std::vector<int>{4 * 256 + 1}) << command;
  }
  EXPECT_EQ(trace.count("A2AMODEL:find Port Command port=1025\n"), 2);
  EXPECT_EQ(trace.countContaining("A2AMODEL: make string:PORT 192,168,1,20,195,203"), 2);
  server.requested.clear();
  EXPECT_EQ(fromPeer(server, "Eprt |1|192.168.1.7|1025|\r\n"), "EPRT |1|192.168.1.20|50123|\r\n");
  EXPECT_EQ(server.requested, std::vector<int>{1025});
}

// Each side reads only the text its own program is the reader of: the server's replies where
// the client is local, the client's commands where the server is.
TEST_F(FtpRewriteTest, EachSideRewritesOnlyWhatItsOwnProgramReads) {
  FakeFtpManager client(kListening);
  FakeFtpManager server(1);
  const std::string port = "PORT 192,168,1,7,4,1\r\n";
  const std::string passive = "227 Entering Passive Mode (10,0,0,5,19,137)\r\n";
  EXPECT_EQ(fromPeer(client, port), port);
  EXPECT_EQ(fromPeer(server, passive), passive);
  EXPECT_TRUE(client.requested.empty());
  EXPECT_TRUE(server.requested.empty());
}

// The largest numbers still make a port; a number that is no byte, a port 0 or a form this side
// cannot rewrite is refused before any listener is made, with a trace line.
TEST_F(FtpRewriteTest, AnnouncementsOutsideTheirFormsAreRefused) {
  struct Case {
    const char* name;
    bool listening;
    std::string text;
    std::string expected;
    const char* what;
  };
  const std::string command = "REFUSED-BY-GATEWAY\r\n";
  const std::string reply = "425 Data connection refused by the gateway.\r\n";
  const Case cases[] = {
      {"passivePortAboveAByte", true, "227 Entering Passive Mode (1,2,3,4,256,0).\r\n", reply,
       "227"},
      {"passiveNumberWraps", true, "227 Entering Passive Mode (1,2,3,4,16777216,21).\r\n", reply,
       "227"},
      {"passiveHostAboveAByte", true, "227 Entering Passive Mode (300,2,3,4,19,137).\r\n", reply,
       "227"},
      {"passivePortZero", true, "227 Entering Passive Mode (1,2,3,4,0,0).\r\n", reply, "227"},
      {"extendedPassiveAboveAPort", true, "229 Extended Passive Mode (|||65536|)\r\n", reply,
       "229"},
      {"extendedPassiveUnclosed", true, "229 Extended Passive Mode (|||6446|\r\n", reply, "229"},
      {"portNumberAboveAByte", false, "PORT 1,2,3,4,0,300\r\n", command, "PORT"},
      {"portNotANumber", false, "PORT 192,168,x,7,4,1\r\n", command, "PORT"},
      {"portWithMore", false, "PORT 1,2,3,4,5,6,7\r\n", command, "PORT"},
      {"eprtAddressAboveAByte", false, "EPRT |1|1.2.3.256|1025|\r\n", command, "EPRT"},
      {"eprtPortAboveAPort", false, "EPRT |1|1.2.3.4|65536|\r\n", command, "EPRT"},
      {"eprtUnknownFamily", false, "EPRT |3|1.2.3.4|1025|\r\n", command, "EPRT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFtpManager manager(c.listening ? kListening : 1);
    refused_.clear();
    platform::TraceCapture trace;
    EXPECT_EQ(fromPeer(manager, c.text), c.expected);
    EXPECT_TRUE(manager.requested.empty());
    EXPECT_EQ(refused_, std::vector<std::string>{c.what});
    EXPECT_EQ(trace.countContaining(std::string("A2AMODEL:FTP ") + c.what + " refused: "), 1);
  }
  FakeFtpManager client(kListening);
  EXPECT_EQ(fromPeer(client, "227 Entering Passive Mode (255,255,255,255,255,255)\r\n"),
            "227 ENTERING PASSIVE MODE (192,168,1,20,195,203)\r\n");
  EXPECT_EQ(fromPeer(client, "227 Entering Passive Mode (1,2,3,4,004,001)\r\n"),
            "227 ENTERING PASSIVE MODE (192,168,1,20,195,203)\r\n");
  EXPECT_EQ(client.requested, (std::vector<int>{65535, 1025}));
}

// Without a listener the text is refused (the far side's address must not reach the program)
// and the failure is logged.
TEST_F(FtpRewriteTest, NoListenerRefusesTheTextAndLogsTheFailure) {
  FakeFtpManager client(kListening);
  client.answer = -1;
  EXPECT_EQ(fromPeer(client, "227 Entering Passive Mode (10,0,0,5,19,137).\r\n"),
            "425 Data connection refused by the gateway.\r\n");
  EXPECT_TRUE(log_.has("bobとのFTP接続:localhostとのd-port=5001 作成失敗."));
  FakeFtpManager server(1);
  server.answer = -1;
  EXPECT_EQ(fromPeer(server, "EPRT |1|10.0.0.5|5001|\r\n"), "REFUSED-BY-GATEWAY\r\n");
  // A listener that cannot be is no listener either; and one failed try is all a packet gets.
  server.answer = 0;
  server.requested.clear();
  EXPECT_EQ(fromPeer(server, "PORT 10,0,0,5,19,137\r\nPORT 10,0,0,5,19,138\r\n"),
            "REFUSED-BY-GATEWAY\r\nREFUSED-BY-GATEWAY\r\n");
  EXPECT_EQ(server.requested, std::vector<int>{5001});
}

// The listener's port is announced even when the system chose the number the text named: it
// is still this side's listener, not the far side's address.
TEST_F(FtpRewriteTest, ListenerOnTheAnnouncedNumberIsStillAnnounced) {
  FakeFtpManager server(1);
  server.answer = 1025;
  EXPECT_EQ(fromPeer(server, "PORT 10,0,0,5,4,1\r\n"), "PORT 192,168,1,20,4,1\r\n");
  EXPECT_TRUE(log_.has("bobとのFTP接続:localhostとのd-port=1025/1025 作成"));
}

TEST_F(FtpRewriteTest, TheLocalClientsDataPortsAreNoted) {
  FakeFtpManager client(kListening);
  toPeer(client, "USER anonymous\r\nPORT 127,0,0,1,4,1\r\nEP");
  toPeer(client, "RT |1|127.0.0.1|2000|\r\nEPRT |2|::1|3000|\r\nPORT 1,2,3,4,5,6,7\r\n");
  EXPECT_EQ(client.getAnnouncedPorts(), (std::vector<int>{1025, 2000}));
}

TEST_F(FtpRewriteTest, TheLocalServersPassivePortsAreNotedOnlyWhenAsked) {
  FakeFtpManager server(1);
  toPeer(server, "227 Entering Passive Mode (127,0,0,1,4,1)\r\n");
  EXPECT_TRUE(server.getAnnouncedPorts().empty());
  fromPeer(server, "PASV\r\nEPSV\r\nEPSV ALL\r\n");
  toPeer(server,
         "227 Entering Passive Mode (127,0,0,1,4,1)\r\n229 Extended (|||2000|)\r\n"
         "229 Extended (|||3000|)\r\n");
  EXPECT_EQ(server.getAnnouncedPorts(), (std::vector<int>{1025, 2000}));
}

TEST_F(FtpRewriteTest, ReadsCommandLines) {
  struct Case {
    const char* name;
    std::string line;
    tunnel::FtpCommandLine::Kind kind;
    int port;
  };
  using C = tunnel::FtpCommandLine;
  const Case cases[] = {
      {"plain", "RETR report.txt", C::kOther, 0},
      {"passive", "PASV", C::kPassive, 0},
      {"extendedPassive", "epsv", C::kPassive, 0},
      {"extendedPassiveAll", "EPSV ALL", C::kOther, 0},
      {"port", "PORT 1,2,3,4,5,6", C::kPort, 5 * 256 + 6},
      {"portTrailingBlanks", "PORT 1,2,3,4,5,6  ", C::kPort, 5 * 256 + 6},
      {"portBlanksAroundCommas", "PORT 1 , 2,3,4,5,6", C::kPort, 5 * 256 + 6},
      {"portEscapedIac", "PORT 1,2,3,4,5,6\xff\xff", C::kRefused, 0},
      {"portBehindIacOption", "\xff\xfb\x01PORT 1,2,3,4,5,6", C::kPort, 5 * 256 + 6},
      {"portAroundZeroBytes", std::string("PO\0RT 1,2,3,4,5,6", 17), C::kPort, 5 * 256 + 6},
      {"portBeginningAWord", "PORTX 1,2,3,4,5,6", C::kRefused, 0},
      {"portTab", "PORT\t1,2,3,4,5,6", C::kRefused, 0},
      {"eprt", "EPRT |1|132.235.1.2|6275|", C::kEprt, 6275},
      {"eprtIpv6", "EPRT |2|1080::8:800:200C:417A|5282|", C::kRefused, 0},
      {"eprtEmptyPort", "EPRT |1|1.2.3.4||", C::kRefused, 0},
      {"eprtShortAddress", "EPRT |1|1.2.3|5|", C::kRefused, 0},
      {"eprtFieldsMissing", "EPRT 010203040", C::kRefused, 0},
      {"security", "ADAT abc", C::kRefused, 0},
      {"protected", "ENC c2VjcmV0", C::kRefused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::FtpCommandLine read = tunnel::readFtpCommand(c.line);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.port, c.port);
  }
}

TEST_F(FtpRewriteTest, ReadsReplyLines) {
  struct Case {
    const char* name;
    std::string line;
    tunnel::FtpReplyLine::Kind kind;
    int code;
    int port;
  };
  using R = tunnel::FtpReplyLine;
  const Case cases[] = {
      {"plain", "200 Ok", R::kOther, 200, 0},
      {"notAReply", "hello 227", R::kOther, 0, 0},
      {"passive", "227 Entering Passive Mode (1,2,3,4,5,6).", R::kPassive, 227, 5 * 256 + 6},
      {"passiveBlanksAroundCommas", "227 (1, 2, 3, 4, 5 ,6)", R::kPassive, 227, 5 * 256 + 6},
      {"passiveFourDigits", "227 (1,2,3,4,0005,6)", R::kRefused, 227, 0},
      {"passiveNoNumbers", "227 Entering Passive Mode", R::kRefused, 227, 0},
      {"extendedPassive", "229 Entering Extended Passive Mode (|||6446|)", R::kExtendedPassive, 229,
       6446},
      {"extendedPassiveOtherDelimiter", "229 (!!!6446!)", R::kExtendedPassive, 229, 6446},
      {"extendedPassiveMixedDelimiters", "229 (|!|6446|)", R::kRefused, 229, 0},
      {"extendedPassiveSixDigits", "229 (|||064460|)", R::kRefused, 229, 0},
      {"extendedPassiveMultiLine", "229-(|||6446|)", R::kRefused, 229, 0},
      {"securityProtected", "631 c2VjcmV0", R::kRefused, 631, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::FtpReplyLine read = tunnel::readFtpReply(c.line);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.code, c.code);
    EXPECT_EQ(read.port, c.port);
  }
}

}  // namespace
