#include "tunnel/ftprewrite.h"

#include <cstdio>
#include <cstring>

#include "platform/trace.h"
#include "support/qb_eventlog.h"
#include "tcp/qb_tcpmanagerforftp.h"

namespace tunnel {
namespace {

constexpr int kListenMode = 2;  // a manager's listenMode on the side that listens
constexpr int kByteMax = 255;
constexpr int kPortMax = 65535;
// An unknown command: the server answers it with an error reply, in its place in the dialogue.
constexpr const char kRefusedCommand[] = "REFUSED-BY-GATEWAY\r\n";
constexpr const char kRefusedData[] = "Data connection refused by the gateway.";
constexpr const char kRefusedSecurity[] = "Security exchange refused by the gateway.";
constexpr const char kLeftOut[] = "Line too long, left out by the gateway.";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

void skipBlanks(std::string_view text, std::size_t* at) {
  while (*at < text.size() && isBlank(text[*at])) ++(*at);
}

bool onlyBlanksFrom(std::string_view text, std::size_t at) {
  skipBlanks(text, &at);
  return at == text.size();
}

// A decimal number of 1 to maxDigits digits, not followed by another digit, at most max.
bool readNumber(std::string_view text, std::size_t* at, int maxDigits, int max, int* value) {
  std::size_t i = *at;
  int v = 0;
  int digits = 0;
  while (i < text.size() && isDigit(text[i])) {
    if (++digits > maxDigits) return false;
    v = v * 10 + (text[i] - '0');
    ++i;
  }
  if (digits == 0 || v > max) return false;
  *at = i;
  *value = v;
  return true;
}

// Six byte numbers separated by commas (blanks allowed around them); the port they name.
bool readSix(std::string_view text, std::size_t* at, int numbers[6]) {
  std::size_t i = *at;
  for (int n = 0; n < 6; ++n) {
    if (n > 0) {
      skipBlanks(text, &i);
      if (i >= text.size() || text[i] != ',') return false;
      ++i;
      skipBlanks(text, &i);
    }
    if (!readNumber(text, &i, 3, kByteMax, &numbers[n])) return false;
  }
  *at = i;
  return true;
}

int portOf(const int numbers[6]) {
  return numbers[4] * 256 + numbers[5];
}

// What the most lenient server would read: the telnet commands of RFC 854 and zero bytes are
// left out, and leading blanks do not count. (Reading more as a data-port command than a server
// would only costs a rewrite.)
std::string commandText(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0) continue;
    if (c != 0xFF) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 1 >= line.size()) break;
    const unsigned char next = static_cast<unsigned char>(line[i + 1]);
    if (next == 0xFF) {
      out.push_back(static_cast<char>(0xFF));
      ++i;
    } else if (next >= 251 && next <= 254) {
      i += 2;  // WILL, WONT, DO, DONT and their option
    } else {
      ++i;
    }
  }
  std::size_t start = 0;
  skipBlanks(out, &start);
  return out.substr(start);
}

bool readPortArguments(std::string_view rest, int* port) {
  int numbers[6];
  std::size_t at = 0;
  if (!readSix(rest, &at, numbers) || !onlyBlanksFrom(rest, at)) return false;
  *port = portOf(numbers);
  return *port > 0;
}

