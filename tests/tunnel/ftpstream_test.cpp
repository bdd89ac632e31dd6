// An FTP stream through the model with the real FTP manager: the control text as a stream of
// lines in both directions, the data links it may make, and the contact's refusals in the log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ftp_stream_fixture.h"

namespace {

using tunneltest::controlPacket;
using tunneltest::FtpStreamTest;

struct TextCase {
  const char* name;
  std::vector<std::string> parts;  // the peer's packets
  std::string expected;            // {p1},{p2}: the data link's port bytes; {port}: the port
};

std::string withPort(std::string text, int port) {
  const std::pair<std::string, std::string> fields[] = {{"{p1}", std::to_string(port / 256)},
                                                        {"{p2}", std::to_string(port % 256)},
                                                        {"{port}", std::to_string(port)}};
  for (const auto& [field, value] : fields)
    for (std::size_t at; (at = text.find(field)) != std::string::npos;)
      text.replace(at, field.size(), value);
  return text;
}

const std::string kZeros(300, '0');
const std::string kLong(5000, 'x');

// Whatever the client sends, the server sees no data address but this side's own data link on
// 127.0.0.1: the client's is rewritten or the command is refused (the server answers an
// unknown command with an error).
TEST_F(FtpStreamTest, EveryDataPortCommandReachesTheServerAsThisSidesOwnDataLink) {
  const TextCase cases[] = {
      {"portAfterAnotherLine",
       {"NOOP\r\nPORT 127,0,0,1,24,235\r\n"},
       "NOOP\r\nPORT 127,0,0,1,{p1},{p2}\r\n"},
      {"portSplitOverTwoPackets",
       {"PO", "RT 127,0,0,1,24,235\r\n"},
       "PORT 127,0,0,1,{p1},{p2}\r\n"},
      {"portEndSplitOverTwoPackets",
       {"PORT 127,0,0,1,24,235\r", "\nNOOP\r\n"},
       "PORT 127,0,0,1,{p1},{p2}\r\nNOOP\r\n"},
      {"eprt", {"EPRT |1|127.0.0.1|6379|\r\n"}, "EPRT |1|127.0.0.1|{port}|\r\n"},
      {"eprtLowerCaseAfterALine",
       {"TYPE I\r\neprt |1|10.0.0.5|6379|\r\n"},
       "TYPE I\r\nEPRT |1|127.0.0.1|{port}|\r\n"},
      {"eprtWithAnotherDelimiter",
       {"EPRT !1!127.0.0.1!6379!\r\n"},
       "EPRT |1|127.0.0.1|{port}|\r\n"},
      {"portBehindTelnetCommands",
       {"P\xff\xf1ORT 127,0,0,1,24,235\r\n"},
       "PORT 127,0,0,1,{p1},{p2}\r\n"},
      {"portAfterABlank", {" PORT 127,0,0,1,24,235\r\n"}, "PORT 127,0,0,1,{p1},{p2}\r\n"},
      {"portAfterABareCarriageReturn",
       {"NOOP\rPORT 127,0,0,1,24,235\n"},
       "NOOP\rPORT 127,0,0,1,{p1},{p2}\r\n"},
      {"eprtForIpv6", {"EPRT |2|::1|6379|\r\n"}, "REFUSED-BY-GATEWAY\r\n"},
      {"eprtWithoutItsLastDelimiter", {"EPRT |1|127.0.0.1|6379\r\n"}, "REFUSED-BY-GATEWAY\r\n"},
      {"portRunTogether", {"PORT127,0,0,1,24,235\r\n"}, "REFUSED-BY-GATEWAY\r\n"},
      {"portWithANumberOfManyDigits",
       {"PORT 127,0,0,1," + kZeros + "24,235\r\n"},
       "REFUSED-BY-GATEWAY\r\n"},
      {"portWithFiveNumbers", {"PORT 127,0,0,1,24\r\n"}, "REFUSED-BY-GATEWAY\r\n"},
      {"longPort", {"LPRT 4,4,127,0,0,1,2,24,235\r\n"}, "REFUSED-BY-GATEWAY\r\n"},
      {"tlsThatWouldHideThePorts", {"AUTH TLS\r\n"}, "REFUSED-BY-GATEWAY\r\n"},
      {"lineTooLong",
       {"NOOP " + kLong + "PORT 127,0,0,1,24,235\r\nNOOP\r\n"},
       "REFUSED-BY-GATEWAY\r\nNOOP\r\n"},
      {"secondPortInOnePacket",
       {"PORT 127,0,0,1,24,235\r\nPORT 127,0,0,1,24,236\r\n"},
       "PORT 127,0,0,1,{p1},{p2}\r\nREFUSED-BY-GATEWAY\r\n"},
      // vsftpd makes a name "q\n213 x\n227 x (...)" of it and lists it raw in a STAT reply.
      {"nameWithZeroBytesTheServerReadsAsLineFeeds",
       {std::string("MKD q\0"
                    "213 x\0"
                    "227 x (127,0,0,1,24,235)\r\n",
                    38)},
       "REFUSED-BY-GATEWAY\r\n"},
  };
  connectControl();
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    peerSends(c.parts);
    peerSends({"SYST\r\n"});
    std::string got = programReadsUntil("SYST\r\n");
    QB_SOCKETTCP* link = ftp_->getDataLinkSocket();
    const int port = link != nullptr ? link->getListenPort() : 0;
    EXPECT_EQ(got, withPort(c.expected, port) + "SYST\r\n");
  }
  EXPECT_EQ(trace.countContaining("A2AMODEL:FTP EPRT refused: an EPRT command for IPv6"), 1);
}

