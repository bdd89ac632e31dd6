#pragma once
// The one door of every stanza the session's client receives, before gloox or any handler of
// ours sees it; "who may say this" is checked here, once. Roster pushes only from the
// account's own server, answers only from whom we asked, bytestream requests only from
// contacts, and what this side tells of itself (service discovery, software version) in full
// only to contacts, and to strangers' questions at a bounded rate; a sender that is not a
// valid JID, and an element nested deeper than any XMPP needs, reach nobody. Loop thread only.

#include <gloox/clientbase.h>
#include <gloox/jid.h>
#include <gloox/tag.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "logfold.h"

namespace xmpp {

class StanzaGate {
 public:
  using Log = std::function<void(const std::string& line)>;
  // Whether a bare JID is a contact with subscription both.
  using IsContact = std::function<bool(const std::string& bare)>;
  // A bytestream request turned away (answered with an error here).
  using Refused = std::function<void(const std::string& from, const std::string& why)>;

  // self: the account (its bare JID; the domain is its server).
  explicit StanzaGate(const gloox::JID& self);

  // The deepest nesting taken in an element the server sends (the element itself is level 1);
  // what XMPP carries nests a handful of levels.
  static constexpr std::size_t kMaxDepth = 64;
  // Questions of strangers (not the account, its server or a contact) answered, in all: a
  // burst, and then so many a second.
  static constexpr int kStrangerBurst = 200;
  static constexpr int kStrangerAnswersPerSecond = 100;

  // Parses text as a JID where gloox may safely do so: gloox 1.0.24 reads past its buffer on a
  // JID part of 1023 bytes or more (RFC 7622 allows 1023), so such text is refused first.
  static bool parseJid(const std::string& text, gloox::JID* jid);

  void setLog(Log log) { fold_.setLog(std::move(log)); }
  void setContacts(IsContact isContact) { isContact_ = std::move(isContact); }
  void setRefused(Refused refused) { refused_ = std::move(refused); }

  // An iq of ours went to `to`: its answer is taken from `to` alone (or from the account or
  // the server behind it, which answer for it).
  void expectAnswer(const std::string& id, const gloox::JID& to);
  // The stream ended: answers to its questions will never come.
  void forgetAnswers();
  std::size_t expectedAnswers() const { return expected_.size(); }

  // true: the stanza goes on to gloox; false: it ends here (dropped, or answered by the gate).
  bool pass(const gloox::Tag& stanza, gloox::ClientBase& client);
  // Folded lines whose period is over.
  void tick(std::int64_t nowMs) { fold_.flush(nowMs); }

 private:
  bool passAnswer(const gloox::Tag& stanza, const gloox::JID& from);
  struct Shape {
    std::size_t depth = 0;
    bool addressesSafe = true;
  };
  static Shape shapeOf(const gloox::Tag& element);
  bool passRequest(const gloox::Tag& stanza, const gloox::JID& from, bool hasFrom,
                   gloox::ClientBase& client);
  bool fromServer(const gloox::JID& from, bool hasFrom, gloox::ClientBase& client) const;
  bool trusted(const gloox::JID& from, bool hasFrom) const;
  void answerAsPlainClient(const gloox::Tag& request, const gloox::JID& from,
                           gloox::ClientBase& client);
  void refuse(const gloox::Tag& request, const gloox::JID& from, const std::string& condition,
              gloox::ClientBase& client);
  void note(const std::string& kind, const gloox::JID& from, const std::string& line);

  struct Budget {
    double tokens = kStrangerBurst;
    std::int64_t lastMs = 0;
    bool take(std::int64_t nowMs);
  };

  gloox::JID self_;
  IsContact isContact_;
  Budget strangerBudget_;
  Refused refused_;
  LogFold fold_;
  struct Expected {
    gloox::JID to;
    std::uint64_t order;
  };
  std::map<std::string, Expected> expected_;
  std::deque<std::pair<std::uint64_t, std::string>> order_;  // oldest first
  std::uint64_t nextOrder_ = 0;
};

}  // namespace xmpp
