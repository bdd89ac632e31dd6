#pragma once
// A TLS client session on GnuTLS over whatever carries its bytes: the server's certificate is
// checked during the handshake against the configured CA file (and nothing else) or the
// system trust store, and must name the domain; TLS 1.2 or later. Loop thread only.

#include <functional>
#include <string>

namespace xmpp {

class TlsSession {
 public:
  struct Callbacks {
    std::function<void(const std::string& bytes)> send;      // encrypted, for the wire
    std::function<void(const std::string& bytes)> received;  // decrypted
    std::function<void(bool ok)> handshakeDone;              // failure(): why not
    std::function<void(const std::string& why)> failed;      // after the handshake
  };

  // caFile empty: the system trust store.
  TlsSession(std::string domain, std::string caFile);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Starts the handshake (the first bytes go out through send). false with failure() set.
  bool start(Callbacks callbacks);
  // Bytes from the wire.
  void feed(const std::string& bytes);
  bool sendPlain(const std::string& bytes);
  // Ends the session; start() may begin a new one.
  void reset();

  bool isSecure() const { return secure_; }
  // Why the handshake failed; certificateRefused() when it was the certificate check.
  const std::string& failure() const { return failure_; }
  bool certificateRefused() const { return certificateRefused_; }
  // "TLS1.3 AES-256-GCM" once secure.
  std::string description() const;

 private:
  struct Impl;
  friend struct TlsTransport;
  void continueHandshake();
  void readRecords();
  void fail(const std::string& why);

  std::string domain_;
  std::string caFile_;
  Callbacks callbacks_;
  Impl* impl_ = nullptr;
  std::string incoming_;  // ciphertext not yet taken by GnuTLS
  std::size_t taken_ = 0;
  bool secure_ = false;
  bool done_ = false;
  bool certificateRefused_ = false;
  std::string failure_;
};

}  // namespace xmpp
