// The SOCKS5 bytestream without a server: sealed chunks on a real socket pair, the checks of
// a request, and our own streamhost's greeting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "frame.h"
#include "platform/loop.h"
#include "s5bquery.h"
#include "securechunks.h"
#include "socks5link.h"
#include "socks5manager.h"
#include "socks5stream.h"
#include "xmpploop.h"

namespace xmpp {
namespace {

// Keeps each delivered message and each end reason in order, so a test can compare whole lists and
// also notice a message too many or a second end.
class Listener : public BytestreamListener {
 public:
  void bytestreamOpened(Bytestream&) override {}
  // Empties the queue on each call, so one notification that stands for several chunks still
  // records them all, and the stream never fills up on the receiving side.
  void bytestreamChanged(Bytestream& s) override {
    while (s.peekReceived()) got.push_back(s.takeReceived());
  }
  void bytestreamEnded(Bytestream&, const std::string& why) override { ended.push_back(why); }
  std::vector<std::string> got;
  std::vector<std::string> ended;
};

class Socks5StreamTest : public ::testing::Test {
 protected:
  // Both ends are non-blocking: a test reads until nothing is left without hanging, and everything
  // runs on the one thread that turns the loop.
  void SetUp() override {
    platform::setLoop(&loop);
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
  }
  void TearDown() override {
    if (fds[1] >= 0) ::close(fds[1]);
    platform::setLoop(nullptr);
  }
  // The target's stream on fds[0]; the test plays the initiator on fds[1].
  std::unique_ptr<Socks5Stream> target() {
    // The false says this stream is not the initiator, so it waits for the other side's header and
    // seals with the target's direction of the key.
    auto s = std::make_unique<Socks5Stream>(loop, listener, fds[0], "alice@a.example/r", "app",
                                            false, key, 4, "socks5 test");
    EXPECT_EQ(1, s->start());
    return s;
  }
  // Expects the socket to take everything in a single write, which holds for the small inputs used
  // here; a short write fails the test instead of leaving half a chunk behind.
  void write(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fds[1], bytes.data(), bytes.size()));
  }
  // Turns the loop first, because the stream only writes while it runs, then reads until the
  // socket is empty or closed. Bytes the stream writes later are left for the next call.
  std::string readAll(int ms) {
    loop.runFor(ms);
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

  XmppLoop loop;
  Listener listener;
  // The stream under test gets fds[0] and the test keeps fds[1]; -1 marks an end that is not open,
  // which TearDown checks before closing.
  int fds[2] = {-1, -1};
  // Made once per fixture object, so cases that call SetUp again within one test go on with the
  // same key.
  std::string key = newStreamKey();
};

TEST_F(Socks5StreamTest, TheTargetSpeaksOnlyAfterTheInitiatorsHeaderAndBothWaysCarry) {
  auto s = target();
  // Queued before the initiator's header has come, so it must be held back and yet not lost: it is
  // the message expected further down.
  s->send("from the target");
  EXPECT_EQ("", readAll(100)) << "nothing may reach a proxy before it joined the two ends";
  ChunkSealer sealer;
  std::string header;
  // Each direction has its own key: true gives the initiator's, false the target's. A test that
  // seals and opens with the same flag would not match what the stream does.
  ASSERT_EQ(1, sealer.init(directionKey(key, true), &header));
  write(header);
  write(sealer.seal("first", false));
  write(sealer.seal("second", false));
  std::string back = readAll(200);
  ChunkOpener opener;
  // The opener gets only the key; the target's header is at the front of the bytes read back, so
  // they must be fed from the very first one.
  ASSERT_EQ(1, opener.init(directionKey(key, false)));
  std::deque<std::string> messages;
  EXPECT_EQ(1, opener.feed(back.data(), back.size(), &messages)) << opener.error();
  EXPECT_EQ((std::deque<std::string>{"from the target"}), messages);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), listener.got);
  // The initiator's clean end: the target ends too, with its own final chunk.
  write(sealer.seal("", true));
  ::shutdown(fds[1], SHUT_WR);
  // The same opener goes on, since the final chunk continues the sequence it has already begun; a
  // new one would expect a header first.
  back = readAll(300);
  messages.clear();
  EXPECT_EQ(1, opener.feed(back.data(), back.size(), &messages)) << opener.error();
  EXPECT_TRUE(opener.finished());
  // A clean end is reported in two calls, and their order is part of what is checked.
  EXPECT_EQ((std::vector<std::string>{"closed by the far side", "closed"}), listener.ended);
  EXPECT_TRUE(s->isDone());
}

