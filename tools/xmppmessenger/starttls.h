#pragma once
// The TLS that gloox starts after <starttls/>: gloox's encryption interface over TlsSession, so
// that the certificate check is ours (see TlsSession). Loop thread only.

#include <gloox/tlsbase.h>

#include <memory>
#include <string>

#include "loopconnection.h"
#include "tlssession.h"

namespace xmpp {

class StartTls : public gloox::TLSBase {
 public:
  StartTls(gloox::TLSHandler* handler, const std::string& domain, const std::string& caFile,
           std::shared_ptr<TlsOutcome> outcome);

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
};

}  // namespace xmpp
