#pragma once
// The user's session on the XMPP account: signing in over TLS (and nothing else), keeping the
// connection alive, resuming it after a short loss (stream management) and signing in afresh
// with backoff after a long one; the roster, the contacts' resources with their presence and
// the features they advertise, subscription requests, and the user's own presence and
// features. One gloox client per session; a new one after a session ends. Loop thread only.

#include <gloox/connectionlistener.h>
#include <gloox/discohandler.h>
#include <gloox/eventhandler.h>
#include <gloox/loghandler.h>
#include <gloox/presencehandler.h>
#include <gloox/rosterlistener.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "failurefold.h"
#include "logfold.h"
#include "loopconnection.h"
#include "srvlookup.h"
#include "xmppclient.h"
#include "xmppconfig.h"
#include "xmpploop.h"

namespace xmpp {

class XmppSession : public gloox::ConnectionListener,
                    public gloox::RosterListener,
                    public gloox::PresenceHandler,
                    public gloox::DiscoHandler,
                    public gloox::EventHandler {
 public:
  enum class State { kIdle, kConnecting, kOnline, kResuming, kStopped };

  struct Resource {
    gloox::Presence::PresenceType presence = gloox::Presence::Available;
    int priority = 0;
    std::string caps;  // the advertised capabilities version; "" when none
    std::set<std::string> features;
    std::int64_t since = 0;  // when it came online
    bool asked = false;      // whether its features were asked for
    std::string askedCaps;   // the capabilities they were last asked for
  };
  struct Contact {
    gloox::SubscriptionType subscription = gloox::S10nNone;
    std::map<std::string, Resource> resources;  // the available ones, by resource
  };

  class Listener {
   public:
    virtual ~Listener() = default;
    // A new client: register what handles its stanzas.
    virtual void clientCreated(XmppClient& client) = 0;
    // Online: signed in afresh, or the lost session resumed.
    virtual void sessionOnline(bool resumed) = 0;
    // The connection broke; the session is being resumed.
    virtual void sessionLost(const std::string& why) = 0;
    // The session is over for good (a fresh sign-in follows).
    virtual void sessionEnded(const std::string& why) = 0;
    // Signing in was refused (the account's server refused the credentials, or the settings
    // cannot work): no retry.
    virtual void sessionRefused(const std::string& line) = 0;
    virtual void rosterChanged() = 0;
    // A contact's resource went offline.
    virtual void resourceGone(const std::string& fullJid) = 0;
  };

  using Log = std::function<void(const std::string& line)>;

  XmppSession(XmppLoop& loop, const XmppConfig& config, std::string password, Listener& listener,
              Log log);
  ~XmppSession() override;
  XmppSession(const XmppSession&) = delete;
  XmppSession& operator=(const XmppSession&) = delete;

  void start();
  // Says goodbye to the server and stays down.
  void stop();

  State state() const { return state_; }
  bool online() const { return state_ == State::kOnline; }
  std::string fullJid() const;
  // The IPv4 address of this side of the connection to the server ("" when none).
  std::string localAddress() const;
  int resumedCount() const { return resumed_; }
  int signinCount() const { return signins_; }
  XmppClient* client() const { return client_.get(); }
  const std::map<std::string, Contact>& roster() const { return roster_; }
  // A roster item with subscription both: the only one who may open a stream.
  bool isContact(const std::string& bare) const;

  void setPresence(gloox::Presence::PresenceType presence);
  gloox::Presence::PresenceType presence() const { return presence_; }
  // The features of our own namespace to advertise (one per application).
  void setFeatures(const std::set<std::string>& features);
  // A stanza went out: the server is asked for its acknowledgement now and then, so that what
  // gloox keeps for a resumption stays small.
  void noteSent();

  // gloox::ConnectionListener
  void onConnect() override;
  void onDisconnect(gloox::ConnectionError e) override;
  void onResourceBindError(const gloox::Error* error) override;
  void onSessionCreateError(const gloox::Error* error) override;
  bool onTLSConnect(const gloox::CertInfo& info) override;
  void onStreamEvent(gloox::StreamEvent event) override;
  // gloox::RosterListener
  void handleItemAdded(const gloox::JID& jid) override;
  void handleItemSubscribed(const gloox::JID& jid) override;
  void handleItemRemoved(const gloox::JID& jid) override;
  void handleItemUpdated(const gloox::JID& jid) override;
  void handleItemUnsubscribed(const gloox::JID& jid) override;
  void handleRoster(const gloox::Roster& roster) override;
  void handleRosterPresence(const gloox::RosterItem&, const std::string&,
                            gloox::Presence::PresenceType, const std::string&) override {}
  void handleSelfPresence(const gloox::RosterItem&, const std::string&,
                          gloox::Presence::PresenceType, const std::string&) override {}
  bool handleSubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
  bool handleUnsubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
  void handleNonrosterPresence(const gloox::Presence&) override {}
  void handleRosterError(const gloox::IQ& iq) override;
  // gloox::PresenceHandler
  void handlePresence(const gloox::Presence& presence) override;
  // gloox::DiscoHandler
  void handleDiscoInfo(const gloox::JID& from, const gloox::Disco::Info& info,
                       int context) override;
  void handleDiscoItems(const gloox::JID&, const gloox::Disco::Items&, int) override {}
  void handleDiscoError(const gloox::JID& from, const gloox::Error* error, int context) override;
  // gloox::EventHandler (pings)
  void handleEvent(const gloox::Event&) override {}

 private:
  void newClient();
  void beginRound();
  void looked();
  void tryNextEndpoint();
  std::string domain() const;
  void attempt();
  void scheduleAttempt(bool fresh, int maxSeconds);
  void endSession(const std::string& why);
  void retireClient();
  void tick();
  void syncItem(const gloox::JID& jid, bool removed);
  void presenceError(const gloox::Presence& presence);
  void askFeatures(const std::string& bare);
  void featuresAnswered(const gloox::JID& from);
  std::string mechanismRefusal() const;
  void subscribeConfigured();
  std::string refusal(gloox::ConnectionError e) const;
  std::string untrusted(gloox::ConnectionError e) const;
  std::string describe(gloox::ConnectionError e) const;
  bool accepts(const std::string& bare) const;
  std::int64_t now() const;
  LoopConnection* connection() const;

  struct GlooxLog : gloox::LogHandler {
    void handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& text) override;
    Log log;
  };