// Faults on the wire: the good chunks before arrive, nothing after, and the stream ends naming
// the fault (the messenger logs it).
TEST_F(Socks5StreamTest, AFlippedOrReplayedChunkOrACutEndsTheStream) {
  struct Case {
    const char* name;
    int fault;  // 0 flip, 1 replay, 2 cut
    // Matched as a part of the reported reason. A replay gives the same text as a flip because a
    // chunk is only valid at its own position: the bytes of chunk 2 fail when they arrive as chunk
    // 3.
    const char* why;
  } cases[] = {{"flipped byte", 0, "refused the stream's data: chunk 3 fails authentication"},
               {"replayed chunk", 1, "refused the stream's data: chunk 3 fails authentication"},
               {"cut", 2, "the connection ended before the stream's final chunk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before ended its stream, so each one needs a new socket pair and an empty listener.
    // TearDown comes first to close the test's old end before SetUp overwrites its number.
    TearDown();
    listener = Listener();
    SetUp();
    auto s = target();
    ChunkSealer sealer;
    std::string header;
    ASSERT_EQ(1, sealer.init(directionKey(key, true), &header));
    // Sealed in sending order, because the position counts. All are sealed before the fault is put
    // in, so the sealer's own sequence stays intact and only the wire differs.
    std::string one = sealer.seal("one", false), two = sealer.seal("two", false);
    std::string three = sealer.seal("three", false);
    write(header + one + two);
    // Flips one bit and leaves the length alone, so the chunk arrives whole and has to be caught
    // by its authentication.
    if (c.fault == 0) three[6] ^= 0x20;
    if (c.fault == 1) three = two;
    // The fourth chunk is sealed correctly and must still not be delivered. In the cut case
    // neither goes out, and the shutdown comes with no final chunk before it.
    if (c.fault != 2) write(three + sealer.seal("four", false));
    ::shutdown(fds[1], SHUT_WR);
    // Stops as soon as an end is reported; the 2000 ms limit turns a stream that never ends into a
    // failed assertion below.
    loop.runUntil([&] { return !listener.ended.empty(); }, 2000);
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), listener.got);
    ASSERT_EQ(1u, listener.ended.size());
    EXPECT_NE(std::string::npos, listener.ended[0].find(c.why)) << listener.ended[0];
    EXPECT_TRUE(s->isDone());
  }
}

TEST_F(Socks5StreamTest, AnUnreadStreamStopsReadingAndTheSenderIsHeldBack) {
  auto s = std::make_unique<Socks5Stream>(loop, listener, fds[0], "bob@b.example/r", "app", true,
                                          key, 4, "socks5 test");
  ASSERT_EQ(1, s->start());
  // Nobody on the far side reads: the socket fills, then the unsent bound says no.
  std::string block(60000, 'x');
  int sent = 0;
  // The limit of 1000 blocks, 60 MB in all, ends the loop if canSend never says no; the check of
  // sent afterwards tells the two ways out apart.
  while (s->canSend() && sent < 1000) {
    s->send(block);
    ++sent;
    // Lets the stream move data into the socket between sends, so that it is the full socket that
    // makes the unsent data grow.
    loop.runFor(1);
  }
  EXPECT_FALSE(s->canSend());
  EXPECT_LT(sent, 1000);
  std::string drained = readAll(50);
  EXPECT_GT(drained.size(), 0u);
  // The socket was emptied after the loop had last run, so the loop must turn again before the
  // stream can use the new room.
  loop.runFor(50);
  drained += readAll(50);
  // Once the far side reads, the room comes back.
  for (int i = 0; i < 200 && !s->canSend(); ++i) drained += readAll(10);
  EXPECT_TRUE(s->canSend());
}

