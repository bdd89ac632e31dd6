#pragma once
// The TLS that gloox starts after <starttls/>: gloox's encryption interface over TlsSession, so
// that the certificate check is ours (see TlsSession). Loop thread only.

#include <gloox/tlsbase.h>

#include <functional>
#include <memory>
#include <string>

#include "loopconnection.h"
#include "tlssession.h"

namespace xmpp {

class StartTls : public gloox::TLSBase {
 public:
  // broken: the session broke after the handshake (the line is to be given up).
  StartTls(gloox::TLSHandler* handler, const std::string& domain, const std::string& caFile,
           std::shared_ptr<TlsOutcome> outcome, std::function<void(const std::string&)> broken);

  bool init(const std::string& clientKey, const std::string& clientCerts,
            const gloox::StringList& cacerts) override;
  bool encrypt(const std::string& data) override;
  int decrypt(const std::string& data) override;
  void cleanup() override;
  bool handshake() override;
  void setCACerts(const gloox::StringList&) override {}
  void setClientCert(const std::string&, const std::string&) override {}

 private:
  TlsSession session_;
  std::shared_ptr<TlsOutcome> outcome_;
  std::function<void(const std::string&)> broken_;
};

}  // namespace xmpp