bool readDottedQuad(std::string_view text) {
  std::size_t at = 0;
  for (int n = 0; n < 4; ++n) {
    int value = 0;
    if (n > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    if (!readNumber(text, &at, 3, kByteMax, &value)) return false;
  }
  return at == text.size();
}

// EPRT <d>1<d>address<d>port<d> (RFC 2428): only the IPv4 form is taken.
FtpCommandLine readEprtArguments(std::string_view rest) {
  FtpCommandLine c;
  c.what = "EPRT";
  c.kind = FtpCommandLine::kRefused;
  c.why = "an EPRT command not of the form |1|address|port|";
  if (rest.empty() || rest[0] < 33 || rest[0] > 126) return c;
  const char d = rest[0];
  std::string_view fields[3];
  std::size_t at = 1;
  for (auto& field : fields) {
    std::size_t end = rest.find(d, at);
    if (end == std::string_view::npos) return c;
    field = rest.substr(at, end - at);
    at = end + 1;
  }
  if (!onlyBlanksFrom(rest, at)) return c;
  if (fields[0] == "2") {
    c.why = "an EPRT command for IPv6";
    return c;
  }
  std::size_t portAt = 0;
  int port = 0;
  if (fields[0] != "1" || !readDottedQuad(fields[1]) ||
      !readNumber(fields[2], &portAt, 5, kPortMax, &port) || portAt != fields[2].size() ||
      port == 0)
    return c;
  c.kind = FtpCommandLine::kEprt;
  c.port = port;
  c.why = "";
  return c;
}

// 227 with six numbers from the first digit on (RFC 1123 4.1.2.6: a client looks there).
bool readPassiveText(std::string_view text, int* port) {
  std::size_t at = 0;
  while (at < text.size() && !isDigit(text[at])) ++at;
  int numbers[6];
  if (!readSix(text, &at, numbers)) return false;
  *port = portOf(numbers);
  return *port > 0;
}

// 229 ... (<d><d><d>port<d>) (RFC 2428).
bool readExtendedPassiveText(std::string_view text, int* port) {
  std::size_t at = text.find('(');
  if (at == std::string_view::npos || at + 4 >= text.size()) return false;
  const char d = text[at + 1];
  if (d < 33 || d > 126 || isDigit(d) || d == ')' || text[at + 2] != d || text[at + 3] != d)
    return false;
  at += 4;
  if (!readNumber(text, &at, 5, kPortMax, port) || *port == 0) return false;
  return at + 1 < text.size() && text[at] == d && text[at + 1] == ')';
}

bool isSecurityReply(int code) {
  switch (code) {
    case 234:  // AUTH taken: the rest of the connection would be sealed
    case 235:
    case 334:
    case 335:
    case 631:  // protected replies, whose text this side cannot read
    case 632:
    case 633:
      return true;
    default:
      return false;
  }
}

int refusalCode(int code) {
  return isSecurityReply(code) ? 534 : 425;
}

}  // namespace

FtpCommandLine readFtpCommand(std::string_view line) {
  const std::string text = commandText(line);
  const std::string_view view(text);
  const std::size_t blank = view.find(' ');
  std::string verb(view.substr(0, blank));
  for (char& c : verb) c = upper(c);
  std::string_view rest;
  if (blank != std::string_view::npos) {
    std::size_t at = blank;
    skipBlanks(view, &at);
    rest = view.substr(at);
  }
  FtpCommandLine c;
  // A word that merely begins like one of these is refused too: some servers read only the
  // first four letters.
  if (startsWith(verb, "PORT")) {
    c.what = "PORT";
    if (verb == "PORT" && readPortArguments(rest, &c.port)) {
      c.kind = FtpCommandLine::kPort;
      return c;
    }
    c.kind = FtpCommandLine::kRefused;
    c.why = "a PORT command without six numbers of 0 to 255";
    return c;
  }
  if (startsWith(verb, "EPRT")) {
    if (verb == "EPRT") return readEprtArguments(rest);
    c.kind = FtpCommandLine::kRefused;
    c.what = "EPRT";
    c.why = "an EPRT command not of the form |1|address|port|";
    return c;
  }
  if (startsWith(verb, "LPRT")) {
    c.kind = FtpCommandLine::kRefused;
    c.what = "LPRT";
    c.why = "LPRT, which this side does not rewrite";
    return c;
  }
  for (const char* word : {"AUTH", "ADAT", "MIC", "CONF", "ENC"}) {
    if (!startsWith(verb, word)) continue;
    c.kind = FtpCommandLine::kRefused;
    c.what = word;
    c.why = "a security exchange, which would hide the data ports";
    return c;
  }
  if (verb == "PASV" || (verb == "EPSV" && rest != "ALL" && rest != "all")) {
    c.kind = FtpCommandLine::kPassive;
    c.what = verb == "PASV" ? "PASV" : "EPSV";
  }
  return c;
}

