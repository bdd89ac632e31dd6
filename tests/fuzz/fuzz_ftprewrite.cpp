// The FTP control text of one stream, packet by packet, through the rewriting of the peer's
// text and the noting of the local program's. Byte 0 chooses the side (bit 0: the one that
// listens, whose local program is the client), how the manager answers a data link (bits 1-2:
// -1, the port it was given, the port in bytes 1 and 2) and whether the event log writes
// (bit 3). The rest are packets, each a length byte and its bytes: bit 7 set, the local
// program's text; clear, the peer's; the low 7 bits the length, 0 for all that is left.
//
// Whatever the packets, split or combined as they come: no line that reaches the local program
// announces a data port but this side's own data link (the bind address and a port the manager
// gave in this run), no line it gets is longer than the reader takes, the manager is asked at
// most once per packet, and the local server's ports are noted only after the peer asked for
// passive mode.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/qb_eventlog.h"
#include "tcp/qb_ftplinereader.h"
#include "tcp/qb_tcpmanagerforftp.h"
#include "tunnel/ftprewrite.h"
#include "wire/packet.h"

namespace {

constexpr int kListening = 2;

class FuzzManager : public QB_TCPMANAGERFORFTP {
 public:
  FuzzManager(bool listening, int mode, int port)
      : QB_TCPMANAGERFORFTP(21), mode_(mode), port_(port) {
    listenMode_ = listening ? kListening : 1;
    setDataLinkBindAddress(inet_addr("127.0.0.1"));
  }
  int openDataLinkServer(int port) override {
    ++asked;
    const int answer = mode_ == 0 ? -1 : mode_ == 1 ? port : port_;
    if (answer >= 0) given.push_back(answer);
    return answer;
  }
  int asked = 0;
  std::vector<int> given;

 private:
  int mode_;
  int port_;
};

bool given(const FuzzManager& manager, int port) {
  return std::find(manager.given.begin(), manager.given.end(), port) != manager.given.end();
}

// A line of the rewritten text as the local program takes it: nothing that names a data port
// unless it is exactly this side's own form.
void checkLine(const FuzzManager& manager, std::string_view line, bool listening) {
  FUZZ_CHECK(line.size() <= QB_FTPLINEREADER::kMaxLine, "a line of %zu bytes passed", line.size());
  char own[128];
  if (listening) {
    const tunnel::FtpReplyLine r = tunnel::readFtpReply(line);
    if (r.kind == tunnel::FtpReplyLine::kOther) return;
    FUZZ_CHECK(r.kind != tunnel::FtpReplyLine::kRefused, "a refused reply passed: %.*s",
               static_cast<int>(line.size()), line.data());
    if (r.kind == tunnel::FtpReplyLine::kPassive)
      std::snprintf(own, sizeof own, "227 ENTERING PASSIVE MODE (127,0,0,1,%d,%d)", r.port / 256,
                    r.port % 256);
    else
      std::snprintf(own, sizeof own, "229 ENTERING EXTENDED PASSIVE MODE (|||%d|)", r.port);
  } else {
    const tunnel::FtpCommandLine c = tunnel::readFtpCommand(line);
    if (c.kind == tunnel::FtpCommandLine::kOther || c.kind == tunnel::FtpCommandLine::kPassive)
      return;
    FUZZ_CHECK(c.kind != tunnel::FtpCommandLine::kRefused, "a refused command passed: %.*s",
               static_cast<int>(line.size()), line.data());
    if (c.kind == tunnel::FtpCommandLine::kPort)
      std::snprintf(own, sizeof own, "PORT 127,0,0,1,%d,%d", c.port / 256, c.port % 256);
    else
      std::snprintf(own, sizeof own, "EPRT |1|127.0.0.1|%d|", c.port);
  }
  FUZZ_CHECK(line == own, "'%.*s' is not this side's own form", static_cast<int>(line.size()),
             line.data());
  FUZZ_CHECK(given(manager,
                   listening ? tunnel::readFtpReply(line).port : tunnel::readFtpCommand(line).port),
             "'%s' names a port the manager did not give", own);
}

}  // namespace

extern "C" int PONTRA_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::silenceTraces();
  if (size < 3) return 0;
  fuzzsupport::InWorkFolder inWorkFolder;
  QB_EVENTLOG* log = QB_EVENTLOG::getInstance(fuzzsupport::workFolder().c_str(), "");
  log->setEnabled((data[0] & 0x08) ? 1 : 0);
  const bool listening = (data[0] & 0x01) != 0;
  FuzzManager manager(listening, (data[0] >> 1) & 0x03, data[1] | (data[2] << 8));
  tunnel::FtpRewriteContext context;
  context.user = "bob";
  context.host = "localhost";
  int refusals = 0;
  context.refused = [&](const char*) { ++refusals; };

  // What reaches the local program, read the way the most lenient program would.
  QB_FTPLINEREADER reader(QB_FTPLINEREADER::kCarriageReturnOrLineFeed);
  int passives = 0;
  const QB_FTPLINEREADER::Handler check = [&](const QB_FTPLINEREADER::Line& line) {
    FUZZ_CHECK(!line.tooLong, "a line too long passed");
    checkLine(manager, line.text, listening);
    if (!listening && tunnel::readFtpCommand(line.text).kind == tunnel::FtpCommandLine::kPassive)
      ++passives;
  };
  char lastOut = 0;
  std::size_t at = 3;
  while (at < size) {
    const bool local = (data[at] & 0x80) != 0;
    std::size_t length = data[at] & 0x7f;
    ++at;
    if (length == 0 || length > size - at) length = size - at;
    length = std::min(length, tunnel::kMaxPayload);
    const unsigned char* packet = data + at;
    at += length;
    if (local) {
      tunnel::noteFtpToPeer(manager, packet, length);
      continue;
    }
    const int askedBefore = manager.asked;
    const std::string out = tunnel::rewriteFtpFromPeer(manager, packet, length, context);
    FUZZ_CHECK(manager.asked - askedBefore <= 1, "the manager was asked %d times for one packet",
               manager.asked - askedBefore);
    if (!out.empty()) lastOut = out.back();
    reader.feed(reinterpret_cast<const unsigned char*>(out.data()), out.size(), check);
  }
  // Every line that went out is whole: nothing of a line is given before its end. (After a
  // bare carriage return the reader here waits to see whether a line feed follows.)
  if (lastOut == '\r') {
    const unsigned char end = '\n';
    reader.feed(&end, 1, check);
  }
  FUZZ_CHECK(reader.held() == 0, "%zu bytes of a line went out before its end", reader.held());
  if (!listening) {
    FUZZ_CHECK(manager.getAnnouncedPorts().size() <= static_cast<std::size_t>(passives),
               "%zu ports noted for %d passive-mode commands", manager.getAnnouncedPorts().size(),
               passives);
  }
  QB_EVENTLOG::releaseInstance();
  return 0;
}
