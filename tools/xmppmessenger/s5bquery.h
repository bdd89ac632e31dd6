#pragma once
// The <query/> of SOCKS5 Bytestreams (XEP-0065) as a gloox stanza extension: a request with
// its streamhosts, the target's <streamhost-used/>, the proxy's activation and its answer to
// a streamhost query. A request of ours also carries, in an element of our own namespace, the
// application and the stream's key; the XMPP connection's TLS protects it on the way. The same
// element says that its sender reads packed frames (frame.h); the target's answer says so too
// when it will pack: an older peer names nothing and both sides keep the text as it is.

#include <gloox/stanzaextension.h>
#include <gloox/tag.h>

#include <string>
#include <vector>

namespace xmpp {

extern const std::string kS5bNamespace;
extern const std::string kS5bKeyNamespace;
constexpr int kExtS5b = gloox::ExtUser + 65;

struct StreamHost {
  std::string jid;
  std::string host;
  int port = 0;  // 0 when missing or not a port
};

class S5bQuery : public gloox::StanzaExtension {
 public:
  explicit S5bQuery(const gloox::Tag* tag = nullptr);
  static S5bQuery request(const std::string& sid, std::vector<StreamHost> hosts,
                          const std::string& application, const std::string& key);
  static S5bQuery used(const std::string& sid, const std::string& jid, bool packed);
  static S5bQuery activate(const std::string& sid, const std::string& target);
  static S5bQuery ask();  // a streamhost query to a proxy

  const std::string& sid() const { return sid_; }
  const std::string& mode() const { return mode_; }
  const std::vector<StreamHost>& hosts() const { return hosts_; }
  const std::string& usedJid() const { return used_; }
  const std::string& activateJid() const { return activate_; }
  const std::string& application() const { return application_; }
  // The decoded key; empty when missing or not base64.
  const std::string& key() const { return key_; }
  // Its sender reads and writes the stream's messages as packed frames.
  bool packed() const { return packed_; }

  const std::string& filterString() const override;
  gloox::StanzaExtension* newInstance(const gloox::Tag* tag) const override;
  gloox::Tag* tag() const override;
  gloox::StanzaExtension* clone() const override { return new S5bQuery(*this); }

 private:
  std::string sid_;
  std::string mode_;
  std::vector<StreamHost> hosts_;
  std::string used_;
  std::string activate_;
  std::string application_;
  std::string key_;
  bool packed_ = false;
};

}  // namespace xmpp