// The client's side: every passive-mode reply reaches the client as this side's own data
// link, whatever its form, or as an error reply of the same shape.
TEST_F(FtpStreamTest, EveryPassiveReplyReachesTheClientAsThisSidesOwnDataLink) {
  const std::string refused = "425 Data connection refused by the gateway.\r\n";
  const TextCase cases[] = {
      {"blankBeforeTheParenthesis",
       {"227 Entering Passive Mode (10,0,0,5,24,235 ).\r\n"},
       "227 ENTERING PASSIVE MODE (127,0,0,1,{p1},{p2})\r\n"},
      {"twoBlanksAfterTheCode",
       {"227  Entering Passive Mode (10,0,0,5,24,235)\r\n"},
       "227 ENTERING PASSIVE MODE (127,0,0,1,{p1},{p2})\r\n"},
      {"noParentheses",
       {"227 Entering Passive Mode 10,0,0,5,24,235\r\n"},
       "227 ENTERING PASSIVE MODE (127,0,0,1,{p1},{p2})\r\n"},
      {"afterAnotherReply",
       {"200 Switching to Binary mode.\r\n227 Entering Passive Mode "
        "(10,0,0,5,24,235).\r\n"},
       "200 Switching to Binary mode.\r\n227 ENTERING PASSIVE MODE (127,0,0,1,{p1},{p2})\r\n"},
      {"splitOverTwoPackets",
       {"22", "7 Entering Passive Mode (10,0,0,5,24,235).\r\n"},
       "227 ENTERING PASSIVE MODE (127,0,0,1,{p1},{p2})\r\n"},
      {"extendedPassive",
       {"229 Entering Extended Passive Mode (|||6379|)\r\n"},
       "229 ENTERING EXTENDED PASSIVE MODE (|||{port}|)\r\n"},
      {"insideAnotherReply",
       {"211-Status\r\n227 Entering Passive Mode (10,0,0,5,24,235)\r\n"
        "211 End\r\n"},
       "211-Status\r\n227 ENTERING PASSIVE MODE (127,0,0,1,{p1},{p2})\r\n211 End\r\n"},
      {"numberOfManyDigits",
       {"227 Entering Passive Mode (127,0,0,1," + kZeros + "216,109)\r\n"},
       refused},
      {"numberAboveAByte", {"227 Entering Passive Mode (300,0,0,1,24,235)\r\n"}, refused},
      {"numbersMissing", {"227 Entering Passive Mode (127,0,0,1).\r\n"}, refused},
      {"longPassive", {"228 Entering Long Passive Mode (4,4,127,0,0,1,2,24,235)\r\n"}, refused},
      {"extendedPassiveWithAnAddress",
       {"229 Entering Extended Passive Mode (|1|127.0.0.1|6379|)\r\n"},
       refused},
      {"passiveCodeRunTogether", {"227(127,0,0,1,24,235)\r\n"}, refused},
      {"multiLinePassive",
       {"227-Entering Passive Mode (127,0,0,1,24,235)\r\n227 Done\r\n"},
       "425-Data connection refused by the gateway.\r\n" + refused},
      {"tlsTaken",
       {"234 Proceed with negotiation.\r\n"},
       "534 Security exchange refused by the gateway.\r\n"},
      {"lineTooLong", {"150-" + kLong + "\r\n"}, "150-Line too long, left out by the gateway.\r\n"},
      {"secondPassiveInOnePacket",
       {"227 Entering Passive Mode (10,0,0,5,24,235)\r\n"
        "227 Entering Passive Mode (10,0,0,5,24,236)\r\n"},
       "227 ENTERING PASSIVE MODE (127,0,0,1,{p1},{p2})\r\n" + refused},
  };
  listenControl();
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    peerSends(c.parts);
    peerSends({"200 sentinel\r\n"});
    std::string got = programReadsUntil("200 sentinel\r\n");
    QB_SOCKETTCP* link = ftp_->getDataLinkSocket();
    const int port = link != nullptr ? link->getListenPort() : 0;
    EXPECT_EQ(got, withPort(c.expected, port) + "200 sentinel\r\n");
  }
}

