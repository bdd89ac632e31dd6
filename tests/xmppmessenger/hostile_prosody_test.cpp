// xmppmessenger against parties who speak raw XMPP at it (the slixmpp peer of the end-to-end
// tests): a stranger who forges roster pushes or asks what bob runs, a contact whose SOCKS5
// offers name addresses of its choosing, the user's own second client removing the contact,
// a sender whose address is no JID, a flood of the direct streamhost. Each writes its rows for
// docs/robustness.md.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xmpp_test_base.h"

namespace xmpptest {
namespace {

using messenger_test::BusClient;

// The rows of one hostile test for the robustness table, written when it ends.
class Rows {
 public:
  explicit Rows(std::string test) : test_(std::move(test)) {}
  ~Rows() {
    std::string folder = XMPP_ROBUSTNESS_RESULTS;
    shell("mkdir -p '" + folder + "'");
    std::ofstream out(folder + "/xmpp-" + test_ + ".tsv");
    out << text_;
  }
  // Returns pass, so that a check can be written as EXPECT_TRUE(rows.add(...)).
  bool add(bool pass, const std::string& check, const std::string& detail) {
    std::string d = detail;
    for (char& c : d)
      if (c == '\t' || c == '\n') c = ' ';
    text_ +=
        "hostile\txmpp-" + test_ + "\t" + (pass ? "PASS" : "FAIL") + "\t" + check + "\t" + d + "\n";
    return pass;
  }

 private:
  std::string test_;
  std::string text_;
};

// A TCP service on 127.0.0.1 that counts who connects; silent: it accepts and never speaks
// (as a service that waits for its client to begin).
class Recorder {
 public:
  Recorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<int> held;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        held.push_back(c);
      }
      for (int c : held) ::close(c);
    });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The wall-clock time of the first log line holding text, in seconds; 0 when none does.
