#pragma once
// The <open/>, <data/> and <close/> elements of In-Band Bytestreams as a gloox stanza
// extension. An <open/> of ours names the application in a child of our own namespace.

#include <gloox/stanzaextension.h>
#include <gloox/tag.h>

#include <cstdint>
#include <string>

namespace xmpp {

extern const std::string kIbbNamespace;
extern const std::string kAppNamespace;
constexpr int kExtIbb = gloox::ExtUser + 47;

class IbbElement : public gloox::StanzaExtension {
 public:
  enum class Kind { kInvalid, kOpen, kData, kClose };

  explicit IbbElement(const gloox::Tag* tag = nullptr);
  static IbbElement open(const std::string& sid, int blockSize, const std::string& application);
  static IbbElement data(const std::string& sid, std::uint16_t seq, std::string base64);
  static IbbElement close(const std::string& sid);

  Kind kind() const { return kind_; }
  const std::string& sid() const { return sid_; }
  int blockSize() const { return blockSize_; }  // -1 when missing or not a number
  const std::string& stanza() const { return stanza_; }
  const std::string& application() const { return application_; }
  int seq() const { return seq_; }  // -1 when missing or out of range
  const std::string& payload() const { return payload_; }

  const std::string& filterString() const override;
  gloox::StanzaExtension* newInstance(const gloox::Tag* tag) const override;
  gloox::Tag* tag() const override;
  gloox::StanzaExtension* clone() const override;

 private:
  Kind kind_ = Kind::kInvalid;
  std::string sid_;
  int blockSize_ = -1;
  std::string stanza_;
  std::string application_;
  int seq_ = -1;
  std::string payload_;
};

}  // namespace xmpp
