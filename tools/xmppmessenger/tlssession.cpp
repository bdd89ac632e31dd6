/*
 * Runs a GnuTLS client session over memory instead of a socket. Bytes from the server are appended
 * to incoming_ by feed and pulled from there by GnuTLS; what GnuTLS wants sent leaves through the
 * send callback. start sets up trust, versions and the domain check and takes the first handshake
 * step; each later feed continues the handshake or, once it has succeeded, reads records. Plain
 * text comes out through received, and a break after the handshake through failed.
 */
#include "tlssession.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace xmpp {

// The session refers to the credentials without copying them, so it is freed first. The null
// checks let a setup that stopped halfway be deleted as well.
struct TlsSession::Impl {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  ~Impl() {
    if (session) gnutls_deinit(session);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

namespace {

// Drops every protocol version from the NORMAL set, then adds back the two taken here. kVersions
// names the same two for the error text and has to change along with it.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
constexpr const char* kVersions = "TLS 1.2 nor TLS 1.3";

ssize_t pushBytes(gnutls_transport_ptr_t self, const void* data, size_t size);
ssize_t pullBytes(gnutls_transport_ptr_t self, void* data, size_t size);
int pullTimeout(gnutls_transport_ptr_t self, unsigned int ms);

}  // namespace

// The transport functions reach the session's buffers through these.
struct TlsTransport {
  // Reports the whole block as sent each time, so GnuTLS never sees a partial or blocked write.
  static ssize_t push(TlsSession* s, const void* data, size_t size) {
    if (s->callbacks_.send) s->callbacks_.send(std::string(static_cast<const char*>(data), size));
    return static_cast<ssize_t>(size);
  }
  // Hands over at most what GnuTLS asks for. With 100 bytes waiting and 5 asked for, taken_ moves
  // to 5 and 95 remain; the buffer is emptied only once all of it is taken.
  static ssize_t pull(TlsSession* s, void* data, size_t size) {
    std::size_t left = s->incoming_.size() - s->taken_;
    if (left == 0) {
      // EAGAIN says "nothing yet"; returning 0 would mean the end of the stream.
      gnutls_transport_set_errno(s->impl_->session, EAGAIN);
      return -1;
    }
    std::size_t n = std::min(size, left);
    std::memcpy(data, s->incoming_.data() + s->taken_, n);
    s->taken_ += n;
    if (s->taken_ == s->incoming_.size()) {
      s->incoming_.clear();
      s->taken_ = 0;
    }
    return static_cast<ssize_t>(n);
  }
  // GnuTLS asks whether bytes wait; the default would select() on the pointer as a descriptor.
  static int pending(TlsSession* s) { return s->incoming_.size() > s->taken_ ? 1 : 0; }
};

namespace {

ssize_t pushBytes(gnutls_transport_ptr_t self, const void* data, size_t size) {
  return TlsTransport::push(static_cast<TlsSession*>(self), data, size);
}

ssize_t pullBytes(gnutls_transport_ptr_t self, void* data, size_t size) {
  return TlsTransport::pull(static_cast<TlsSession*>(self), data, size);
}

// Answers at once whatever the timeout, so the loop thread is never held up.
int pullTimeout(gnutls_transport_ptr_t self, unsigned int) {
  return TlsTransport::pending(static_cast<TlsSession*>(self));
}

}  // namespace

TlsSession::TlsSession(std::string domain, std::string caFile)
    : domain_(std::move(domain)), caFile_(std::move(caFile)) {}

TlsSession::~TlsSession() {
  delete impl_;
}

// Back to the state before start, so that no bytes or results of an old stream reach the next one.
// The callbacks, domain and CA file stay.
void TlsSession::reset() {
  delete impl_;
  impl_ = nullptr;
  incoming_.clear();
  taken_ = 0;
  secure_ = false;
  done_ = false;
  certificateRefused_ = false;
  failure_.clear();
}

// False means the setup failed: failure_ says why and handshakeDone is not called. True means only
// that the handshake has begun; its result, even an immediate failure, comes through
// handshakeDone.
bool TlsSession::start(Callbacks callbacks) {
  reset();
  callbacks_ = std::move(callbacks);
  impl_ = new Impl;
  int rc = gnutls_certificate_allocate_credentials(&impl_->credentials);
  if (rc < 0) {
    failure_ = gnutls_strerror(rc);
    return false;
  }
  if (!caFile_.empty()) {
    rc = gnutls_certificate_set_x509_trust_file(impl_->credentials, caFile_.c_str(),
                                                GNUTLS_X509_FMT_PEM);
    // The call returns the number of certificates loaded, so 0 is a failure too.
    if (rc <= 0) {
      failure_ = "the CA file " + caFile_ + " holds no usable certificate";
      certificateRefused_ = true;
      return false;
    }
  } else {
    rc = gnutls_certificate_set_x509_system_trust(impl_->credentials);
    if (rc <= 0) {
      failure_ = "the system trust store holds no certificate";
      certificateRefused_ = true;
      return false;
    }
  }
  const char* where = nullptr;
  // The first call that fails ends the chain and leaves its code in rc for the message.
  if ((rc = gnutls_init(&impl_->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK)) < 0 ||
      (rc = gnutls_priority_set_direct(impl_->session, kPriority, &where)) < 0 ||
      (rc = gnutls_credentials_set(impl_->session, GNUTLS_CRD_CERTIFICATE, impl_->credentials)) <
          0 ||
      (rc = gnutls_server_name_set(impl_->session, GNUTLS_NAME_DNS, domain_.data(),
                                   domain_.size())) < 0) {
    failure_ = gnutls_strerror(rc);
    return false;
  }
  // Chain, dates and the domain in one check, done by the handshake itself.
  gnutls_session_set_verify_cert(impl_->session, domain_.c_str(), 0);
  // GnuTLS keeps this pointer, so the object must stay at its address while the session lives.
  gnutls_transport_set_ptr(impl_->session, this);
  gnutls_transport_set_push_function(impl_->session, pushBytes);
  gnutls_transport_set_pull_function(impl_->session, pullBytes);
  gnutls_transport_set_pull_timeout_function(impl_->session, pullTimeout);
  // The client speaks first: this sends the opening message before any byte has come in.
  continueHandshake();
  return true;
}

// Called by start and again by feed whenever bytes arrive, until GnuTLS gives a final result.
// AGAIN leaves done_ false, and the next feed picks up where this call stopped.
void TlsSession::continueHandshake() {
  if (!impl_ || done_) return;
  int rc = gnutls_handshake(impl_->session);
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return;
  // Set before the callback runs, so that a feed from inside it cannot enter the handshake again.
  done_ = true;
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    certificateRefused_ = true;
    unsigned status = gnutls_session_get_verify_cert_status(impl_->session);
    // GnuTLS allocates the text, hence the gnutls_free once it is copied.
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      failure_ = std::string(reinterpret_cast<const char*>(text.data), text.size);
      gnutls_free(text.data);
    } else {
      failure_ = "the certificate could not be verified";
    }
    failure_ += " (expected a certificate for " + domain_ +
                (caFile_.empty() ? " from the system trust store)" : " issued by " + caFile_ + ")");
  } else if ((rc == GNUTLS_E_FATAL_ALERT_RECEIVED &&
              gnutls_alert_get(impl_->session) == GNUTLS_A_PROTOCOL_VERSION) ||
             rc == GNUTLS_E_UNSUPPORTED_VERSION_PACKET) {
    failure_ = std::string("TLS handshake failed: the server speaks neither ") + kVersions +
               ", the only versions this messenger takes (" + gnutls_strerror(rc) + ")";
  } else if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    const char* alert = gnutls_alert_get_name(gnutls_alert_get(impl_->session));
    failure_ =
        std::string("TLS handshake failed: the server sent the alert ") + (alert ? alert : "?");
  } else if (rc < 0) {
    failure_ = std::string("TLS handshake failed: ") + gnutls_strerror(rc);
  } else {
    secure_ = true;
  }
  if (callbacks_.handshakeDone) callbacks_.handshakeDone(secure_);
  // Application data may have arrived in the same bytes as the end of the handshake; without this
  // it would wait for the next feed.
  if (secure_) readRecords();
}

