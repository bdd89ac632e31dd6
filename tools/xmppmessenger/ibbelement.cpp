/*
 * Translates between the three In-Band Bytestream elements and one value class that gloox can
 * register, match, copy and serialize. Incoming tags go through newInstance() to the parsing
 * constructor; outgoing elements come from the static factories and are written by tag(). The kind
 * decides which of the fields carry meaning.
 */
#include "ibbelement.h"

#include <cctype>

namespace xmpp {

const std::string kIbbNamespace = "http://jabber.org/protocol/ibb";
const std::string kAppNamespace = "urn:x-pontra:ap2ap:0";

namespace {

// A decimal attribute from 0 to max; -1 for anything else.
int number(const std::string& text, int max) {
  // Six digits at most keep v below 1000000, so it can't overflow. "4096" gives 4096, while "-1",
  // "65536" against a max of 65535, and a missing attribute give -1.
  if (text.empty() || text.size() > 6) return -1;
  int v = 0;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v <= max ? v : -1;
}

}  // namespace

IbbElement::IbbElement(const gloox::Tag* tag) : gloox::StanzaExtension(kExtIbb) {
  // An early return leaves the kind at kInvalid and the extension not valid.
  if (!tag || tag->xmlns() != kIbbNamespace) return;
  const std::string& name = tag->name();
  sid_ = tag->findAttribute("sid");
  if (name == "open") {
    kind_ = Kind::kOpen;
    // A bad number doesn't invalidate the element; it stays -1 so that the receiver can answer
    // with a fitting error.
    blockSize_ = number(tag->findAttribute("block-size"), 65535);
    stanza_ = tag->findAttribute("stanza");
    if (const gloox::Tag* app = tag->findChild("application", "xmlns", kAppNamespace))
      application_ = app->findAttribute("name");
  } else if (name == "data") {
    kind_ = Kind::kData;
    seq_ = number(tag->findAttribute("seq"), 65535);
    payload_ = tag->cdata();
  } else if (name == "close") {
    kind_ = Kind::kClose;
  }
  m_valid = kind_ != Kind::kInvalid;
}

IbbElement IbbElement::open(const std::string& sid, int blockSize, const std::string& application) {
  IbbElement e;
  e.kind_ = Kind::kOpen;
  e.sid_ = sid;
  e.blockSize_ = blockSize;
  // Announces that the data will come in iq stanzas, the one form IbbManager accepts when a peer
  // names one.
  e.stanza_ = "iq";
  e.application_ = application;
  e.m_valid = true;
  return e;
}

IbbElement IbbElement::data(const std::string& sid, std::uint16_t seq, std::string base64) {
  IbbElement e;
  e.kind_ = Kind::kData;
  e.sid_ = sid;
  e.seq_ = seq;
  // The payload is expected to be Base64 already; nothing here encodes it.
  e.payload_ = std::move(base64);
  e.m_valid = true;
  return e;
}

IbbElement IbbElement::close(const std::string& sid) {
  IbbElement e;
  e.kind_ = Kind::kClose;
  e.sid_ = sid;
  e.m_valid = true;
  return e;
}

const std::string& IbbElement::filterString() const {
  // gloox matches this path against incoming stanzas to decide which tags go to newInstance().
  static const std::string filter = "/iq/open[@xmlns='" + kIbbNamespace + "']|/iq/data[@xmlns='" +
                                    kIbbNamespace + "']|/iq/close[@xmlns='" + kIbbNamespace + "']";
  return filter;
}

gloox::StanzaExtension* IbbElement::newInstance(const gloox::Tag* tag) const {
  // gloox takes ownership of the new object.
  return new IbbElement(tag);
}

gloox::Tag* IbbElement::tag() const {
  // Indexed by Kind, so the order must follow the enum.
  static const char* const kNames[] = {"", "open", "data", "close"};
  if (kind_ == Kind::kInvalid) return nullptr;
  gloox::Tag* t = new gloox::Tag(kNames[static_cast<int>(kind_)]);
  t->setXmlns(kIbbNamespace);
  if (kind_ == Kind::kOpen) {
    t->addAttribute("block-size", blockSize_);
    t->addAttribute("sid", sid_);
    t->addAttribute("stanza", stanza_);
    // Built with t as its parent, so it is freed along with t, which belongs to the caller.
    gloox::Tag* app = new gloox::Tag(t, "application");
    app->setXmlns(kAppNamespace);
    app->addAttribute("name", application_);
  } else if (kind_ == Kind::kData) {
    t->addAttribute("seq", seq_);
    t->addAttribute("sid", sid_);
    t->setCData(payload_);
  } else {
    t->addAttribute("sid", sid_);
  }
  return t;
}

gloox::StanzaExtension* IbbElement::clone() const {
  // The copy keeps the valid flag along with the fields.
  return new IbbElement(*this);
}

}  // namespace xmpp
