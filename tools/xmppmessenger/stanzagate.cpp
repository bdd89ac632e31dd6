#include "stanzagate.h"

#include <gloox/error.h>
#include <gloox/gloox.h>
#include <gloox/iq.h>
#include <gloox/stanzaextension.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "depthfilter.h"
#include "stanzaerror.h"

namespace xmpp {
namespace {

constexpr std::int64_t kFoldMs = 10000;
// Questions whose answers never came are forgotten oldest first.
constexpr std::size_t kMaxExpected = 4096;
const std::string kIbbNamespace = "http://jabber.org/protocol/ibb";
const std::string kBytestreamsNamespace = "http://jabber.org/protocol/bytestreams";

std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A sender as a line may show it: cut, and with its length when cut.
std::string shown(const std::string& jid) {
  if (jid.size() <= 80) return jid;
  return jid.substr(0, 80) + "... (" + std::to_string(jid.size()) + " bytes)";
}

// Each part of the JID text shorter than gloox's 1023-byte buffer.
bool partsFit(const std::string& text) {
  constexpr std::size_t kPart = 1023;
  if (text.size() > 3 * kPart) return false;
  std::size_t slash = text.find('/');
  std::size_t at = text.find('@');
  if (at > slash) at = std::string::npos;
  std::size_t domainBegin = at == std::string::npos ? 0 : at + 1;
  std::size_t domainEnd = slash == std::string::npos ? text.size() : slash;
  return (at == std::string::npos || at < kPart) && domainEnd - domainBegin < kPart &&
         (slash == std::string::npos || text.size() - slash - 1 < kPart);
}

// A ready-made child element for an answer that gloox's own classes cannot build.
class ReadyChild : public gloox::StanzaExtension {
 public:
  explicit ReadyChild(gloox::Tag* tag) : gloox::StanzaExtension(gloox::ExtUser + 90), tag_(tag) {
    m_valid = true;
  }
  ~ReadyChild() override { delete tag_; }
  const std::string& filterString() const override {
    static const std::string none;
    return none;
  }
  gloox::StanzaExtension* newInstance(const gloox::Tag*) const override { return nullptr; }
  gloox::Tag* tag() const override { return tag_->clone(); }
  gloox::StanzaExtension* clone() const override { return new ReadyChild(tag_->clone()); }

