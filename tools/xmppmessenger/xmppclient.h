#pragma once
// gloox's client with what this messenger needs of it beyond gloox: every received stanza
// passes our StanzaGate before gloox sees it; the questions this messenger asks carry
// unguessable ids and their answers are taken only from whom they were put to; gloox's random
// source (its SCRAM nonce) is refilled from the kernel before each sign-in; and two things its
// stream management lacks: whether a session it can resume exists, and resuming more than
// once (after one resumption gloox would refuse the next). Loop thread only.

#include <gloox/client.h>
#include <gloox/iq.h>

#include <string>
#include <vector>

#include "stanzagate.h"

namespace gloox {
class DiscoHandler;
}

namespace xmpp {

class XmppClient : public gloox::Client {
 public:
  XmppClient(const gloox::JID& jid, const std::string& password);

  StanzaGate& gate() { return gate_; }

  // Sends a get or set of ours (its id from newStanzaId()) whose answer handler hears.
  void ask(gloox::IQ& iq, gloox::IqHandler* handler, int context);
  // Service discovery of one entity, answered only by that entity.
  void askDiscoInfo(const gloox::JID& to, gloox::DiscoHandler* handler, int context);
  void askDiscoItems(const gloox::JID& to, gloox::DiscoHandler* handler, int context);

  // gloox draws its SCRAM nonce from rand() and seeds that with the time whenever a client is
  // made or disconnected: the whole state of rand() is refilled from getrandom instead.
  static void seedRandom();
  // A SCRAM nonce as gloox would make it now (for tests).
  std::string nonce() { return getRandom(); }

  // Stanzas sent in this stream-managed session (what gloox keeps until the server acks).
  int sentStanzas() const { return stanzasSent(); }
  bool streamManaged() const { return m_smContext >= CtxSMEnabled; }
  void rearmResumption() {
    if (m_smContext == CtxSMResumed) m_smContext = CtxSMEnabled;
  }

  // The SASL mechanisms the server offered last, by name.
  const std::vector<std::string>& offeredMechanisms() const { return mechanisms_; }

  // gloox::TagHandler: the parser's every top-level element.
  void handleTag(gloox::Tag* tag) override;

 private:
  StanzaGate gate_;
  std::vector<std::string> mechanisms_;
};

}  // namespace xmpp