FtpReplyLine readFtpReply(std::string_view line) {
  FtpReplyLine r;
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) return r;
  r.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  r.separator = line.size() > 3 ? line[3] : 0;
  const bool single = r.separator == ' ';
  const std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
  switch (r.code) {
    case 227:
      r.what = "227";
      if (single && readPassiveText(text, &r.port)) {
        r.kind = FtpReplyLine::kPassive;
        return r;
      }
      r.why = "a 227 reply without six numbers of 0 to 255";
      break;
    case 229:
      r.what = "229";
      if (single && readExtendedPassiveText(text, &r.port)) {
        r.kind = FtpReplyLine::kExtendedPassive;
        return r;
      }
      r.why = "a 229 reply not of the form (|||port|)";
      break;
    case 228:
      r.what = "228";
      r.why = "a 228 reply, which this side does not rewrite";
      break;
    default:
      if (!isSecurityReply(r.code)) return r;
      r.what = "security reply";
      r.why = "a security exchange, which would hide the data ports";
      break;
  }
  r.kind = FtpReplyLine::kRefused;
  return r;
}

namespace {

// The rewriting of one packet of the peer's text.
class PeerText {
 public:
  PeerText(QB_TCPMANAGERFORFTP& manager, const FtpRewriteContext& context)
      : manager_(manager), text_(manager.controlText()), context_(context) {}

  void command(const QB_FTPLINEREADER::Line& line);
  void reply(const QB_FTPLINEREADER::Line& line);
  std::string& out() { return out_; }

 private:
  void refuseCommand(const char* what, const char* why);
  void refuseReply(const FtpReplyLine& r, const char* message, bool log);
  void closeRefusedReply(const FtpReplyLine& r);
  void longReply(const FtpReplyLine& r);
  // The data link for the announced port; its listening port, or -1 (with its line written).
  int openLink(int port, const char* what);
  // The data-link listeners' address, network byte order: the first byte first.
  const unsigned char* address() {
    address_ = manager_.getDataLinkBindAddress();
    return reinterpret_cast<const unsigned char*>(&address_);
  }