 private:
  gloox::Tag* tag_;
};

}  // namespace

StanzaGate::StanzaGate(const gloox::JID& self) : self_(self.bareJID()), fold_(kFoldMs, nullptr) {}

bool StanzaGate::parseJid(const std::string& text, gloox::JID* jid) {
  return partsFit(text) && jid->setJID(text);
}

// How deep the element's children nest (the element alone: 1), and whether every address in
// it that gloox would read as a JID (in its own attributes or in a payload of an extension it
// knows, such as roster item exchange) is safe for gloox.
StanzaGate::Shape StanzaGate::shapeOf(const gloox::Tag& element) {
  Shape shape;
  std::vector<std::pair<const gloox::Tag*, std::size_t>> open = {{&element, 1}};
  while (!open.empty()) {
    auto [t, level] = open.back();
    open.pop_back();
    shape.depth = std::max(shape.depth, level);
    // Where what was nested too deep for gloox was cut out before it parsed it.
    if (t->name() == "cut" && t->xmlns() == DepthFilter::kMarkerNs) {
      std::size_t cut = std::strtoull(t->findAttribute("depth").c_str(), nullptr, 10);
      shape.depth = std::max({shape.depth, cut, kMaxDepth + 1});
    }
    for (const gloox::Tag::Attribute* a : t->attributes()) {
      const std::string& n = a->name();
      if (n != "from" && n != "to" && n != "jid" && n != "by") continue;
      if (!partsFit(a->value())) shape.addressesSafe = false;
    }
    for (const gloox::Tag* child : t->children()) open.emplace_back(child, level + 1);
  }
  return shape;
}

void StanzaGate::expectAnswer(const std::string& id, const gloox::JID& to) {
  if (id.empty()) return;
  std::uint64_t order = nextOrder_++;
  expected_[id] = Expected{to, order};
  order_.emplace_back(order, id);
  while (expected_.size() > kMaxExpected && !order_.empty()) {
    auto [o, oldest] = order_.front();
    order_.pop_front();
    auto it = expected_.find(oldest);
    if (it != expected_.end() && it->second.order == o) expected_.erase(it);
  }
  // Entries answered long ago leave the order list too.
  if (order_.size() > 2 * kMaxExpected) {
    std::deque<std::pair<std::uint64_t, std::string>> kept;
    for (auto& entry : order_) {
      auto it = expected_.find(entry.second);
      if (it != expected_.end() && it->second.order == entry.first) kept.push_back(entry);
    }
    order_.swap(kept);
  }
}

void StanzaGate::forgetAnswers() {
  expected_.clear();
  order_.clear();
}

void StanzaGate::note(const std::string& kind, const gloox::JID& from, const std::string& line) {
  fold_.note(kind + " " + from.bare(), line, steadyMs());
}

bool StanzaGate::fromServer(const gloox::JID& from, bool hasFrom, gloox::ClientBase& client) const {
  if (!hasFrom) return true;
  const std::string& f = from.full();
  return f == self_.bare() || f == self_.server() || f == client.jid().full();
}

// The account itself (any of its resources) and its server.
bool StanzaGate::trusted(const gloox::JID& from, bool hasFrom) const {
  return !hasFrom || from.bare() == self_.bare() || from.full() == self_.server();
}

bool StanzaGate::pass(const gloox::Tag& stanza, gloox::ClientBase& client) {
  const std::string& name = stanza.name();
  bool isStanza = (name == "iq" || name == "message" || name == "presence") &&
                  (stanza.xmlns().empty() || stanza.xmlns() == gloox::XMLNS_CLIENT);
  Shape shape = shapeOf(stanza);
  // gloox walks an element it takes by recursion (it writes every one out for its log): tens
  // of thousands of nested elements, which a server may well relay, exhaust the stack.
  bool deep = shape.depth > kMaxDepth;
  std::string nesting = "its elements nest " + std::to_string(shape.depth) +
                        " deep (no more than " + std::to_string(kMaxDepth) + " are taken)";
  if (!isStanza) {
    if (!deep) return true;
    fold_.note("deep-element", "dropped a <" + shown(name) + "> element: " + nesting, steadyMs());
    return false;
  }
  bool hasFrom = stanza.hasAttribute("from");
  gloox::JID from;
  if (hasFrom && !parseJid(stanza.findAttribute("from"), &from)) {
    fold_.note("invalid",
               "dropped a stanza from an address that is not a valid JID: " +
                   shown(stanza.findAttribute("from")),
               steadyMs());
    return false;
  }
  if (deep) {
    note("deep", from, "dropped a stanza from " + shown(from.full()) + ": " + nesting);
    return false;
  }
  if (!shape.addressesSafe) {
    note("invalid-inside", from,
         "dropped a stanza from " + shown(from.full()) +
             ": it names an address that is not a valid JID");
    return false;
  }
  if (name != "iq") return true;
  const std::string& type = stanza.findAttribute("type");
  if (type == "result" || type == "error") {
    if (fromServer(from, hasFrom, client)) {
      expected_.erase(stanza.findAttribute("id"));
      return true;
    }
    return passAnswer(stanza, from);
  }
  if (type == "get" || type == "set") return passRequest(stanza, from, hasFrom, client);
  return true;
}

bool StanzaGate::Budget::take(std::int64_t nowMs) {
  if (lastMs == 0) lastMs = nowMs;
  tokens = std::min<double>(kStrangerBurst,
                            tokens + (nowMs - lastMs) * kStrangerAnswersPerSecond / 1000.0);
  lastMs = nowMs;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

bool StanzaGate::passAnswer(const gloox::Tag& stanza, const gloox::JID& from) {
  auto it = expected_.find(stanza.findAttribute("id"));
  if (it == expected_.end()) {
    note("answer", from,
         "dropped an answer from " + shown(from.full()) + " to nothing asked of it");
    return false;
  }
  const gloox::JID& to = it->second.to;
  bool same = from.full() == to.full() || (from.resource().empty() && from.bare() == to.bare()) ||
              (from.username().empty() && from.resource().empty() && from.server() == to.server());
  if (!same) {
    note("answer", from,
         "dropped an answer from " + shown(from.full()) + " to a question put to " + to.full());
    return false;
  }
  expected_.erase(it);
  return true;
}

bool StanzaGate::passRequest(const gloox::Tag& stanza, const gloox::JID& from, bool hasFrom,
                             gloox::ClientBase& client) {
  bool contact = trusted(from, hasFrom) || (isContact_ && isContact_(from.bare()));
  // Each answer waits in gloox's stream-management queue until the server acknowledges it,
  // which a server busy with the very flood does late: strangers' questions are answered at a
  // bounded rate, the rest not at all.
  if (!contact && !strangerBudget_.take(steadyMs())) {
    fold_.note("stranger-rate",
               "dropped a request from " + shown(from.full()) + ": strangers get at most " +
                   std::to_string(kStrangerAnswersPerSecond) + " answers a second",
               steadyMs());
    return false;
  }
  const gloox::TagList& children = stanza.children();
  if (children.empty()) return true;
  const gloox::Tag& query = *children.front();
  const std::string ns = query.xmlns();
  bool get = stanza.findAttribute("type") == "get";
  if (ns == gloox::XMLNS_ROSTER) {
    // RFC 6121 2.1.6: a push comes from the account's bare JID, or carries no sender.
    if (get || !hasFrom || (from.resource().empty() && from.bare() == self_.bare())) return true;
    note("roster", from,
         "dropped a roster push from " + shown(from.full()) +
             ": only the account's own server may change the roster");
    return false;
  }
  if (get && ns == gloox::XMLNS_DISCO_INFO) {
    if (contact) return true;
    answerAsPlainClient(stanza, from, client);
    return false;
  }
  if (get && ns == gloox::XMLNS_VERSION) {
    if (contact) return true;
    refuse(stanza, from, "service-unavailable", client);
    return false;
  }
  if (!get && (ns == kIbbNamespace || ns == kBytestreamsNamespace)) {
    if (isContact_ && isContact_(from.bare()) && !from.resource().empty()) return true;
    refuse(stanza, from, "not-acceptable", client);
    if (refused_) refused_(from.full(), "not a contact with subscription both");
    return false;
  }
  return true;
}

// What any XMPP client shows: a client, service discovery and ping; nothing of the program.
void StanzaGate::answerAsPlainClient(const gloox::Tag& request, const gloox::JID& from,
                                     gloox::ClientBase& client) {
  const gloox::Tag& query = *request.children().front();
  if (!query.findAttribute("node").empty()) {
    refuse(request, from, "item-not-found", client);
    return;
  }
  auto* info = new gloox::Tag("query");
  info->setXmlns(gloox::XMLNS_DISCO_INFO);
  auto* identity = new gloox::Tag(info, "identity");
  identity->addAttribute("category", "client");
  identity->addAttribute("type", "pc");
  for (const std::string* f : {&gloox::XMLNS_DISCO_INFO, &gloox::XMLNS_XMPP_PING})
    (new gloox::Tag(info, "feature"))->addAttribute("var", *f);
  gloox::IQ result(gloox::IQ::Result, from, request.findAttribute("id"));
  result.addExtension(new ReadyChild(info));
  client.send(result);
}

void StanzaGate::refuse(const gloox::Tag& request, const gloox::JID& from,
                        const std::string& condition, gloox::ClientBase& client) {
  gloox::IQ error(gloox::IQ::Error, from, request.findAttribute("id"));
  addCondition(error, condition);
  client.send(error);
}

}  // namespace xmpp
