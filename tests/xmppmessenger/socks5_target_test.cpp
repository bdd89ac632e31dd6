// What a contact's SOCKS5 offer can make this side do, without a server: which addresses are
// never dialled, how a proxy the contact names is asked first, when a refusal goes out, and how
// our own streamhost holds up when anyone connects to it. The loop's clock moves only when a
// test moves it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base64.h"
#include "capture_client.h"
#include "localaddress.h"
#include "securechunks.h"
#include "socks5manager.h"
#include "xmpp_fixture.h"

namespace xmpp {
namespace {

sockaddr_storage parse(const std::string& text) {
  sockaddr_storage s{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(1, ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr)) << text;
    v6->sin6_family = AF_INET6;
  }
  return s;
}

TEST(LocalAddress, OnlyAddressesBeyondThisMachineMayBeDialledForAContact) {
  struct Case {
    const char* name;
    const char* address;
    const char* kind;
  } cases[] = {
      {"loopback", "127.0.0.1", "a loopback address"},
      {"anywhere in 127/8", "127.45.6.7", "a loopback address"},
      {"unspecified", "0.0.0.0", "an unspecified address"},
      {"link-local", "169.254.10.20", "a link-local address"},
      {"multicast", "224.0.0.251", "a multicast address"},
      {"broadcast", "255.255.255.255", "the broadcast address"},
      {"IPv6 loopback", "::1", "a loopback address"},
      {"IPv6 unspecified", "::", "an unspecified address"},
      {"IPv6 link-local", "fe80::1", "a link-local address"},
      {"IPv6 multicast", "ff02::1", "a multicast address"},
      {"loopback in IPv6 dress", "::ffff:127.0.0.1", "a loopback address"},
      {"a documentation address", "192.0.2.10", ""},
      {"a private LAN address", "10.200.3.4", ""},
      {"a global IPv6 address", "2001:db8::5", ""},
  };
  for (const Case& c : cases) {
    sockaddr_storage s = parse(c.address);
    EXPECT_EQ(c.kind, localAddressKind(reinterpret_cast<sockaddr*>(&s))) << c.name;
  }
  // Every address this machine's own interfaces have.
  ifaddrs* list = nullptr;
  ASSERT_EQ(0, ::getifaddrs(&list));
  int own = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
      continue;
    ++own;
    EXPECT_NE("", localAddressKind(i->ifa_addr)) << addressText(i->ifa_addr);
  }
  ::freeifaddrs(list);
  EXPECT_GT(own, 0);
}