  QB_TCPMANAGERFORFTP& manager_;
  QB_FTPCONTROLTEXT& text_;
  const FtpRewriteContext& context_;
  std::string out_;
  int linksOpened_ = 0;
  std::uint32_t address_ = 0;
};

void PeerText::command(const QB_FTPLINEREADER::Line& line) {
  if (line.tooLong) {
    refuseCommand("line", "a line longer than the gateway takes");
    return;
  }
  // A server may read a zero byte in a path as a line feed (RFC 959) and show that name in a
  // listing on the control connection, where the line it begins would pass for a reply.
  if (line.text.find('\0') != std::string_view::npos) {
    refuseCommand("line", "a zero byte, which the server may read as a line feed");
    return;
  }
  const FtpCommandLine c = readFtpCommand(line.text);
  switch (c.kind) {
    case FtpCommandLine::kOther:
      break;
    case FtpCommandLine::kPassive:
      if (text_.passiveAsked < QB_FTPCONTROLTEXT::kMaxPassiveAsked) ++text_.passiveAsked;
      break;
    case FtpCommandLine::kPort:
    case FtpCommandLine::kEprt: {
      const bool eprt = c.kind == FtpCommandLine::kEprt;
      platform::trace(
          eprt ? "A2AMODEL:find EPRT Command port=%d\n" : "A2AMODEL:find Port Command port=%d\n",
          c.port);
      const int newPort = openLink(c.port, c.what);
      if (newPort < 0) {
        out_ += kRefusedCommand;
        return;
      }
      const unsigned char* b = address();
      char text[128];
      if (eprt) {
        std::snprintf(text, sizeof text, "EPRT |1|%d.%d.%d.%d|%d|\r\n", b[0], b[1], b[2], b[3],
                      newPort);
      } else {
        std::snprintf(text, sizeof text, "PORT %d,%d,%d,%d,%d,%d\r\n", b[0], b[1], b[2], b[3],
                      newPort / 256, newPort % 256);
      }
      platform::trace("A2AMODEL: make string:%s", text);
      out_ += text;
      return;
    }
    case FtpCommandLine::kRefused:
      refuseCommand(c.what, c.why);
      return;
  }
  out_.append(line.text);
  out_.append(line.end);
}

void PeerText::reply(const QB_FTPLINEREADER::Line& line) {
  const FtpReplyLine r = readFtpReply(line.text);
  if (text_.refusedReply != 0 && r.code == text_.refusedReply && r.separator == ' ') {
    closeRefusedReply(r);
    return;
  }
  if (line.tooLong) {
    longReply(r);
    return;
  }
  switch (r.kind) {
    case FtpReplyLine::kOther:
      out_.append(line.text);
      out_.append(line.end);
      return;
    case FtpReplyLine::kPassive:
    case FtpReplyLine::kExtendedPassive: {
      const bool extended = r.kind == FtpReplyLine::kExtendedPassive;
      if (extended) {
        platform::trace("A2AMODEL:find Extended Passive port=%d\n", r.port);
      } else {
        platform::trace("A2AMODEL iport1=%d\n", r.port / 256);
        platform::trace("A2AMODEL iport2=%d\n", r.port % 256);
        platform::trace("A2AMODEL:find Entering Passive port=%d\n", r.port);
      }
      const int newPort = openLink(r.port, r.what);
      if (newPort < 0) {
        refuseReply(r, kRefusedData, false);
        return;
      }
      char text[128];
      if (extended) {
        // No address: the client connects where its control connection goes, this side.
        std::snprintf(text, sizeof text, "229 ENTERING EXTENDED PASSIVE MODE (|||%d|)\r\n",
                      newPort);
      } else {
        const unsigned char* b = address();
        std::snprintf(text, sizeof text, "227 ENTERING PASSIVE MODE (%d,%d,%d,%d,%d,%d)\r\n", b[0],
                      b[1], b[2], b[3], newPort / 256, newPort % 256);
      }
      platform::trace("A2AMODEL make string:%s", text);
      out_ += text;
      return;
    }
    case FtpReplyLine::kRefused:
      platform::trace("A2AMODEL:FTP %s refused: %s\n", r.what, r.why);
      refuseReply(r, isSecurityReply(r.code) ? kRefusedSecurity : kRefusedData, true);
      return;
  }
}

void PeerText::refuseCommand(const char* what, const char* why) {
  platform::trace("A2AMODEL:FTP %s refused: %s\n", what, why);
  out_ += kRefusedCommand;
  if (context_.refused) context_.refused(what);
}

// Same shape as the reply it stands for: a multi-line one stays open until its closing line.
void PeerText::refuseReply(const FtpReplyLine& r, const char* message, bool log) {
  const char separator = r.separator == '-' ? '-' : ' ';
  if (separator == '-') text_.refusedReply = r.code;
  char line[128];
  std::snprintf(line, sizeof line, "%03d%c%s\r\n", refusalCode(r.code), separator, message);
  out_ += line;
  if (log && context_.refused) context_.refused(r.what);
}

void PeerText::closeRefusedReply(const FtpReplyLine& r) {
  char line[128];
  std::snprintf(line, sizeof line, "%03d %s\r\n", refusalCode(r.code),
                isSecurityReply(r.code) ? kRefusedSecurity : kRefusedData);
  out_ += line;
  text_.refusedReply = 0;
}

void PeerText::longReply(const FtpReplyLine& r) {
  platform::trace("A2AMODEL:FTP line refused: a line longer than the gateway takes\n");
  if (context_.refused) context_.refused("line");
  char line[128];
  if (r.code == 0 || (r.separator != ' ' && r.separator != '-')) {
    std::snprintf(line, sizeof line, " %s\r\n", kLeftOut);
  } else {
    const bool refused = r.kind != FtpReplyLine::kOther;
    if (refused && r.separator == '-') text_.refusedReply = r.code;
    std::snprintf(line, sizeof line, "%03d%c%s\r\n", refused ? refusalCode(r.code) : r.code,
                  r.separator, kLeftOut);
  }
  out_ += line;
}

int PeerText::openLink(int port, const char* what) {
  // One listener per packet (tried or made) is all an honest program needs; more would only let
  // a contact keep the window thread making listeners.
  if (linksOpened_ > 0) {
    platform::trace("A2AMODEL:FTP %s refused: a second data-port announcement in one packet\n",
                    what);
    if (context_.refused) context_.refused(what);
    return -1;
  }
  ++linksOpened_;
  const int newPort = manager_.openDataLinkServer(port);
  QB_EVENTLOG* log = QB_EVENTLOG::exists() ? QB_EVENTLOG::getInstance() : nullptr;
  if (newPort <= 0 || newPort > kPortMax) {
    if (log != nullptr) {
      log->writeLogFormat(QB_EVENTLOG::kEvent, "%sとのFTP接続:%sとのd-port=%d 作成失敗.",
                          context_.user, context_.host, port);
    }
    return -1;
  }
  if (log != nullptr) {
    log->writeLogFormat(QB_EVENTLOG::kEvent, "%sとのFTP接続:%sとのd-port=%d/%d 作成", context_.user,
                        context_.host, newPort, port);
  }
  return newPort;
}

}  // namespace