double logTime(const std::string& log, const std::string& text) {
  std::size_t at = log.find(text);
  if (at == std::string::npos) return 0;
  std::size_t begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::tm tm{};
  const char* rest = ::strptime(log.c_str() + begin, "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest || *rest != '.') return 0;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + std::atoi(rest + 1) / 1000.0;
}

class HostileTest : public XmppTest {
 protected:
  void SetUp() override {
    XmppTest::SetUp();
    if (IsSkipped()) return;
    if (!haveSlixmpp()) GTEST_SKIP() << "python3-slixmpp is not installed";
  }
  Prosody::Options options() override {
    Prosody::Options o = XmppTest::options();
    o.accounts.push_back({"carol", "a.example", "carol-pw"});
    // What Prosody takes from another server by default: a stranger here sends what a stranger
    // anywhere can.
    o.extraConfig = "c2s_stanza_size_limit = 512*1024\n";
    return o;
  }
  // The slixmpp peer as one of the accounts; its output.
  std::string peer(const std::string& user, const std::string& resource,
                   const std::vector<std::string>& command, int* code = nullptr) {
    static const std::map<std::string, std::string> kPasswords = {{"alice@a.example", "alice-pw"},
                                                                  {"bob@b.example", "bob-pw"},
                                                                  {"carol@a.example", "carol-pw"}};
    std::string out;
    int rc = runSlixmpp(dir("peers"), user, kPasswords.at(user), resource, server_.port(),
                        server_.caFile(), command, &out);
    if (code) *code = rc;
    return out;
  }
  // Bob's messenger with the application created by a bare gateway on his desktop.
  std::unique_ptr<BusClient> bobWithApplication(const std::string& extra = "") {
    EXPECT_TRUE(bob_.start(dir("bob"), "bob@b.example", "bob-pw", server_.port(), server_.caFile(),
                           "SUBSCRIBE = alice@a.example\n" + extra));
    EXPECT_TRUE(bob_.waitLog("signed in as bob@b.example/pontra")) << bob_.log();
    auto b = std::make_unique<BusClient>(bob_.desktop(), scope_.loop);
    EXPECT_TRUE(b->attach());
    EXPECT_EQ(1, b->send(std::string("CREATE APPLICATION ") + kApp));
    EXPECT_TRUE(b->waitText(std::string("CREATE APPLICATION ") + kApp));
    return b;
  }
  // alice on slixmpp becomes bob's contact with subscription both.
  void aliceBefriendsBob() {
    int code = -1;
    std::string out =
        peer("alice@a.example", "befriend", {"befriend", "--peer", "bob@b.example"}, &code);
    ASSERT_EQ(0, code) << out;
    ASSERT_TRUE(waitUntil([&] {
      return bob_.ctl("contacts").find("alice@a.example both") != std::string::npos;
    })) << bob_.ctl("contacts");
  }
};

// A stranger sends bob's resource roster pushes: itself with subscription both, and the real
// contact removed. Neither reaches the roster, the gateway or the bytestream admission.
TEST_F(HostileTest, AStrangersForgedRosterPushesChangeNothing) {
  Rows rows("roster-forgery");
  startPair();
  BusClient b(bob_.desktop(), scope_.loop);
  ASSERT_TRUE(b.attach());
  ASSERT_EQ(1, b.send(std::string("CREATE APPLICATION ") + kApp));
  ASSERT_TRUE(b.waitText(std::string("CREATE APPLICATION ") + kApp));
  b.texts.clear();
  std::string out = peer("carol@a.example", "forger",
                         {"--timeout", "1.5", "forge-roster", "--to", "bob@b.example/pontra",
                          "--item", "carol@a.example=both", "--item", "alice@a.example=remove"});
  ASSERT_NE(std::string::npos, out.find("\"role\": \"forge-roster\"")) << out;
  std::string contacts = bob_.ctl("contacts");
  EXPECT_TRUE(rows.add(contacts.find("carol") == std::string::npos &&
                           contacts.find("alice@a.example both") != std::string::npos,
                       "the roster keeps the contact and never lists the stranger", contacts))
      << contacts;
  EXPECT_TRUE(rows.add(bob_.waitLog("dropped a roster push from carol@a.example/forger: only the "
                                    "account's own server may change the roster"),
                       "the push is dropped with a log line", ""))
      << bob_.log();
  out = peer("carol@a.example", "forger",
             {"--timeout", "5", "stranger", "--to", "bob@b.example/pontra", "--application", kApp,
              "--app-ns", "urn:x-pontra:ap2ap:0", "--block-size", "65535", "--tries", "1",
              "--no-subscribe"});
  EXPECT_TRUE(rows.add(jsonField(out, "open_0").rfind("error", 0) == 0,
                       "the stranger's bytestream after the pushes is refused",
                       jsonField(out, "open_0")))
      << out;
  b.texts.clear();
  ASSERT_EQ(1, b.send("SEARCH FRIENDS"));
  EXPECT_TRUE(b.waitText("USERS alice@a.example"));
  bool heard = false;
  for (const std::string& t : b.texts) heard = heard || t.find("carol") != std::string::npos;
  EXPECT_TRUE(rows.add(!heard, "the gateway hears nothing of the stranger",
                       std::to_string(b.texts.size()) + " notifications"));
}

// A contact offers bob SOCKS5 streamhosts pointing at a service on bob's own machine, as its
// own streamhost and as proxies that are none. Nothing connects to the service.
TEST_F(HostileTest, AContactsOfferNeverMakesBobDialWhereItPoints) {
  Rows rows("streamhost-dialling");
  Recorder service;
  auto b = bobWithApplication("LOCALSTREAMHOSTS = 0\n");
  aliceBefriendsBob();
  std::string port = std::to_string(service.port());
  std::vector<std::string> offers = {
      "self,127.0.0.1," + port,               // its own streamhost on bob's loopback
      "self,localhost," + port,               // a name for it
      "self,::ffff:127.0.0.1," + port,        // the same in IPv6 dress
      "proxy.a.example,127.0.0.1," + port,    // a proxy nobody runs
      "a.example,127.0.0.1," + port,          // a server that is no proxy
      "carol@a.example/p,127.0.0.1," + port,  // somebody's account as a proxy
  };
  std::vector<std::string> command = {
      "--timeout", "15", "offer", "--to", "bob@b.example/pontra", "--application", kApp};
  for (const std::string& o : offers) {
    command.push_back("--streamhost");
    command.push_back(o);
  }
  std::string out = peer("alice@a.example", "mallory", command);
  int refused = 0;
  for (const std::string& o : offers) {
    std::size_t at = out.find("\"" + o + "\"");
    bool error = at != std::string::npos &&
                 out.find("\"answer\": \"error", at) == out.find("\"answer\"", at);
    refused += error ? 1 : 0;
    EXPECT_TRUE(error) << o << ": " << out;
  }
  rows.add(refused == static_cast<int>(offers.size()), "every offer is refused",
           std::to_string(refused) + " of " + std::to_string(offers.size()) +
               " (own streamhost on 127.0.0.1, localhost, ::ffff:127.0.0.1; proxies that are "
               "none, a server, an account)");
  waitUntil([] { return false; }, 300);
  EXPECT_TRUE(rows.add(service.accepted() == 0, "the service on bob's loopback sees nothing",
                       std::to_string(service.accepted()) + " connections"));
  std::string log = bob_.log();
  EXPECT_NE(std::string::npos, log.find("not dialled: 127.0.0.1 is a loopback address")) << log;
  EXPECT_NE(std::string::npos, log.find("a.example is no SOCKS5 proxy")) << log;
}

// With local streamhosts allowed, bob does dial: a closed port and a port that accepts and
// stays silent are refused after the same time, so the answer tells nothing of either.
TEST_F(HostileTest, TheTimeToRefuseTellsNothingOfWhatIsThere) {
  Rows rows("streamhost-refusal-time");
  Recorder silent;
  int closed = freePort();
  auto b = bobWithApplication("LOCALSTREAMHOSTS = 1\n");
  aliceBefriendsBob();
  std::string silentHost = "self,127.0.0.1," + std::to_string(silent.port());
  std::string closedHost = "self,127.0.0.1," + std::to_string(closed);
  std::string out =
      peer("alice@a.example", "mallory",
           {"--timeout", "15", "offer", "--to", "bob@b.example/pontra", "--application", kApp,
            "--streamhost", silentHost, "--streamhost", closedHost});
  auto seconds = [&](const std::string& host) {
    std::size_t at = out.find("\"" + host + "\"");
    return at == std::string::npos ? -1.0 : std::atof(jsonField(out.substr(at), "seconds").c_str());
  };
  double s = seconds(silentHost), c = seconds(closedHost);
  std::string detail = "closed port " + std::to_string(c).substr(0, 5) + " s, silent port " +
                       std::to_string(s).substr(0, 5) + " s";
  EXPECT_TRUE(rows.add(c > 2.5 && s > 2.5 && std::abs(s - c) < 0.5,
                       "a closed and a silent port are refused after the same time", detail))
      << out;
  EXPECT_EQ(1, silent.accepted()) << "dialled once, as allowed here";
}

// bob's own second client removes alice from the roster while a stream of hers is open: bob's
// messenger ends it at once and refuses her next one.
TEST_F(HostileTest, RemovingTheContactFromAnotherClientRevokesAtOnce) {
  Rows rows("revocation");
  startPair("BYTESTREAMS = ibb\n", "BYTESTREAMS = ibb\n");
  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  for (BusClient* c : {&a, &b}) {
    ASSERT_TRUE(c->attach());
    ASSERT_EQ(1, c->send(std::string("CREATE APPLICATION ") + kApp));
    ASSERT_TRUE(c->waitText(std::string("CREATE APPLICATION ") + kApp));
  }
  ASSERT_TRUE(a.waitFor([&] {
    a.texts.clear();
    a.send(std::string("GET APPLICATION ") + kApp + " CONNECTABLE");
    return a.waitText(app(" CONNECTABLE bob@b.example"), 300);
  }));
  ASSERT_EQ(1, a.send(alter(" CONNECT bob@b.example")));
  ASSERT_TRUE(b.waitText(app(" STREAMS alice@a.example:1")));
  b.texts.clear();
  int code = -1;
  std::string out =
      peer("bob@b.example", "phone", {"remove-item", "--item", "alice@a.example"}, &code);
  ASSERT_EQ(0, code) << out;
  double sentAt = std::atof(jsonField(out, "sent_at").c_str());
  bool ended = b.waitText(app(" STREAMS"), 5000);
  bool revoked = bob_.waitLog("contact revoked: alice@a.example", 5000);
  double loggedAt = logTime(bob_.log(), "contact revoked: alice@a.example");
  int ms = static_cast<int>((loggedAt - sentAt) * 1000);
  EXPECT_TRUE(rows.add(
      ended && revoked && ms < 1000,
      "the removal ends the contact's stream at once, with a log line",
      revoked ? "logged " + std::to_string(ms) + " ms after the other client sent the removal"
              : std::string("no log line, the stream ") + (ended ? "ended" : "still open")))
      << bob_.log();
  EXPECT_NE(std::string::npos,
            bob_.log().find("streams ended: alice@a.example is no longer a contact (1 stream)"))
      << bob_.log();
  out = peer("alice@a.example", "mallory",
             {"--timeout", "5", "stranger", "--to", "bob@b.example/pontra", "--application", kApp,
              "--app-ns", "urn:x-pontra:ap2ap:0", "--block-size", "65535", "--tries", "1",
              "--no-subscribe"});
  EXPECT_TRUE(rows.add(jsonField(out, "open_0").rfind("error", 0) == 0,
                       "her next bytestream is refused", jsonField(out, "open_0")))
      << out;
  EXPECT_EQ(std::string::npos, bob_.ctl("contacts").find("alice@a.example both"));
}

// What bob tells of himself: a stranger sees a plain client; a contact sees the application
// and the bytestream features, and the capabilities in bob's presence are the hash of that.
TEST_F(HostileTest, StrangersSeeAPlainClientAndContactsWhatBobRuns) {
  auto b = bobWithApplication();
  aliceBefriendsBob();
  std::string stranger =
      peer("carol@a.example", "asker", {"disco", "--to", "bob@b.example/pontra"});
  EXPECT_NE(std::string::npos, stranger.find("\"identities\": [\"client/pc/\"]")) << stranger;
  EXPECT_NE(std::string::npos,
            stranger.find("\"features\": [\"http://jabber.org/protocol/disco#info\", "
                          "\"urn:xmpp:ping\"]"))
      << stranger;
  EXPECT_EQ("service-unavailable", jsonField(stranger, "version_error")) << stranger;
  EXPECT_EQ(std::string::npos, stranger.find("pontra")) << stranger;
  EXPECT_EQ(std::string::npos, stranger.find("xmppmessenger")) << stranger;

  std::string contact =
      peer("alice@a.example", "asker", {"disco", "--caps", "--to", "bob@b.example/pontra"});
  for (const char* feature :
       {"http://jabber.org/protocol/ibb", "http://jabber.org/protocol/bytestreams",
        "urn:x-pontra:ap2ap:0#PontraForZev2000", "jabber:iq:version"})
    EXPECT_NE(std::string::npos, contact.find(std::string("\"") + feature + "\"")) << contact;
  EXPECT_EQ("xmppmessenger 1", jsonField(contact, "version")) << contact;
  EXPECT_FALSE(jsonField(contact, "caps").empty()) << contact;
  EXPECT_EQ(jsonField(contact, "verstring"), jsonField(contact, "caps")) << contact;
}

// A sender whose resource gloox cannot take (1023 bytes): dropped at the gate with a line; no
// empty handle reaches the log's refusals or the gateway.
TEST_F(HostileTest, ASenderThatIsNoValidJidIsDroppedWithALine) {
  auto b = bobWithApplication();
  b->texts.clear();
  std::string out = peer("carol@a.example", std::string(1023, 'r'),
                         {"--timeout", "1", "stranger", "--to", "bob@b.example/pontra",
                          "--application", kApp, "--app-ns", "urn:x-pontra:ap2ap:0", "--block-size",
                          "65535", "--tries", "1", "--no-subscribe"});
  ASSERT_NE(std::string::npos, out.find("open_0")) << out;
  EXPECT_TRUE(
      bob_.waitLog("dropped a stanza from an address that is not a valid JID: "
                   "carol@a.example/rrrr"))
      << bob_.log();
  EXPECT_EQ(std::string::npos, bob_.log().find("bytestream from :")) << bob_.log();
  b->waitText("(settle)", 300);
  for (const std::string& t : b->texts) {
    EXPECT_EQ(std::string::npos, t.find("USER  ")) << t;
    EXPECT_EQ(std::string::npos, t.find("carol")) << t;
  }
}

// bob asks a JID on a domain his server cannot reach for a subscription: the error comes back
// and the log says so with its condition.
TEST_F(HostileTest, AFederationFailureIsLoggedWithItsCondition) {
  ASSERT_TRUE(bob_.start(dir("bob"), "bob@b.example", "bob-pw", server_.port(), server_.caFile(),
                         "SUBSCRIBE = dave@c.example\n"));
  ASSERT_TRUE(bob_.waitLog("signed in as bob@b.example/pontra")) << bob_.log();
  EXPECT_TRUE(bob_.waitLog("presence error from dave@c.example: ", 10000)) << bob_.log();
  std::string log = bob_.log();
  std::size_t at = log.find("presence error from dave@c.example: ");
  std::string line = log.substr(at, log.find('\n', at) - at);
  // This server has no federation at all (not-allowed); others say remote-server-not-found.
  EXPECT_TRUE(line.find(": not-allowed (Communication with remote domains is not enabled)") !=
              std::string::npos)
      << line;
  EXPECT_EQ(1, bob_.countLog("presence error from dave@c.example")) << "told once";
}

// Connections to alice's direct streamhost from another address: idle ones that hold their
// slots and a stream of short ones. Few log lines, and the contact's direct stream opens.
TEST_F(HostileTest, AFloodOfTheDirectStreamhostNeitherFillsTheLogNorShutsTheContactOut) {
  Rows rows("streamhost-flood");
  startPair();
  ASSERT_TRUE(alice_.waitLog("direct streamhost on 127.0.0.1:")) << alice_.log();
  std::string log = alice_.log();
  std::size_t at = log.find("direct streamhost on 127.0.0.1:") + 31;
  int port = std::atoi(log.c_str() + at);
  ASSERT_GT(port, 0);
  sockaddr_in target{}, source{};
  target.sin_family = source.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
  auto connectFrom = [&](bool block) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (block ? 0 : SOCK_NONBLOCK), 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connectFrom(true));
  constexpr int kShort = 3000;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kShort; ++i) ::close(connectFrom(false));
  double floodSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  waitUntil([] { return false; }, 500);

  BusClient a(alice_.desktop(), scope_.loop), b(bob_.desktop(), scope_.loop);
  for (BusClient* c : {&a, &b}) {
    ASSERT_TRUE(c->attach());
    ASSERT_EQ(1, c->send(std::string("CREATE APPLICATION ") + kApp));
    ASSERT_TRUE(c->waitText(std::string("CREATE APPLICATION ") + kApp));
  }
  ASSERT_TRUE(a.waitFor([&] {
    a.texts.clear();
    a.send(std::string("GET APPLICATION ") + kApp + " CONNECTABLE");
    return a.waitText(app(" CONNECTABLE bob@b.example"), 300);
  }));
  ASSERT_EQ(1, a.send(alter(" CONNECT bob@b.example")));
  bool opened = a.waitText(app(" STREAMS bob@b.example:1"));
  bool direct = alice_.waitLog("over socks5 direct 127.0.0.1:" + std::to_string(port), 5000);
  EXPECT_TRUE(rows.add(opened && direct,
                       "during the flood the contact's stream opens over the direct way",
                       direct ? "socks5 direct" : "not direct"))
      << alice_.log();
  for (int fd : idle) ::close(fd);
  log = alice_.log();
  int lines = 0;
  std::size_t bytes = 0;
  for (std::size_t p = log.find("dropped a connection to the direct streamhost");
       p != std::string::npos;
       p = log.find("dropped a connection to the direct streamhost", p + 1)) {
    ++lines;
    bytes += log.find('\n', p) - log.rfind('\n', p);
  }
  EXPECT_TRUE(rows.add(lines >= 1 && lines <= 3, "the drops fold into a few log lines",
                       std::to_string(64 + kShort) + " connections from 127.0.0.2 in " +
                           std::to_string(floodSeconds).substr(0, 4) +
                           " s: " + std::to_string(lines) + " log lines, " + std::to_string(bytes) +
                           " bytes; whole log " + std::to_string(log.size()) + " bytes"))
      << log.substr(0, 3000);
}

