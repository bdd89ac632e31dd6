/*
 * Adapts gloox's TLS interface to a TlsSession. What gloox hands to encrypt and decrypt goes into
 * the session, and the callbacks set in handshake carry the session's output back to gloox's
 * handler. The shared outcome records how the handshake went. The handshake has to succeed before
 * encrypt takes anything.
 */
#include "starttls.h"

namespace xmpp {

StartTls::StartTls(gloox::TLSHandler* handler, const std::string& domain, const std::string& caFile,
                   std::shared_ptr<TlsOutcome> outcome,
                   std::function<void(const std::string&)> broken)
    : gloox::TLSBase(handler, domain),
      session_(domain, caFile),
      outcome_(std::move(outcome)),
      broken_(std::move(broken)) {}

// Nothing to prepare: the domain and CA file came with the constructor, and handshake builds the
// session.
bool StartTls::init(const std::string&, const std::string&, const gloox::StringList&) {
  return true;
}

bool StartTls::handshake() {
  TlsSession::Callbacks cb;
  cb.send = [this](const std::string& bytes) { m_handler->handleEncryptedData(this, bytes); };
  cb.received = [this](const std::string& bytes) { m_handler->handleDecryptedData(this, bytes); };
  cb.handshakeDone = [this](bool ok) {
    // The outcome is filled in before the handler is told, so whoever reacts to the result already
    // finds it complete.
    outcome_->handshaking = false;
    m_secure = ok;
    outcome_->certificateRefused = session_.certificateRefused();
    outcome_->failure = session_.failure();
    outcome_->description = session_.description();
    outcome_->secure = ok;
    m_certInfo = gloox::CertInfo{};
    m_certInfo.status = ok ? gloox::CertOk : gloox::CertInvalid;
    m_certInfo.chain = ok;
    m_certInfo.server = m_server;
    m_handler->handleHandshakeResult(this, ok, m_certInfo);
  };
  // A broken record after the handshake ends the stream like a broken line.
  cb.failed = [this](const std::string& why) {
    m_secure = false;
    if (broken_) broken_(why);
  };
  // Set before start, which takes the first handshake step itself: if that step fails at once,
  // handshakeDone clears the flag, and setting it afterwards would leave it true.
  outcome_->handshaking = true;
  // A false here means the setup failed before the handshake began. handshakeDone was not called
  // then, so the handler is told from here.
  if (!session_.start(std::move(cb))) {
    outcome_->handshaking = false;
    outcome_->local = true;
    outcome_->certificateRefused = session_.certificateRefused();
    outcome_->failure = session_.failure();
    m_handler->handleHandshakeResult(this, false, m_certInfo);
    return false;
  }
  return true;
}

bool StartTls::encrypt(const std::string& data) {
  return session_.sendPlain(data);
}

// All input counts as consumed, since the session keeps incomplete records itself. The plain text
// comes through the received callback, not through the return value.
int StartTls::decrypt(const std::string& data) {
  session_.feed(data);
  return static_cast<int>(data.size());
}

// The reset wipes the session's failure text too; the outcome keeps its own copy.
void StartTls::cleanup() {
  session_.reset();
  m_secure = false;
}

}  // namespace xmpp