// Both ends agreed to pack: the gateway's hex crosses as its bytes, half the size, and comes
// back as the same text; other text crosses as it is.
TEST_F(Socks5StreamTest, APackedStreamCarriesHexAsItsBytesAndTextAsItIs) {
  auto s = std::make_unique<Socks5Stream>(loop, listener, fds[0], "alice@a.example/r", "app", false,
                                          key, 4, "socks5 test");
  // Set before start, which is why the stream is built here and not by target().
  s->setPacked(true);
  ASSERT_EQ(1, s->start());
  ChunkSealer sealer;
  std::string header;
  ASSERT_EQ(1, sealer.init(directionKey(key, true), &header));
  std::string hex;
  for (int i = 0; i < 1000; ++i) hex += "0f";
  // The test plays a peer that packs, so it makes the frames itself before sealing; the stream
  // does the same on its own for what is given to send.
  std::string one = sealer.seal(encodeFrame(hex), false);
  std::string two = sealer.seal(encodeFrame("PING 1"), false);
  write(header + one + two);
  s->send(hex);
  s->send("Not Hex");
  std::string back = readAll(200);
  ChunkOpener opener;
  ASSERT_EQ(1, opener.init(directionKey(key, false)));
  std::deque<std::string> frames;
  // Opening undoes only the sealing, so what comes out are frames, which decodeFrame must still
  // turn into messages.
  EXPECT_EQ(1, opener.feed(back.data(), back.size(), &frames)) << opener.error();
  ASSERT_EQ(2u, frames.size());
  // 2000 hex digits become 1000 bytes, plus one byte for the kind: 1001.
  EXPECT_EQ(hex.size() / 2 + 1, frames[0].size()) << "hex must cross packed";
  std::string message, why;
  EXPECT_TRUE(decodeFrame(frames[0], &message, &why)) << why;
  EXPECT_EQ(hex, message);
  EXPECT_TRUE(decodeFrame(frames[1], &message, &why)) << why;
  EXPECT_EQ("Not Hex", message);
  EXPECT_EQ((std::vector<std::string>{hex, "PING 1"}), listener.got);
}

// A far side that agreed to pack and sends something else: what came before is delivered, the
// stream ends and says why.
TEST_F(Socks5StreamTest, APackedStreamEndsAtAChunkThatIsNoFrame) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, since a plain C string would end at the NUL and lose
    // the "b" after it.
    std::string chunk;
    const char* why;
  } cases[] = {{"unknown kind", "x1234", "unknown chunk kind"},
               {"kind alone", "h", "empty chunk"},
               {"text with a NUL", std::string("ta\0b", 4), "holding a NUL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    listener = Listener();
    SetUp();
    auto s = std::make_unique<Socks5Stream>(loop, listener, fds[0], "alice@a.example/r", "app",
                                            false, key, 4, "socks5 test");
    s->setPacked(true);
    ASSERT_EQ(1, s->start());
    ChunkSealer sealer;
    std::string header;
    ASSERT_EQ(1, sealer.init(directionKey(key, true), &header));
    std::string good = sealer.seal(encodeFrame("ab"), false);
    // Sealed like any good chunk, so it passes authentication and only the frame check can refuse
    // it.
    std::string bad = sealer.seal(c.chunk, false);
    // Valid in itself, it shows that nothing is delivered once the stream has ended: the listener
    // must hold "ab" alone.
    std::string after = sealer.seal(encodeFrame("cd"), false);
    write(header + good + bad + after);
    loop.runUntil([&] { return !listener.ended.empty(); }, 2000);
    EXPECT_EQ((std::vector<std::string>{"ab"}), listener.got);
    ASSERT_EQ(1u, listener.ended.size());
    EXPECT_NE(std::string::npos, listener.ended[0].find(c.why)) << listener.ended[0];
    EXPECT_TRUE(s->isDone());
  }
}