std::string rewriteFtpFromPeer(QB_TCPMANAGERFORFTP& manager, const unsigned char* payload,
                               std::size_t length, const FtpRewriteContext& context) {
  PeerText peer(manager, context);
  const bool localIsClient = manager.getListenMode() == kListenMode;
  manager.controlText().fromPeer.feed(payload, length, [&](const QB_FTPLINEREADER::Line& line) {
    if (localIsClient)
      peer.reply(line);
    else
      peer.command(line);
  });
  return std::move(peer.out());
}

void noteFtpToPeer(QB_TCPMANAGERFORFTP& manager, const unsigned char* payload, std::size_t length) {
  QB_FTPCONTROLTEXT& text = manager.controlText();
  const bool localIsClient = manager.getListenMode() == kListenMode;
  text.toPeer.feed(payload, length, [&](const QB_FTPLINEREADER::Line& line) {
    if (localIsClient) {
      const FtpCommandLine c = readFtpCommand(line.text);
      if (!line.tooLong && (c.kind == FtpCommandLine::kPort || c.kind == FtpCommandLine::kEprt))
        manager.addAnnouncedPort(c.port);
      return;
    }
    const FtpReplyLine r = readFtpReply(line.text);
    // Only a reply's first line counts: inside a multi-line one the server may quote anything.
    if (text.localReply != 0) {
      if (r.code == text.localReply && r.separator == ' ') text.localReply = 0;
      return;
    }
    if (r.code != 0 && r.separator == '-') {
      text.localReply = r.code;
      return;
    }
    if (line.tooLong ||
        (r.kind != FtpReplyLine::kPassive && r.kind != FtpReplyLine::kExtendedPassive))
      return;
    if (text.passiveAsked == 0) {
      platform::trace("A2AMODEL:FTP %s reply port=%d not noted: no passive-mode command asked\n",
                      r.what, r.port);
      return;
    }
    --text.passiveAsked;
    manager.addAnnouncedPort(r.port);
  });
}

}  // namespace tunnel
