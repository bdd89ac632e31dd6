#pragma once
// gloox's client with what this messenger needs of it beyond gloox: every received stanza
// passes our StanzaGate before gloox sees it; the questions this messenger asks carry
// unguessable ids and their answers are taken only from whom they were put to; gloox's random
// source (its SCRAM nonce) is refilled from the kernel before each sign-in; and two things its
// stream management lacks: whether a session it can resume exists, and resuming more than
// once (after one resumption gloox would refuse the next); and bounds on what reaches gloox's
// parser, which keeps an element whole in memory and deletes its tags by recursion. Loop
// thread only.

#include <gloox/client.h>
#include <gloox/iq.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "depthfilter.h"
#include "stanzagate.h"

namespace gloox {
class DiscoHandler;
}

namespace xmpp {

class XmppClient : public gloox::Client {
 public:
  // Before STARTTLS has made the line safe a server says a few hundred bytes (its features,
  // the go-ahead); anyone on the line may say more, nested as deep as the bytes allow.
  static constexpr std::size_t kMaxBeforeTls = 64 << 10;
  // One top-level element (a stanza, the stream features): far beyond what servers relay. One
  // of up to 16 KiB less is always taken.
  static constexpr std::size_t kMaxElementBytes = 4 << 20;

  XmppClient(const gloox::JID& jid, const std::string& password);
  // Called when what comes is beyond those bounds: the line is to be given up (nothing more of
  // it reaches gloox).
  void setOverflow(std::function<void(const std::string& why)> overflow) {
    overflow_ = std::move(overflow);
  }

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
  // What the connection (before TLS, or below direct TLS) and the TLS layer hand on: to the
  // parser in pieces, each within the bounds.
  void handleConnect(const gloox::ConnectionBase* connection) override;
  void handleReceivedData(const gloox::ConnectionBase* connection,
                          const std::string& data) override;
  void handleDecryptedData(const gloox::TLSBase* base, const std::string& data) override;

 private:
  void parseBounded(const std::string& data, const std::function<void(const std::string&)>& parse);
  void overflow(const std::string& why);

  StanzaGate gate_;
  std::vector<std::string> mechanisms_;
  std::function<void(const std::string&)> overflow_;
  std::size_t beforeTls_ = 0;
  // Of the element being parsed, at most (a piece that ended an element counts whole for the
  // next one).
  std::size_t elementBytes_ = 0;
  int elementsDone_ = 0;
  bool overflowed_ = false;
  DepthFilter depthFilter_{StanzaGate::kMaxDepth};
};

}  // namespace xmpp
