#pragma once
// The messenger for one user on an XMPP account: the desktop-API side (messenger::ApiUser on
// its window) mapped onto the XMPP session and its bytestreams. Handles are bare JIDs; the
// contacts are the roster items with subscription both; CONNECTABLE lists those with a
// resource that advertises the application; a stream is a bytestream to that resource. Also
// the control socket for scripts. Loop thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ibbmanager.h"
#include "messenger/apiuser.h"
#include "messenger/apiwindow.h"
#include "messenger/controlsocket.h"
#include "socks5manager.h"
#include "xmppconfig.h"
#include "xmpploop.h"
#include "xmppsession.h"

namespace xmpp {

class XmppMessenger : public messenger::ApiNetwork,
                      public XmppSession::Listener,
                      public BytestreamListener {
 public:
  XmppMessenger(XmppLoop& loop, XmppConfig config, std::string password, bool verbose);
  ~XmppMessenger() override;
  XmppMessenger(const XmppMessenger&) = delete;
  XmppMessenger& operator=(const XmppMessenger&) = delete;

  // Opens the window on the desktop and the control socket. 1, or 0 with *error.
  int open(std::string* error);
  // Signs in (and keeps signing in) in the background.
  void start();
  // Ends the streams, says goodbye to the server, closes everything.
  void stop();

  // One control line, as the socket serves it.
  std::string control(const std::string& line);
  // One log line (standard error), never a secret.
  void log(const std::string& line) const;
  // text with control bytes as \xNN, cut after limit bytes.
  static std::string printable(const std::string& text, std::size_t limit);

  // messenger::ApiNetwork
  void presenceRequested(const std::string& presence) override;
  bool isConnectable(const std::string& app, const std::string& contact) override;
  void connect(const std::string& app, const std::string& contact) override;
  void applicationCreated(const std::string& app) override;
  void applicationDeleted(const std::string& app) override;
  void written(int stream, std::size_t bytes) override;
  void roomMade(int stream) override;
  void streamEnded(int stream, std::deque<std::string> unsent) override;

  // XmppSession::Listener
  void clientCreated(XmppClient& client) override;
  void sessionOnline(bool resumed) override;
  void sessionLost(const std::string& why) override;
  void sessionEnded(const std::string& why) override;
  void sessionRefused(const std::string& line) override;
  void rosterChanged() override;
  void resourceGone(const std::string& fullJid) override;

  // BytestreamListener
  void bytestreamOpened(Bytestream& stream) override;
  void bytestreamChanged(Bytestream& stream) override;
  void bytestreamEnded(Bytestream& stream, const std::string& why) override;

 private:
  messenger::ApiWindow::Handlers windowHandlers();
  void discover(messenger::ClientId client);
  std::string admit(const gloox::JID& from, const std::string& app, std::string* condition);
  void accepted(Bytestream& stream);
  void socks5Failed(const std::string& peer, const std::string& app, const std::string& why);
  bool wants(const std::string& transport) const;
  void refusedOpen(const std::string& from, const std::string& why);
  void pump(int id);
  void pumpAll();
  void endStreams(const std::string& why, const std::string& peer, bool sessionBound = false);
  void markAbsent(int id);
  void checkAbsent(std::int64_t nowMs);
  std::int64_t absentGraceMs() const;
  void retire(int id, Bytestream& stream);
  void expireUnread(std::int64_t nowMs);
  // The contacts the gateway may see, with their status words.
  std::vector<messenger::ApiUser::Contact> listedContacts();
  void refreshContacts(bool silently);
  bool listable(const std::string& jid);
  std::string bestResource(const std::string& contact, const std::string& app) const;
  void updateFeatures();
  std::string statusText() const;
  std::string contactsText() const;
  static std::string streamMemory(const Bytestream& s, const messenger::ApiUser::StreamInfo& info);

  XmppLoop& loop_;
  XmppConfig config_;
  bool verbose_;
  messenger::ApiUser api_;
  messenger::ApiWindow window_;
  messenger::ControlSocket control_;
  IbbManager ibb_;
  Socks5Manager socks5_;
  std::unique_ptr<XmppSession> session_;
  std::map<int, Bytestream*> streams_;     // the user's stream id -> its bytestream
  std::set<messenger::ClientId> waiting_;  // discovered while no session was up
  bool available_ = false;
  std::set<std::string> leftOut_;  // logged once each
  struct Refusals {
    std::int64_t lastMs = 0;
    int folded = 0;
  };
  std::map<std::string, Refusals> refusals_;
  struct Unread {
    std::size_t messages = 0;  // held when last seen
    std::int64_t sinceMs = 0;  // since when unchanged
  };
  std::map<int, Unread> unread_;  // ended streams that still hold data for their reader
  // Streams on their own connections whose contact is not online: the time by which it must be
  // back (steady ms), 0 while our own session is down.
  std::map<int, std::int64_t> absent_;
  int tickTimer_ = 0;
  bool stopped_ = false;
};

// The disco feature that advertises an application: our namespace and the name.
std::string applicationFeature(const std::string& app);

}  // namespace xmpp