// The peer may ask a data link only for what the local client announced, wherever in the text
// and in whichever form it did.
TEST_F(FtpStreamTest, DataPortsTheLocalClientAnnouncesAreServedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // {p1},{p2},{port}: the client's data port
  };
  const Case cases[] = {
      {"portAfterAnotherLine", {"NOOP\r\nPORT 127,0,0,1,{p1},{p2}\r\n"}},
      {"portSplitOverTwoPackets", {"PO", "RT 127,0,0,1,{p1},{p2}\r\n"}},
      {"eprt", {"EPRT |1|127.0.0.1|{port}|\r\n"}},
  };
  listenControl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcptest::Listener client;  // the FTP client's data port
    for (const std::string& text : c.sends) programSends(withPort(text, client.port()));
    requestLink(client.port());
    EXPECT_EQ(linkReply(client.port()), tunnel::kResultOk);
    int data = client.accept();
    EXPECT_GE(data, 0);
    if (data >= 0) ::close(data);
    recorder.commands.clear();
    requestLink(client.port());  // replayed
    EXPECT_EQ(linkReply(client.port()), tunnel::kResultNg);
    EXPECT_LT(client.accept(200), 0);
    ftp_->notifyDataLinkDisconnect(client.port());
  }
}

TEST_F(FtpStreamTest, ExtendedPassivePortTheServerAnnouncesIsServedForThePeer) {
  connectControl();
  tcptest::Listener passive;
  peerSends({"EPSV\r\n"});
  programReadsUntil("EPSV\r\n");
  programSends("229 Entering Extended Passive Mode (|||" + std::to_string(passive.port()) +
               "|)\r\n");
  requestLink(passive.port());
  EXPECT_EQ(linkReply(passive.port()), tunnel::kResultOk);
  int data = passive.accept();
  EXPECT_GE(data, 0);
  if (data >= 0) ::close(data);
}

// The server's text may quote what the client sent: a port counts only in the first line of
// a reply to a passive-mode command the client asked.
TEST_F(FtpStreamTest, PassiveTextTheServerDidNotAnswerWithIsNotServed) {
  struct Case {
    const char* name;
    const char* asked;  // the peer's command before the server's text
    const char* reply;  // {p1},{p2}: the other service's port
  };
  const Case cases[] = {
      {"noPassiveCommand", "NOOP\r\n", "227 Entering Passive Mode (127,0,0,1,{p1},{p2}).\r\n"},
      {"quotedAfterACarriageReturn", "PASV\r\n",
       "257 \"a\r227 Entering Passive Mode (127,0,0,1,{p1},{p2})\" created\r\n"},
      {"insideAMultiLineReply", "PASV\r\n",
       "211-Status\r\n227 Entering Passive Mode (127,0,0,1,{p1},{p2})\r\n211 End\r\n"},
  };
  connectControl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcptest::Listener other;  // another service on this machine
    peerSends({c.asked});
    programReadsUntil(c.asked);
    programSends(withPort(c.reply, other.port()));
    requestLink(other.port());
    EXPECT_EQ(linkReply(other.port()), tunnel::kResultNg);
    EXPECT_LT(other.accept(200), 0);
  }
}

// Passive mode: the data port is the one this side's FTP server named in its 227 reply; the
// peer's data-link request for it is served once.
TEST_F(FtpStreamTest, PassivePortSentOutIsServedOnceForThePeer) {
  connectControl();
  tcptest::Listener passive;
  peerSends({"PASV\r\n"});
  announcePassive(passive.port());
  requestLink(passive.port());
  EXPECT_EQ(linkReply(passive.port()), tunnel::kResultOk);
  int first = passive.accept();
  EXPECT_GE(first, 0);

  recorder.commands.clear();
  requestLink(passive.port());  // replayed
  EXPECT_EQ(linkReply(passive.port()), tunnel::kResultNg);
  EXPECT_LT(passive.accept(300), 0);
  EXPECT_EQ(refusals(passive.port()), 1);
  if (first >= 0) ::close(first);
}

