#pragma once
// The FTP control connection of an FTP stream, read as a stream of lines in both directions.
//
// What comes out of the tunnel is the peer program's text for the local one: on the side that
// listens (the local program is the FTP client) the server's replies, elsewhere the client's
// commands. Every data-port announcement in it (PORT, EPRT, 227, 229) is rewritten to a data
// link of this side's own, bound to its loopback, or refused; so is every form this side cannot
// rewrite (LPRT, 228, IPv6, a security exchange that would hide the rest of the text). A
// refused command reaches the server as a command it answers with an error; a refused reply
// reaches the client as an error reply of the same shape.
//
// What goes into the tunnel is the local program's text: the data ports it announces there are
// the only ones the peer may ask a data link for. Window thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QB_TCPMANAGERFORFTP;

namespace tunnel {

// One line (without its end) read as an FTP command.
struct FtpCommandLine {
  enum Kind { kOther, kPassive, kPort, kEprt, kRefused };
  Kind kind = kOther;
  int port = 0;           // kPort, kEprt: the data port named
  const char* what = "";  // the command's word, for the log
  const char* why = "";   // kRefused: the reason, for the trace
};
FtpCommandLine readFtpCommand(std::string_view line);

// One line (without its end) read as an FTP reply.
struct FtpReplyLine {
  enum Kind { kOther, kPassive, kExtendedPassive, kRefused };
  Kind kind = kOther;
  int port = 0;
  int code = 0;           // the three digits the line starts with; 0 when it does not
  char separator = 0;     // what follows them ('-' begins a multi-line reply)
  const char* what = "";  // the code, for the log
  const char* why = "";
};
FtpReplyLine readFtpReply(std::string_view line);

// Where the rewriting of one stream writes: its contact and host for the event log, and the
// refusals, which the caller folds ("what" names the command or reply).
struct FtpRewriteContext {
  const char* user = "";
  const char* host = "";
  std::function<void(const char* what)> refused;
};

// The peer's text of one main data packet; returns what goes to the local program now (lines
// not yet ended are kept in the manager's control text until their end comes).
std::string rewriteFtpFromPeer(QB_TCPMANAGERFORFTP& manager, const unsigned char* payload,
                               std::size_t length, const FtpRewriteContext& context);

// The local program's text of one main data packet as it goes to the peer: notes the data
// ports it announces (a reply's only when the peer asked for passive mode).
void noteFtpToPeer(QB_TCPMANAGERFORFTP& manager, const unsigned char* payload, std::size_t length);

}  // namespace tunnel