// Packing is used only when both ends said so: a request of ours offers it, the target's answer
// says whether it packs, and a peer that names nothing (an older one) gets the text as it is.
TEST(Socks5Request, PackingIsOfferedByTheRequestAndAgreedByTheAnswer) {
  const std::string key(32, 'k');
  struct Case {
    const char* name;
    S5bQuery query;
    bool packed;
  } cases[] = {
      {"our request", S5bQuery::request("sid1", {{"a@x/r", "10.0.0.1", 4000}}, "app", key), true},
      {"an answer that packs", S5bQuery::used("sid1", "a@x/r", true), true},
      {"an answer that does not", S5bQuery::used("sid1", "a@x/r", false), false},
  };
  for (const Case& c : cases) {
    // tag() hands over a tag the caller must delete. Parsing it again checks that writer and
    // reader agree on the attribute, not just that the object remembers its flag.
    std::unique_ptr<gloox::Tag> tag(c.query.tag());
    S5bQuery parsed(tag.get());
    EXPECT_EQ(c.packed, parsed.packed()) << c.name << ": " << tag->xml();
    EXPECT_EQ(c.query.usedJid(), parsed.usedJid()) << c.name;
  }
  // What an older peer sends: the key element without the attribute, or no element at all.
  gloox::Tag old("query");
  old.setXmlns(kS5bNamespace);
  old.addAttribute("sid", "sid1");
  // Built with a parent, the element belongs to old and is deleted with it, so it must not be
  // deleted here.
  auto* stream = new gloox::Tag(&old, "stream");
  stream->setXmlns(kS5bKeyNamespace);
  stream->addAttribute("application", "app");
  // 44 base64 characters with one "=" decode to 32 bytes, the length the check below expects.
  stream->addAttribute("key", std::string(43, 'A') + "=");
  S5bQuery parsed(&old);
  EXPECT_EQ(32u, parsed.key().size());
  EXPECT_FALSE(parsed.packed());
  // An answer that does not pack leaves the element out altogether, so it looks just like one from
  // an older peer.
  std::unique_ptr<gloox::Tag> bare(S5bQuery::used("sid1", "a@x/r", false).tag());
  EXPECT_EQ(nullptr, bare->findChild("stream"));
}

TEST(Socks5Request, OnlyAWellFormedKeyedRequestWithAUsableStreamhostIsTaken) {
  const std::string from = "alice@a.example/r";
  const std::string key(32, 'k');
  struct Case {
    const char* name;
    S5bQuery request;
    // A streamhost under the sender's own JID counts as "direct", one under another JID as
    // "proxy". With {"proxy"} alone, the offer of two hosts therefore shrinks to one.
    std::vector<std::string> order;
    // A bad sid gives bad-request, a missing or short key not-acceptable, and an offer with no
    // host left to use item-not-found.
    const char* condition;  // "" when taken
    std::size_t hosts;
  } cases[] = {
      {"direct and proxy",
       S5bQuery::request("sid1", {{from, "10.0.0.1", 4000}, {"proxy.a.example", "p", 5000}}, "app",
                         key),
       {"direct", "proxy"},
       "",
       2},
      {"proxy only here",
       S5bQuery::request("sid1", {{from, "10.0.0.1", 4000}, {"proxy.a.example", "p", 5000}}, "app",
                         key),
       {"proxy"},
       "",
       1},
      {"nothing this side uses",
       S5bQuery::request("sid1", {{from, "10.0.0.1", 4000}}, "app", key),
       {"proxy"},
       "item-not-found",
       0},
      {"no port",
       S5bQuery::request("sid1", {{from, "10.0.0.1", 0}}, "app", key),
       {"direct"},
       "item-not-found",
       0},
      {"no key",
       S5bQuery::request("sid1", {{from, "10.0.0.1", 4000}}, "app", ""),
       {"direct"},
       "not-acceptable",
       0},
      {"short key",
       S5bQuery::request("sid1", {{from, "10.0.0.1", 4000}}, "app", "short"),
       {"direct"},
       "not-acceptable",
       0},
      {"empty sid",
       S5bQuery::request("", {{from, "10.0.0.1", 4000}}, "app", key),
       {"direct"},
       "bad-request",
       0},
      {"sid with a blank",
       S5bQuery::request("a b", {{from, "10.0.0.1", 4000}}, "app", key),
       {"direct"},
       "bad-request",
       0},
      {"sid too long",
       S5bQuery::request(std::string(129, 's'), {{from, "10.0.0.1", 4000}}, "app", key),
       {"direct"},
       "bad-request",
       0},
  };
  for (const Case& c : cases) {
    // Through the XML and back, as it arrives.
    std::unique_ptr<gloox::Tag> tag(c.request.tag());
    S5bQuery parsed(tag.get());
    Socks5Manager::Options options;
    options.order = c.order;
    std::string condition, why;
    auto hosts = Socks5Manager::usableHosts(parsed, from, options, &condition, &why);
    EXPECT_EQ(c.hosts, hosts.size()) << c.name;
    if (c.hosts == 0) {
      EXPECT_EQ(c.condition, condition) << c.name << ": " << why;
    }
  }
  // Apart from the mode this request would be taken, so the refusal can only come from "udp".
  std::unique_ptr<gloox::Tag> t(S5bQuery::request("sid1", {{from, "h", 1}}, "app", key).tag());
  t->addAttribute("mode", "udp");
  S5bQuery parsed(t.get());
  Socks5Manager::Options options;
  options.order = {"direct"};
  std::string condition, why;
  EXPECT_TRUE(Socks5Manager::usableHosts(parsed, from, options, &condition, &why).empty());
  EXPECT_EQ("not-acceptable", condition);
}