TEST_F(FtpStreamTest, StrayPortGetsNgAndNeverReachesItsListener) {
  connectControl();
  tcptest::Listener passive;
  tcptest::Listener other;  // some other service on this machine
  peerSends({"PASV\r\n"});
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
  peerSends({"PASV\r\n"});
  announcePassive(passive.port());
  ::close(program_);
  program_ = -1;
  ASSERT_TRUE(sendUntil([&] { return wrote(tunnel::kMainControl, tunnel::kDisconnect); }));
  requestLink(passive.port());
  EXPECT_EQ(linkReply(passive.port()), tunnel::kResultNg);
  EXPECT_LT(passive.accept(300), 0);
  EXPECT_EQ(refusals(passive.port()), 1);
}

TEST_F(FtpStreamTest, RewrittenTextNamesTheLoopbackListener) {
  connectControl();
  peerSends({"PORT 192,168,1,7,4,1\r\n"});
  QB_SOCKETTCP* link = ftp_->getDataLinkSocket();
  ASSERT_NE(link, nullptr);
  const int listening = link->getListenPort();
  EXPECT_EQ(programReadsUntil("\r\n"), withPort("PORT 127,0,0,1,{p1},{p2}\r\n", listening));
  int data = tcptest::connectTo(listening);
  EXPECT_GE(data, 0);
  if (data >= 0) ::close(data);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A contact that asks thousands of data links for ports nobody announced and sends thousands
// of replies nobody asked for leaves a few lines, not two log files full: what was there before
// stays, and the folded lines say how many there were.
TEST_F(FtpStreamTest, ThousandsOfRefusalsOfAContactFoldIntoAFewLogLines) {
  constexpr int kEach = 3000;
  connectControl();
  QB_EVENTLOG::getInstance()->writeLog(QB_EVENTLOG::kEvent, "the line before the flood");
  for (int i = 0; i < kEach; ++i) {
    requestLink(20000 + i);
    feed(controlPacket(tunnel::kMainControl, tunnel::kConnectReply, 21, 0), tunnel::kResultOk);
  }
  EXPECT_EQ(linkReply(20000 + kEach - 1), tunnel::kResultNg);
  const std::string log = fileText(folder.path + "/LOG0.log") + fileText(folder.path + "/LOG1.log");
  EXPECT_EQ(countOf(log, "the line before the flood"), 1);
  EXPECT_LE(countOf(log, "\n"), 10) << log;
  EXPECT_EQ(refusals(20000), 1);
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続要求(d-link): localhost Port=20000 接続に失敗"), 1);
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続応答を無視(要求していない): Port=21"), 1);

  for (int t = 0; t < 500; ++t) model_->timerTick();  // 10 s
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続拒否(datalink): localhost ポート番号=" +
                                     std::to_string(20000 + kEach - 1) + " 他" +
                                     std::to_string(kEach - 1) + "件"),
            1);
  EXPECT_EQ(eventLog.count("EV", "bob:TCP接続応答を無視(要求していない): Port=21 他" +
                                     std::to_string(kEach - 1) + "件"),
            1);
}

}  // namespace

namespace {

// Connect replies after the one that answered, and disconnects of a connection already gone,
// are a contact's own doing too: thousands of them leave a few lines, not two log files full.
TEST_F(FtpStreamTest, ThousandsOfStrayRepliesAndDisconnectsFoldIntoAFewLogLines) {
  constexpr int kEach = 3000;
  struct Case {
    const char* name;
    bool listening;  // the side that gets them
  };
  for (const Case& c : {Case{"listeningSide", true}, Case{"connectingSide", false}}) {
    SCOPED_TRACE(c.name);
    if (c.listening)
      listenControl();
    else
      connectControl();
    const std::string before = std::string("the line before the flood at the ") + c.name;
    QB_EVENTLOG::getInstance()->writeLog(QB_EVENTLOG::kEvent, before.c_str());
    const std::size_t linesBefore =
        countOf(fileText(folder.path + "/LOG0.log") + fileText(folder.path + "/LOG1.log"), "\n");
    for (int i = 0; i < kEach; ++i) {
      if (c.listening)
        feed(controlPacket(tunnel::kMainControl, tunnel::kConnectReply, 21, 0),
             i % 2 == 0 ? tunnel::kResultOk : tunnel::kResultNg);
      feed(controlPacket(tunnel::kMainControl, tunnel::kDisconnect, 21, 0));
      feed(controlPacket(tunnel::kLinkControl, tunnel::kDisconnect,
                         static_cast<std::uint16_t>(20000 + i), 0));
    }
    const std::string log =
        fileText(folder.path + "/LOG0.log") + fileText(folder.path + "/LOG1.log");
    EXPECT_EQ(countOf(log, before), 1);
    EXPECT_LE(static_cast<std::size_t>(countOf(log, "\n")), linesBefore + 10)
        << log.substr(0, 2000);
    TearDown();
    SetUp();
  }
}

}  // namespace
