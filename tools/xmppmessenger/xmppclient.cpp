#include "xmppclient.h"

#include <gloox/disco.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "stanzaid.h"

namespace xmpp {
namespace {

// The largest state glibc's random() takes: 63 words of its additive generator behind the
// word that says which kind it is.
constexpr std::size_t kRandomState = 256;

}  // namespace

XmppClient::XmppClient(const gloox::JID& jid, const std::string& password)
    : gloox::Client(jid, password), gate_(jid) {
  seedRandom();
}

void XmppClient::handleTag(gloox::Tag* tag) {
  ++elementsDone_;
  if (tag && tag->name() == "features" && tag->xmlns() == gloox::XMLNS_STREAM) {
    if (const gloox::Tag* m = tag->findChild("mechanisms", "xmlns", gloox::XMLNS_STREAM_SASL)) {
      mechanisms_.clear();
      for (const gloox::Tag* c : m->children())
        if (c->name() == "mechanism") mechanisms_.push_back(c->cdata());
    }
  }
  if (tag && !gate_.pass(*tag, *this)) {
    // Received all the same: the server's count of what we took must not fall behind.
    if (m_smContext >= CtxSMEnabled) ++m_smHandled;
    return;
  }
  gloox::Client::handleTag(tag);
}

void XmppClient::handleConnect(const gloox::ConnectionBase* connection) {
  beforeTls_ = elementBytes_ = 0;
  overflowed_ = false;
  depthFilter_.reset();
  gloox::Client::handleConnect(connection);
}

void XmppClient::handleReceivedData(const gloox::ConnectionBase* connection,
                                    const std::string& data) {
  // Once STARTTLS runs these are TLS records; their plain text comes to handleDecryptedData.
  if (m_encryption && m_encryptionActive) {
    gloox::Client::handleReceivedData(connection, data);
    return;
  }
  if (m_encryption && !overflowed_) {
    beforeTls_ += data.size();
    if (beforeTls_ > kMaxBeforeTls) {
      overflow("more than " + std::to_string(kMaxBeforeTls >> 10) +
               " KiB came before TLS began (a server sends a few hundred bytes)");
      return;
    }
  }
  parseBounded(data, [&](const std::string& piece) {
    gloox::Client::handleReceivedData(connection, piece);
  });
}

void XmppClient::handleDecryptedData(const gloox::TLSBase* base, const std::string& data) {
  parseBounded(data,
               [&](const std::string& piece) { gloox::Client::handleDecryptedData(base, piece); });
}

void XmppClient::overflow(const std::string& why) {
  overflowed_ = true;
  if (overflow_) overflow_(why);
}

// The parser gets the data in small pieces, none of which takes the element it is in past the
// bound. Where an element ended within a piece is not known: the whole piece counts for the
// next one.
void XmppClient::parseBounded(const std::string& data,
                              const std::function<void(const std::string&)>& parse) {
  constexpr std::size_t kPiece = 16 << 10;
  std::size_t at = 0;
  while (at < data.size() && !overflowed_) {
    std::size_t end = std::min({data.size(), at + kPiece, at + (kMaxElementBytes - elementBytes_)});
    if (end == at) {
      overflow("the server sent an element of more than " + std::to_string(kMaxElementBytes >> 20) +
               " MiB");
      return;
    }
    int done = elementsDone_;
    std::string piece =
        depthFilter_.pass(at == 0 && end == data.size() ? data : data.substr(at, end - at));
    if (!piece.empty()) parse(piece);
    elementBytes_ = (elementsDone_ != done ? 0 : elementBytes_) + (end - at);
    at = end;
  }
}

void XmppClient::ask(gloox::IQ& iq, gloox::IqHandler* handler, int context) {
  gate_.expectAnswer(iq.id(), iq.to());
  send(iq, handler, context);
}

void XmppClient::askDiscoInfo(const gloox::JID& to, gloox::DiscoHandler* handler, int context) {
  std::string id = newStanzaId();
  gate_.expectAnswer(id, to);
  disco()->getDiscoInfo(to, "", handler, context, id);
}

void XmppClient::askDiscoItems(const gloox::JID& to, gloox::DiscoHandler* handler, int context) {
  std::string id = newStanzaId();
  gate_.expectAnswer(id, to);
  disco()->getDiscoItems(to, "", handler, context, id);
}

void XmppClient::seedRandom() {
  alignas(std::int32_t) static char state[kRandomState];
  static bool installed = false;
  if (!installed) {
    ::initstate(1, state, sizeof state);
    installed = true;
  }
  // The first word is glibc's (the kind and the position); the rest is the generator.
  std::size_t want = sizeof state - sizeof(std::int32_t);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::getrandom(state + sizeof(std::int32_t) + got, want - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::setstate(state);
}

}  // namespace xmpp
