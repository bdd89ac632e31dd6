#pragma once
// gloox's client with two things its stream management lacks: whether a session it can resume
// exists, and resuming more than once (after one resumption gloox would refuse the next).

#include <gloox/client.h>

namespace xmpp {

class XmppClient : public gloox::Client {
 public:
  using gloox::Client::Client;
  // Stanzas sent in this stream-managed session (what gloox keeps until the server acks).
  int sentStanzas() const { return stanzasSent(); }
  bool streamManaged() const { return m_smContext >= CtxSMEnabled; }
  void rearmResumption() {
    if (m_smContext == CtxSMResumed) m_smContext = CtxSMEnabled;
  }
};

}  // namespace xmpp