TEST(Socks5Hash, IsSha1OfSidRequesterAndTarget) {
  EXPECT_EQ(40u, streamHash("sid", "a@x/r", "b@y/s").size());
  // The three parts are joined with nothing between them, which makes this the well-known SHA-1
  // test value of "abc".
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", streamHash("a", "b", "c"));  // "abc"
  // Requester and target are not interchangeable: both ends must put them in the same order or
  // they never meet on one hash.
  EXPECT_NE(streamHash("sid", "a@x/r", "b@y/s"), streamHash("sid", "b@y/s", "a@x/r"));
}

// Our own streamhost takes only the hash of a stream it waits for.
TEST(Socks5Greeter, AnUnknownHashIsDroppedAndAKnownOneHandedOver) {
  XmppLoop loop;
  platform::setLoop(&loop);
  const std::string known = streamHash("sid", "a@x/r", "b@y/s");
  for (const std::string& asked : {known, streamHash("other", "a@x/r", "b@y/s")}) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
    // -2 means the callback has not run yet; -1 is its report of a failure, and anything from 0 up
    // is the socket it hands over.
    int handed = -2;
    std::string error;
    Socks5Greeter greeter(
        loop, fds[0], 2000, [&](const std::string& h) { return h == known; },
        [&](int fd, const std::string&, const std::string& e) {
          handed = fd;
          error = e;
        });
    // Built with a length because the last byte is a NUL: version 5, one method offered, no
    // authentication.
    std::string hello("\x05\x01\x00", 3);
    // A connect request by domain name, where the hash stands in for the name: 0x28 is its 40
    // characters, and two zero bytes of port follow. 5 + 40 + 2 makes the 47 bytes written below.
    std::string request = std::string("\x05\x01\x00\x03\x28", 5) + asked + std::string(2, '\0');
    ASSERT_EQ(3, ::write(fds[1], hello.data(), hello.size()));
    // Sent without waiting for the answer to the greeting, so the greeter must cope with both
    // messages being there at once.
    ASSERT_EQ(47, ::write(fds[1], request.data(), request.size()));
    loop.runUntil([&] { return handed != -2; }, 2000);
    char answer[64];
    ssize_t n = ::read(fds[1], answer, sizeof answer);
    if (asked == known) {
      EXPECT_GE(handed, 0);
      // Two bytes answer the greeting, then comes a reply as long as the request. Its status is
      // its second byte, at index 3 of what was read.
      EXPECT_EQ(2 + 47, n);
      EXPECT_EQ(0, answer[3]) << "success";
      // Once handed over, the socket is the receiver's to close.
      if (handed >= 0) ::close(handed);
    } else {
      EXPECT_EQ(-1, handed);
      EXPECT_EQ("unknown stream hash", error);
      EXPECT_EQ(2, n) << "only the greeting was answered";
    }
    ::close(fds[1]);
  }
  // The loop is local to this test, so the global pointer must be cleared before it goes out of
  // scope.
  platform::setLoop(nullptr);
}

}  // namespace
}  // namespace xmpp
