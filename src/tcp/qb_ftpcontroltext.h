#pragma once
// What the FTP rewriting keeps of one control connection between packets: the lines each way
// has begun, the reply the peer began that is being refused, the reply the local server is in
// the middle of, and the passive-mode commands the local server has yet to answer.

#include "tcp/qb_ftplinereader.h"

struct QB_FTPCONTROLTEXT {
  static constexpr int kMaxPassiveAsked = 16;

  // Read as leniently as any program on this side might read it.
  QB_FTPLINEREADER fromPeer{QB_FTPLINEREADER::kCarriageReturnOrLineFeed};
  // Read as the peer reads what this side's program sends.
  QB_FTPLINEREADER toPeer{QB_FTPLINEREADER::kLineFeed};
  int refusedReply = 0;  // code of the peer's multi-line reply whose first line was refused
  int localReply = 0;    // code of the multi-line reply the local server is sending
  int passiveAsked = 0;  // PASV and EPSV commands passed to the local server, not yet answered

  void reset() {
    fromPeer.reset();
    toPeer.reset();
    refusedReply = 0;
    localReply = 0;
    passiveAsked = 0;
  }
};