// One stanza of a stranger whose elements nest about as deep as Prosody still relays (70000
// levels, 490 KB): dropped with a line; bob stays up and answers the stranger's next ping.
TEST_F(HostileTest, AStrangersDeeplyNestedStanzaIsDroppedAndBobGoesOn) {
  auto b = bobWithApplication();
  std::string out = peer("carol@a.example", "nester",
                         {"--timeout", "10", "raw", "--to", "bob@b.example/pontra", "--stanza",
                          "<message to='{to}' type='chat'>{deep}</message>", "--nest", "70000"});
  EXPECT_EQ("result", jsonField(out, "ping")) << out;
  EXPECT_TRUE(bob_.running()) << bob_.log();
  EXPECT_TRUE(
      bob_.waitLog("dropped a stanza from carol@a.example/nester: its elements nest 70002 "
                   "deep (no more than 64 are taken)"))
      << bob_.log();
}

// A stranger asks bob 5000 questions at once (each answer would wait for the server's
// acknowledgement in gloox's queue: 100000 of them took 250 MB): a few hundred are answered,
// the log has a line or two, and a contact asking next gets the whole answer.
TEST_F(HostileTest, AStrangersFloodOfQuestionsIsAnsweredOnlyInPart) {
  auto b = bobWithApplication();
  aliceBefriendsBob();
  std::string out = peer(
      "carol@a.example", "asker",
      {"--timeout", "5", "raw", "--to", "bob@b.example/pontra", "--stanza",
       "<iq type='get' to='{to}' id='q{i}'><query xmlns='http://jabber.org/protocol/disco#info'/>"
       "</iq>",
       "--repeat", "5000"});
  int answers = std::atoi(jsonField(out, "answers").c_str());
  EXPECT_GE(answers, 200) << out;
  EXPECT_LT(answers, 2000) << out;
  EXPECT_TRUE(bob_.waitLog("strangers get at most 100 answers a second")) << bob_.log();
  EXPECT_LE(bob_.countLog("strangers get at most 100 answers a second"), 2) << bob_.log();
  std::string contact = peer("alice@a.example", "asker", {"disco", "--to", "bob@b.example/pontra"});
  EXPECT_NE(std::string::npos, contact.find("urn:x-pontra:ap2ap:0#PontraForZev2000")) << contact;
}

