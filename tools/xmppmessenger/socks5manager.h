#pragma once
// The SOCKS5 Bytestreams (XEP-0065) of one messenger, on the messenger's loop: gloox's own
// manager blocks in its connects and polls each stream from a thread of the caller's, so the
// protocol is spoken here, as for In-Band Bytestreams. As requester it offers its own
// streamhost (a listening socket on the announced address) and the server's proxy (found by
// service discovery, or named), in the configured order, with a fresh stream key; as target it
// reaches the first streamhost it can and says which. A contact's offer never chooses what
// this side dials: a proxy it names is asked for its own address (and must show itself as a
// proxy), the contact's own streamhost may not be this machine or its links, and a refusal
// goes out at a time fixed by the offer, whatever the addresses answered. Whatever fails ends
// in failed(), for the owner to try In-Band Bytestreams. Loop thread only.

#include <gloox/discohandler.h>
#include <gloox/iqhandler.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bytestream.h"
#include "logfold.h"
#include "s5bquery.h"
#include "socks5link.h"
#include "socks5stream.h"
#include "xmppclient.h"
#include "xmpploop.h"

namespace xmpp {

class Socks5Manager : public gloox::IqHandler, public gloox::DiscoHandler {
 public:
  struct Options {
    std::vector<std::string> order;  // "direct" and "proxy", most wanted first
    std::string proxy;               // a proxy's JID; empty: found on the user's server
    std::string directAddress;       // empty: the XMPP connection's local address
    int window = 64;
    int socketBuffer = 0;  // 0: the kernel sizes the buffers of each connection
    // A contact's streamhost (or the address its proxy gives) may be this machine or its links.
    bool localHosts = false;
    // Each streamhost of an offer gets this long (asking a proxy included); a refusal goes out
    // when all of them are over.
    int hostTimeoutMs = 3000;
  };
  using Admit = std::function<std::string(const gloox::JID& from, const std::string& application,
                                          std::string* condition)>;
  using Accepted = std::function<void(Bytestream& stream)>;
  using Failed = std::function<void(const std::string& peer, const std::string& application,
                                    const std::string& why)>;
  using Log = std::function<void(const std::string& line)>;

  // A request's streamhosts that this side may use, in order; empty with *condition and
  // *why when the request cannot be taken at all.
  static std::vector<StreamHost> usableHosts(const S5bQuery& request, const std::string& from,
                                             const Options& options, std::string* condition,
                                             std::string* why);

  Socks5Manager(XmppLoop& loop, BytestreamListener& listener, Options options);
  ~Socks5Manager() override;
  Socks5Manager(const Socks5Manager&) = delete;
  Socks5Manager& operator=(const Socks5Manager&) = delete;

  void setAdmit(Admit admit) { admit_ = std::move(admit); }
  void setAccepted(Accepted accepted) { accepted_ = std::move(accepted); }
  void setFailed(Failed failed) { failed_ = std::move(failed); }
  void setLog(Log log);
  void setRefused(std::function<void(const std::string& from, const std::string& why)> refused) {
    refused_ = std::move(refused);
  }

  void attach(XmppClient* client);
  // The session is up (localAddress: its socket's own address) or down.
  void setOnline(bool online, const std::string& localAddress);
  bool enabled() const { return !options_.order.empty(); }

  // Offers a stream to a full JID; false when there is no streamhost to offer. The listener
  // hears bytestreamOpened, or failed() is called.
  bool open(const std::string& peer, const std::string& application);
  // Ends every stream and offer without telling anyone.
  void abortAll(const std::string& why);
  // Ends the offers and requests under way, which need the session; the streams stay, for
  // they live on their own connections.
  void abortPending();
  void tick(std::int64_t nowMs);

  // For tests and the log.
  const std::string& proxyJid() const { return proxyJid_; }
  int directPort() const { return listenPort_; }

  // gloox::IqHandler
  bool handleIq(const gloox::IQ& iq) override;
  void handleIqID(const gloox::IQ& iq, int context) override;
  // gloox::DiscoHandler
  void handleDiscoInfo(const gloox::JID& from, const gloox::Disco::Info& info,
                       int context) override;
  void handleDiscoItems(const gloox::JID& from, const gloox::Disco::Items& items,
                        int context) override;
  void handleDiscoError(const gloox::JID& from, const gloox::Error* error, int context) override;

 private:
  enum Context {
    kRequestContext = 1,
    kActivateContext,
    kAskContext,
    kItemsContext,
    kInfoContext,
    kCheckInfoContext,
    kCheckAskContext
  };
  struct Offer;
  struct Attempt;
  struct Waiting;
  // What a proxy named in a contact's offer says of itself.
  struct ProxyCheck {
    enum class State { kAsking, kGood, kBad } state = State::kAsking;
    std::string host, why;
    int port = 0;
    std::int64_t untilMs = 0;
  };

  std::string ownJid() const;
  bool wants(const std::string& kind) const;
  void listen(const std::string& address);
  void closeListener();
  void acceptSome();
  void greeted(int id, int fd, const std::string& hash, const std::string& error);
  void droppedDirect(const std::string& source, const std::string& why);
  void askProxy(const std::string& jid);
  void answered(Offer& offer, const gloox::IQ& iq);
  void dialProxy(Offer& offer, const StreamHost& host);
  void activated(Offer& offer, const gloox::IQ& iq);
  void fail(const std::string& sid, const std::string& why);
  void opened(const std::string& sid, int fd, const std::string& transport);
  void handleRequest(const gloox::IQ& iq, const S5bQuery& request);
  void tryNextHost(const std::string& key);
  void dialHost(const std::string& key, const std::string& host, int port, bool checked);
  void hostFailed(const std::string& key, const std::string& error);
  void checkProxy(const std::string& jid);
  void proxyChecked(const std::string& jid, const std::string& host, int port,
                    const std::string& why);
  void refuseAttempt(const std::string& key);
  void reached(const std::string& key, int fd);
  void reply(const std::string& to, const std::string& id, const std::string& condition,
             const S5bQuery* query);
  Socks5Stream& adopt(int fd, const std::string& peer, const std::string& application,
                      bool initiator, const std::string& key, bool packed,
                      const std::string& transport);
  void retire(std::unique_ptr<Socks5Dialer> dialer);
  std::int64_t now() const;
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  XmppLoop& loop_;
  BytestreamListener& listener_;
  Options options_;
  XmppClient* client_ = nullptr;
  bool online_ = false;
  Admit admit_;
  Accepted accepted_;
  Failed failed_;
  Log log_;
  LogFold drops_;
  std::function<void(const std::string&, const std::string&)> refused_;

  int listenFd_ = -1, listenWatch_ = 0, listenPort_ = 0;
  std::string listenAddress_;
  std::map<int, std::unique_ptr<Waiting>> greeters_;
  int nextGreeter_ = 1;

  std::string proxyJid_, proxyHost_;
  int proxyPort_ = 0;
  bool proxyAsked_ = false;
  std::map<std::string, ProxyCheck> checks_;  // proxies named by contacts, by JID

  std::map<std::string, std::unique_ptr<Offer>> offers_;            // by sid
  std::map<std::string, std::unique_ptr<Attempt>> attempts_;        // by sender and sid
  std::map<std::string, std::pair<Context, std::string>> pending_;  // iq id -> what, sid or JID
  std::vector<std::unique_ptr<Socks5Stream>> streams_;
  std::vector<std::unique_ptr<Socks5Dialer>> retired_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace xmpp
