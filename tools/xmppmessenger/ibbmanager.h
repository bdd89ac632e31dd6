#pragma once
// The In-Band Bytestreams of one messenger on gloox's iq handling: opens streams to contacts'
// resources, answers the far side's <open/> as the owner decides, routes <data/> and <close/>
// to their stream by sender and sid, and matches answers to the iqs it sent. gloox's own IBB
// class acknowledges every chunk on arrival and sends one at a time; flow control needs the
// answer held back and a window, so the protocol is spoken here (IbbStream). Loop thread only.

#include <gloox/client.h>
#include <gloox/iqhandler.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ibbelement.h"
#include "ibbstream.h"
#include "xmppclient.h"

namespace xmpp {

class IbbManager : public gloox::IqHandler, public IbbPort {
 public:
  // Decides on a far side's <open/>: "" admits it, otherwise the reason (for the log); *condition
  // is the error answered then.
  using Admit = std::function<std::string(const gloox::JID& from, const std::string& application,
                                          std::string* condition)>;
  // A stream the far side opened and this side admitted.
  using Accepted = std::function<void(IbbStream& stream)>;

  IbbManager(BytestreamListener& listener, int window);
  ~IbbManager() override;

  void setAdmit(Admit admit) { admit_ = std::move(admit); }
  void setAccepted(Accepted accepted) { accepted_ = std::move(accepted); }
  // A far side's <open/> that was answered with an error, and why.
  void setRefused(std::function<void(const std::string& from, const std::string& why)> refused) {
    refused_ = std::move(refused);
  }
  // Called after every stanza this manager sends.
  void setSent(std::function<void()> sent) { sent_ = std::move(sent); }

  // A new session's client: handlers are registered on it. nullptr: the session is gone, every
  // stream has to be aborted by then.
  void attach(XmppClient* client);
  void setOnline(bool online);

  // Opens a stream to a full JID; the listener hears bytestreamOpened or bytestreamEnded.
  IbbStream* open(const std::string& peer, const std::string& application);
  std::vector<IbbStream*> streams() const;
  // Aborts every stream (without telling the listener) and forgets them.
  void abortAll(const std::string& why);
  // Once a second: silent streams give up, finished ones are removed.
  void tick(std::int64_t nowMs);

  // IbbPort
  bool online() const override { return client_ != nullptr && online_; }
  std::string sendOpen(const std::string& to, const std::string& sid, int blockSize,
                       const std::string& application) override;
  std::string sendData(const std::string& to, const std::string& sid, std::uint16_t seq,
                       const std::string& base64) override;
  std::string sendClose(const std::string& to, const std::string& sid) override;
  void reply(const std::string& to, const std::string& id, const std::string& condition) override;
  void acksWaiting(IbbStream& stream) override;
  std::int64_t nowMs() const override;

  // gloox::IqHandler
  bool handleIq(const gloox::IQ& iq) override;
  void handleIqID(const gloox::IQ& iq, int context) override;

 private:
  enum Context { kOpenContext = 1, kDataContext, kCloseContext };
  struct Pending {
    std::string key;
    Context context;
  };
  static std::string key(const std::string& peer, const std::string& sid);
  IbbStream* find(const std::string& peer, const std::string& sid);
  std::string sendSet(const std::string& to, const IbbElement& element, Context context);
  void handleOpen(const gloox::IQ& iq, const IbbElement& open);
  void sweepSoon();
  void flushAllAcks();
  void sweep();

  BytestreamListener& listener_;
  int window_;
  XmppClient* client_ = nullptr;
  bool online_ = false;
  Admit admit_;
  Accepted accepted_;
  std::function<void(const std::string&, const std::string&)> refused_;
  std::function<void()> sent_;
  std::map<std::string, std::unique_ptr<IbbStream>> streams_;  // by key(peer, sid)
  std::map<std::string, Pending> pending_;                     // by iq id
  bool sweepPosted_ = false;
  int ackTimer_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace xmpp