// A stranger asks for bob's subscription again and again; the server passes each request on
// once bob's refusal of the one before is through. One line in bob's log, not one each.
TEST_F(HostileTest, AStrangersRepeatedSubscriptionRequestsFoldIntoOneLine) {
  auto b = bobWithApplication();
  std::string out = peer(
      "carol@a.example", "asker",
      {"--timeout", "5", "raw", "--to", "bob@b.example/pontra", "--stanza",
       "<presence to='bob@b.example' type='subscribe'/>", "--repeat", "60", "--pause", "0.015"});
  EXPECT_EQ("result", jsonField(out, "ping")) << out;
  EXPECT_TRUE(bob_.waitLog("refused subscription from carol@a.example")) << bob_.log();
  EXPECT_EQ(1, bob_.countLog("refused subscription from carol@a.example")) << bob_.log();
  EXPECT_EQ(std::string::npos, bob_.ctl("contacts").find("carol")) << bob_.ctl("contacts");
}

// A contact that answers no service discovery changes its capabilities, or goes and comes
// again, 3000 times: bob asks it once or twice in all. (He asked each time, and every question
// waited for its answer in gloox and in the gate, whose oldest, other contacts' unanswered
// stream chunks among them, were forgotten past 4096, their answers then dropped.)
TEST_F(HostileTest, AContactsFloodOfPresenceGetsOneQuestionAtATime) {
  struct Case {
    const char* name;
    const char* resource;
    const char* stanza;
  } cases[] = {
      {"new capabilities each time", "caps",
       "<presence to='{to}'><c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
       "node='urn:x-test' ver='v{i}'/></presence>"},
      {"gone and back each time", "back",
       "<presence to='{to}' type='unavailable'/><presence to='{to}'/>"},
  };
  auto b = bobWithApplication();
  aliceBefriendsBob();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = peer("alice@a.example", c.resource,
                           {"--timeout", "5", "raw", "--silent", "--to", "bob@b.example/pontra",
                            "--stanza", c.stanza, "--repeat", "3000", "--wait", "1"});
    EXPECT_EQ("result", jsonField(out, "ping")) << out;
    int questions = std::atoi(jsonField(out, "disco_questions").c_str());
    EXPECT_GE(questions, 1) << out;
    EXPECT_LE(questions, 2) << out;
  }
}

}  // namespace
}  // namespace xmpptest