// A listening socket on 127.0.0.1 that the test never accepts on: connects land in its queue.
class Listening {
 public:
  Listening() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Listening() {
    for (int fd : taken_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Connections that came since the last call (held open).
  int take() {
    int n = 0;
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n)
      taken_.push_back(fd);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

class NoStreams : public BytestreamListener {
 public:
  void bytestreamOpened(Bytestream&) override {}
  void bytestreamChanged(Bytestream&) override {}
  void bytestreamEnded(Bytestream&, const std::string&) override {}
};

// The value of attribute name in the first element of xml that has it; "" when none.
std::string attribute(const std::string& xml, const std::string& name) {
  std::size_t at = xml.find(" " + name + "='");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return xml.substr(at, xml.find('\'', at) - at);
}

class Socks5TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLoop(&loop);
    c.client.gate().setContacts([](const std::string& bare) { return bare == "alice@a.example"; });
    c.client.gate().setLog([this](const std::string& line) { lines.push_back(line); });
  }
  void TearDown() override {
    manager.reset();
    platform::setLoop(nullptr);
  }
  void make(bool localHosts, std::vector<std::string> order = {"direct", "proxy"}) {
    Socks5Manager::Options o;
    o.order = std::move(order);
    o.localHosts = localHosts;
    manager = std::make_unique<Socks5Manager>(loop, streams, o);
    manager->setAdmit([](const gloox::JID&, const std::string&, std::string*) { return ""; });
    manager->setLog([this](const std::string& line) { lines.push_back(line); });
    manager->attach(&c.client);
  }
  // alice offers one streamhost.
  void offer(const std::string& jid, int port, const std::string& host = "127.0.0.1") {
    c.feed(
        "<iq type='set' id='offer1' from='alice@a.example/pontra'>"
        "<query xmlns='http://jabber.org/protocol/bytestreams' sid='sid1' mode='tcp'>"
        "<streamhost jid='" +
        jid + "' host='" + host + "' port='" + std::to_string(port) +
        "'/><stream xmlns='urn:x-pontra:s5b:0' application='app' key='" +
        encodeBase64(newStreamKey()) + "'/></query></iq>");
    loop.settle(30);
  }
  bool logged(const std::string& part) const {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  FakeClockLoop loop;
  CaptureClient c{"bob@b.example/pontra"};
  NoStreams streams;
  std::unique_ptr<Socks5Manager> manager;
  std::vector<std::string> lines;
};

// The contact names a "proxy" at the address of a service here: bob asks that JID what it is
// and where it listens, and dials only what it answers, itself.
TEST_F(Socks5TargetTest, AProxyTheContactNamesIsAskedForItsOwnAddress) {
  struct Case {
    const char* name;
    bool isProxy;             // its service discovery shows a bytestreams proxy
    const char* announcedAs;  // the streamhost JID in its answer
    bool localHosts;
    bool dialsAnnounced;
  } cases[] = {
      {"a real proxy", true, "proxy.evil.example", true, true},
      {"no proxy by its service discovery", false, "proxy.evil.example", true, false},
      {"a streamhost of somebody else", true, "other.example", true, false},
      {"a proxy that gives this machine", true, "proxy.evil.example", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(k.localHosts);
    Listening offered, announced;
    c.takeSent();
    offer("proxy.evil.example", offered.port());
    std::string asked = c.takeSent();
    ASSERT_NE(std::string::npos, asked.find("to='proxy.evil.example'")) << asked;
    ASSERT_NE(std::string::npos, asked.find("disco#info")) << asked;
    std::string id = attribute(asked, "id");
    // A forged answer from the contact itself counts for nothing.
    c.feed("<iq type='result' id='" + id +
           "' from='alice@a.example/pontra'><query "
           "xmlns='http://jabber.org/protocol/disco#info'><identity category='proxy' "
           "type='bytestreams'/></query></iq>");
    EXPECT_EQ("", c.takeSent());
    c.feed("<iq type='result' id='" + id +
           "' from='proxy.evil.example'><query "
           "xmlns='http://jabber.org/protocol/disco#info'><identity category='" +
           (k.isProxy ? "proxy" : "component") + "' type='bytestreams'/></query></iq>");
    std::string query = c.takeSent();
    if (k.isProxy) {
      ASSERT_NE(std::string::npos, query.find("http://jabber.org/protocol/bytestreams")) << query;
      c.feed("<iq type='result' id='" + attribute(query, "id") +
             "' from='proxy.evil.example'><query "
             "xmlns='http://jabber.org/protocol/bytestreams'><streamhost jid='" +
             k.announcedAs + "' host='127.0.0.1' port='" + std::to_string(announced.port()) +
             "'/></query></iq>");
    }
    loop.settle(50);
    EXPECT_EQ(0, offered.take()) << "the offered address is never dialled";
    EXPECT_EQ(k.dialsAnnounced ? 1 : 0, announced.take());
    manager.reset();
  }
}

// The refusal of an offer goes out when the offer's time is over: a closed port (refused at
// once) and a silent one (no answer) look the same from the far side.
TEST_F(Socks5TargetTest, ARefusalGoesOutAtTheSameTimeWhateverTheAddressDid) {
  struct Case {
    const char* name;
    bool listening;
  } cases[] = {{"a closed port", false}, {"a port that never answers", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(true);
    Listening silent;
    int port = k.listening ? silent.port() : xmpptest::freePort();
    c.takeSent();
    offer("alice@a.example/pontra", port);
    loop.settle(50);
    loop.advance(2950);
    EXPECT_EQ("", c.takeSent()) << "nothing before the offer's time is over";
    loop.advance(100);
    std::string answer = c.takeSent();
    EXPECT_NE(std::string::npos, answer.find("id='offer1'")) << answer;
    EXPECT_NE(std::string::npos, answer.find("item-not-found")) << answer;
    manager.reset();
  }
}

TEST_F(Socks5TargetTest, TheContactsOwnStreamhostIsNeverThisMachine) {
  make(false);
  Listening local;
  offer("alice@a.example/pontra", local.port(), "localhost");
  loop.advance(3100);
  EXPECT_EQ(0, local.take());
  EXPECT_NE(std::string::npos, c.takeSent().find("item-not-found"));
  EXPECT_TRUE(logged("not dialled: 127.0.0.1 is a loopback address")) << lines.back();
}

// Anyone who finds our streamhost's port may connect: a few may wait for their greeting, fewer
// from one address, none for longer than 5 s, and the drops fold into one line per 10 s.
TEST_F(Socks5TargetTest, OurOwnStreamhostLetsFewWaitAndNoneForLong) {
  make(false, {"direct"});
  manager->setOnline(true, "127.0.0.1");
  int port = manager->directPort();
  ASSERT_GT(port, 0);
  auto connectFrom = [&](const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in s{}, t{};
    s.sin_family = t.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &s.sin_addr);
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s));
    ::connect(fd, reinterpret_cast<sockaddr*>(&t), sizeof t);
    return fd;
  };
  auto closedByThem = [](int fd) {
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
  };
  std::vector<int> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(connectFrom("127.0.0.2"));
  int contact = connectFrom("127.0.0.1");
  loop.settle(100);
  int open = 0;
  for (int fd : flood) open += closedByThem(fd) ? 0 : 1;
  EXPECT_EQ(4, open) << "four from one address wait";
  EXPECT_FALSE(closedByThem(contact)) << "the contact's place is kept";
  std::size_t after = lines.size();
  EXPECT_TRUE(
      logged("dropped a connection to the direct streamhost from 127.0.0.2: too many of "
             "its connections wait for their greeting"));
  loop.advance(4900);
  EXPECT_FALSE(closedByThem(contact));
  loop.advance(200);
  loop.settle(20);
  EXPECT_TRUE(closedByThem(contact)) << "no greeting in 5 s";
  for (int fd : flood) EXPECT_TRUE(closedByThem(fd));
  EXPECT_EQ(after, lines.size()) << "the drops within 10 s are counted, not written";
  loop.advance(5000);
  manager->tick(loop.clockMs());
  ASSERT_EQ(after + 1, lines.size());
  EXPECT_NE(std::string::npos, lines.back().find("more like it in the last 10 s)")) << lines.back();
  for (int fd : flood) ::close(fd);
  ::close(contact);
}

}  // namespace
}  // namespace xmpp