void TlsSession::feed(const std::string& bytes) {
  if (!impl_) return;
  incoming_ += bytes;

  if (!done_)
    continueHandshake();
  else if (secure_)
    readRecords();
}

// Decrypts all complete records that wait and hands their text over in one call: three records of
// 100 bytes give one received with 300.
void TlsSession::readRecords() {
  std::string plain;
  char buffer[16384];
  while (impl_ && secure_) {
    ssize_t n = gnutls_record_recv(impl_->session, buffer, sizeof buffer);

    if (n > 0) {
      plain.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A record that is not data (a session ticket) also ends in AGAIN; more may wait behind it.
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      if (incoming_.size() > taken_) continue;
      break;
    }
    // Text decrypted before the break is delivered first, then the break is reported.
    if (!plain.empty() && callbacks_.received) callbacks_.received(plain);
    // The server's orderly close (0) is reported through failed as well, like an error.
    fail(n == 0 ? "the server closed the TLS session"
                : std::string("TLS error: ") + gnutls_strerror(static_cast<int>(n)));
    return;
  }
  if (!plain.empty() && callbacks_.received) callbacks_.received(plain);
}

// Refuses until the handshake has succeeded and after a break. One call to GnuTLS takes at most
// one record, so long text goes out in pieces: with records of 16384 bytes, 40000 bytes leave as
// 16384, 16384 and 7232.
bool TlsSession::sendPlain(const std::string& bytes) {
  if (!impl_ || !secure_) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = gnutls_record_send(impl_->session, bytes.data() + done, bytes.size() - done);
    // done is unchanged, so the retry repeats the same arguments, as GnuTLS requires.
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) {
      fail(std::string("TLS error: ") + gnutls_strerror(static_cast<int>(n)));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// secure_ is cleared first, so a sendPlain from inside the callback is refused. done_ stays true,
// so later bytes do not start a handshake on the broken session.
void TlsSession::fail(const std::string& why) {
  secure_ = false;
  failure_ = why;
  if (callbacks_.failed) callbacks_.failed(why);
}

// Has text only while the session is secure, such as "TLS1.3 AES-256-GCM", so it is to be read
// before a reset or a break.
std::string TlsSession::description() const {
  if (!impl_ || !secure_) return "";
  const char* version = gnutls_protocol_get_name(gnutls_protocol_get_version(impl_->session));
  const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(impl_->session));
  return std::string(version ? version : "?") + " " + (cipher ? cipher : "?");
}

}  // namespace xmpp
