// Where the server is: the DNS answers parsed, the records put in the order RFC 2782 asks
// for, and the places a configuration tries from the two kinds of records.

#include "srvlookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xmpp {
namespace {

using Bytes = std::vector<unsigned char>;

// High byte first, as DNS wants it: 5222 becomes 0x14 0x66.
void put16(Bytes* b, unsigned v) {
  b->push_back(static_cast<unsigned char>(v >> 8));
  b->push_back(static_cast<unsigned char>(v & 255));
}
// Writes each label behind its length and closes with a zero byte: "a.bc" becomes 1 a 2 b c 0. An
// empty name gives the zero byte alone, which is the root.
void putName(Bytes* b, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b->push_back(static_cast<unsigned char>(dot - start));
    b->insert(b->end(), name.begin() + static_cast<std::ptrdiff_t>(start),
              name.begin() + static_cast<std::ptrdiff_t>(dot));
    // Steps over the dot; after the last label this lands past the end of the name, which ends the
    // loop.
    start = dot + 1;
  }
  b->push_back(0);
}

// An answer to "_xmpp-client._tcp.example.org SRV" with these records (the question's name
// compressed in each), and an A record in between that is not taken.
Bytes answer(const std::vector<SrvRecord>& records) {
  Bytes b;
  // Six 16-bit fields make a 12-byte header, so the question's name starts at offset 12. The
  // pointers 0xc0 0x0c below rely on that, and a change of the header's size would break them.
  put16(&b, 0x1234);
  put16(&b, 0x8180);
  put16(&b, 1);
  // n service records with an A record between each two make 2n - 1 answers, for example 3 for two
  // records. Zero is handled apart because the unsigned subtraction would wrap.
  put16(&b, static_cast<unsigned>(records.empty() ? 0 : 2 * records.size() - 1));
  put16(&b, 0);
  put16(&b, 0);
  putName(&b, "_xmpp-client._tcp.example.org");
  put16(&b, 33);
  put16(&b, 1);
  bool first = true;
  for (const SrvRecord& r : records) {
    if (!first) {
      b.insert(b.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
    }
    first = false;
    b.insert(b.end(), {0xc0, 0x0c});
    put16(&b, 33);
    put16(&b, 1);
    b.insert(b.end(), {0, 0, 1, 0});
    // Collected separately because its size goes in front of it and depends on how long the target
    // is.
    Bytes rdata;
    put16(&rdata, static_cast<unsigned>(r.priority));
    put16(&rdata, static_cast<unsigned>(r.weight));
    put16(&rdata, static_cast<unsigned>(r.port));
    // "." is the root, which on the wire is an empty name; the parser has to turn it back into
    // ".".
    putName(&rdata, r.target == "." ? "" : r.target);
    put16(&b, static_cast<unsigned>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
  }
  return b;
}

TEST(SrvAnswer, TakesTheServiceRecordsAndNothingElse) {
  Bytes b = answer({{10, 5, 5222, "xmpp1.example.org"}, {20, 0, 5269, "xmpp2.example.org"}});
  std::vector<SrvRecord> got;
  ASSERT_EQ(1, parseSrvAnswer(b.data(), static_cast<int>(b.size()), &got));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(10, got[0].priority);
  EXPECT_EQ(5, got[0].weight);
  EXPECT_EQ(5222, got[0].port);
  EXPECT_EQ("xmpp1.example.org", got[0].target);
  EXPECT_EQ("xmpp2.example.org", got[1].target);
  // "." as the target: the service is not offered.
  b = answer({{0, 0, 0, "."}});
  // got still holds the two records from before, so a size of 1 also shows that parsing replaces
  // the old content.
  ASSERT_EQ(1, parseSrvAnswer(b.data(), static_cast<int>(b.size()), &got));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(".", got[0].target);
  // Cut anywhere, the answer is refused, never read past its end.
  b = answer({{10, 5, 5222, "xmpp1.example.org"}});
  for (std::size_t cut = 1; cut < b.size(); ++cut) {
    // Each prefix is copied into a vector of its own, so a read past its end leaves the
    // allocation, where a memory checker can notice it.
    Bytes part(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(0, parseSrvAnswer(part.data(), static_cast<int>(part.size()), &got)) << cut;
  }
}

TEST(SrvOrder, LowestPriorityFirstAndWeightsPickWithinOne) {
  std::vector<SrvRecord> records = {
      {20, 0, 1, "late"}, {10, 60, 2, "heavy"}, {10, 0, 3, "zero"}, {10, 40, 4, "light"}};
  // The pick is at the lowest point each time: weight 0 first, then the first in the list.
  auto lowest = [](unsigned) { return 0u; };
  // Priority 10 goes before 20 whatever the weights. Within it a pick of 0 is already reached by
  // "zero", then by "heavy" and "light" in list order.
  std::vector<std::string> names;
  for (const SrvRecord& r : orderSrv(records, lowest)) names.push_back(r.target);
  EXPECT_EQ((std::vector<std::string>{"zero", "heavy", "light", "late"}), names);
  // At the highest point the last of the running sum is picked.
  auto highest = [](unsigned sum) { return sum; };
  names.clear();
  for (const SrvRecord& r : orderSrv(records, highest)) names.push_back(r.target);
  EXPECT_EQ((std::vector<std::string>{"light", "heavy", "zero", "late"}), names);
}

struct PlaceCase {
  const char* name;
  const char* tls;  // "" unset, "starttls", "direct"
  bool serverGiven;
  std::vector<SrvRecord> startTls, directTls;
  std::vector<std::string> places;  // "host:port:s|d"
  // True when a reason must be given. An empty list of places goes with it, so "not offered" is
  // told apart from "no records", which falls back to the domain.
  bool refused;
};

class ServerPlaces : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(ServerPlaces, FollowTheRecordsTheSettingsAllow) {
  const PlaceCase& c = GetParam();
  XmppConfig config;
  config.jid = "alice@example.org";
  config.server = c.serverGiven ? "10.0.0.9" : "example.org";
  config.serverGiven = c.serverGiven;
  // Unset and "starttls" both end up as kStartTls in the next line; only this flag separates them.
  // Unset lets the direct TLS records in too, "starttls" keeps them out.
  config.tlsGiven = c.tls[0] != '\0';
  config.tls = std::string(c.tls) == "direct" ? TlsMode::kDirect : TlsMode::kStartTls;
  // The port shows up in the result only where no record supplies one, as with 5223 in
  // NoRecordsDirectTls.
  config.port = config.tls == TlsMode::kDirect ? 5223 : 5222;
  SrvAnswer start{true, c.startTls}, direct{true, c.directTls};
  std::string why;
  std::vector<ServerEndpoint> got = serverEndpoints(
      config, start, direct, [](unsigned) { return 0u; }, &why);
  std::vector<std::string> places;
  for (const ServerEndpoint& e : got)
    places.push_back(e.host + ":" + std::to_string(e.port) + (e.directTls ? ":d" : ":s"));
  EXPECT_EQ(c.places, places);
  EXPECT_EQ(c.refused, !why.empty()) << why;
}

// Listed with the later priority first, so the expected places come out right only if the records
// are really sorted.
const std::vector<SrvRecord> kStart = {{10, 0, 5222, "b.example.org"},
                                       {5, 0, 5322, "a.example.org"}};
// Shares priority 5 with a.example.org, which sets up the tie in which the direct TLS place goes
// first.
const std::vector<SrvRecord> kDirect = {{5, 0, 5223, "tls.example.org"}};

// Each case's name becomes part of its test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Settings, ServerPlaces,
    ::testing::Values(
        PlaceCase{"NoRecordsTheDomain", "", false, {}, {}, {"example.org:5222:s"}, false},
        PlaceCase{"NoRecordsDirectTls", "direct", false, {}, {}, {"example.org:5223:d"}, false},
        PlaceCase{"StartTlsRecordsInOrder",
                  "",
                  false,
                  kStart,
                  {},
                  {"a.example.org:5322:s", "b.example.org:5222:s"},
                  false},
        PlaceCase{"BothKindsDirectFirstAtOnePriority",
                  "",
                  false,
                  kStart,
                  kDirect,
                  {"tls.example.org:5223:d", "a.example.org:5322:s", "b.example.org:5222:s"},
                  false},
        PlaceCase{"StartTlsAskedTakesOnlyItsRecords",
                  "starttls",
                  false,
                  kStart,
                  kDirect,
                  {"a.example.org:5322:s", "b.example.org:5222:s"},
                  false},
        PlaceCase{"DirectTlsAskedTakesOnlyItsRecords",
                  "direct",
                  false,
                  kStart,
                  kDirect,
                  {"tls.example.org:5223:d"},
                  false},
        PlaceCase{"ServerNamedNoLookup", "", true, kStart, kDirect, {"10.0.0.9:5222:s"}, false},
        PlaceCase{"NotOffered", "", false, {{0, 0, 0, "."}}, {}, {}, true},
        PlaceCase{"NotOfferedOneWayTheOtherWorks",
                  "",
                  false,
                  {{0, 0, 0, "."}},
                  kDirect,
                  {"tls.example.org:5223:d"},
                  false}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xmpp