  XmppLoop& loop_;
  const XmppConfig& config_;
  std::string password_;
  Listener& listener_;
  Log log_;
  GlooxLog glooxLog_;
  LogFold refusals_;  // of subscription requests
  State state_ = State::kIdle;
  std::unique_ptr<XmppClient> client_;
  std::vector<std::unique_ptr<XmppClient>> retired_;
  std::shared_ptr<TlsOutcome> outcome_;
  gloox::Presence::PresenceType presence_ = gloox::Presence::Available;
  std::set<std::string> features_;
  std::set<std::string> advertised_;  // features_ as the current client's disco has them
  std::map<std::string, Contact> roster_;
  struct Question {
    std::int64_t at = 0;  // steady ms
    std::string caps;
  };
  // The questions for features under way, by full JID: they outlive the resource, which may
  // go and come again faster than it answers.
  std::map<std::string, Question> asking_;
  std::map<std::string, std::string> presenceErrors_;  // the condition last told, by bare JID
  int resumed_ = 0;
  int signins_ = 0;
  bool resumedNow_ = false;
  bool stopping_ = false;
  int backoffSeconds_ = 1;
  FailureFold failures_;
  std::vector<ServerEndpoint> endpoints_;  // where to sign in, in order, this round
  std::size_t nextEndpoint_ = 0;
  ServerEndpoint endpoint_;  // the place of the current client
  std::shared_ptr<SrvJob> lookup_;
  int lookupWatch_ = 0;
  std::string placesLogged_;
  int attemptTimer_ = 0;
  int tickTimer_ = 0;
  std::int64_t attemptStarted_ = 0;
  std::int64_t lostAt_ = 0;
  std::int64_t pingSent_ = 0;
  int ackRequestedAt_ = 0;
  std::int64_t ackRequestTime_ = 0;
  std::int64_t lastSentMs_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace xmpp
