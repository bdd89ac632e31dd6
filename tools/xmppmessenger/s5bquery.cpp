/*
 * Converts between the bytestream query element and plain fields, in both directions. Incoming
 * elements go through the constructor, which gloox reaches by way of filterString() and
 * newInstance(); outgoing ones start in a factory function, which fills just the fields its kind
 * needs, and tag() writes them out. No field records the kind of query: it shows in which fields
 * are set. Base64 exists only in the element, and the key is held as raw bytes.
 */
#include "s5bquery.h"

#include <cctype>

#include "base64.h"

namespace xmpp {

const std::string kS5bNamespace = "http://jabber.org/protocol/bytestreams";
const std::string kS5bKeyNamespace = "urn:x-pontra:s5b:0";

namespace {

constexpr std::size_t kMaxHosts = 8;
const std::string kPackedFrames = "packed";

// Five digits at most keep the sum below 100000, so it cannot overflow before the range test.
// "5222" gives 5222; "70000", "-1" and an empty text give 0.
int port(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int v = 0;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return 0;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= 65535 ? v : 0;
}

}  // namespace

// Without a fitting tag the object stays invalid and empty, which is also how the factories below
// begin. Valid means only that name and namespace match: a missing sid is left empty for the
// caller to notice.
S5bQuery::S5bQuery(const gloox::Tag* tag) : gloox::StanzaExtension(kExtS5b) {
  if (!tag || tag->name() != "query" || tag->xmlns() != kS5bNamespace) return;
  sid_ = tag->findAttribute("sid");
  mode_ = tag->findAttribute("mode");
  for (const gloox::Tag* child : tag->children()) {
    // Hosts beyond the eighth match no branch and are skipped, which bounds what a peer can make
    // us store.
    if (child->name() == "streamhost" && hosts_.size() < kMaxHosts) {
      hosts_.push_back(StreamHost{child->findAttribute("jid"), child->findAttribute("host"),
                                  port(child->findAttribute("port"))});
    } else if (child->name() == "streamhost-used") {
      used_ = child->findAttribute("jid");
    } else if (child->name() == "activate") {
      activate_ = child->cdata();
    } else if (child->name() == "stream" && child->xmlns() == kS5bKeyNamespace) {
      application_ = child->findAttribute("application");
      // Clearing drops whatever a failed decoding left behind, so a bad key looks like a missing
      // one.
      if (!decodeBase64(child->findAttribute("key"), &key_)) key_.clear();
      packed_ = child->findAttribute("frames") == kPackedFrames;
    }
  }
  m_valid = true;
}

S5bQuery S5bQuery::request(const std::string& sid, std::vector<StreamHost> hosts,
                           const std::string& application, const std::string& key) {
  S5bQuery q;
  q.sid_ = sid;
  q.mode_ = "tcp";
  q.hosts_ = std::move(hosts);
  q.application_ = application;
  q.key_ = key;
  q.packed_ = true;
  q.m_valid = true;
  return q;
}

S5bQuery S5bQuery::used(const std::string& sid, const std::string& jid, bool packed) {
  S5bQuery q;
  q.sid_ = sid;
  q.used_ = jid;
  q.packed_ = packed;
  q.m_valid = true;
  return q;
}

S5bQuery S5bQuery::activate(const std::string& sid, const std::string& target) {
  S5bQuery q;
  q.sid_ = sid;
  q.activate_ = target;
  q.m_valid = true;
  return q;
}

// Valid with every field empty, so tag() writes a bare query.
S5bQuery S5bQuery::ask() {
  S5bQuery q;
  q.m_valid = true;
  return q;
}

const std::string& S5bQuery::filterString() const {
  static const std::string filter = "/iq/query[@xmlns='" + kS5bNamespace + "']";
  return filter;
}

gloox::StanzaExtension* S5bQuery::newInstance(const gloox::Tag* tag) const {
  return new S5bQuery(tag);
}

// Child tags built with t as parent belong to it; the caller gets the whole tree.
gloox::Tag* S5bQuery::tag() const {
  auto* t = new gloox::Tag("query");
  t->setXmlns(kS5bNamespace);
  if (!sid_.empty()) t->addAttribute("sid", sid_);
  if (!mode_.empty()) t->addAttribute("mode", mode_);
  for (const StreamHost& h : hosts_) {
    auto* s = new gloox::Tag(t, "streamhost");
    s->addAttribute("jid", h.jid);
    s->addAttribute("host", h.host);
    s->addAttribute("port", std::to_string(h.port));
  }
  if (!used_.empty()) (new gloox::Tag(t, "streamhost-used"))->addAttribute("jid", used_);
  if (!activate_.empty()) new gloox::Tag(t, "activate", activate_);
  // A request writes all three attributes, an answer that will pack only frames, and an activation
  // no stream element.
  if (!application_.empty() || !key_.empty() || packed_) {
    auto* s = new gloox::Tag(t, "stream");
    s->setXmlns(kS5bKeyNamespace);
    if (!application_.empty() || !key_.empty()) {
      s->addAttribute("application", application_);
      s->addAttribute("key", encodeBase64(key_));
    }
    if (packed_) s->addAttribute("frames", kPackedFrames);
  }
  return t;
}

}  // namespace xmpp
