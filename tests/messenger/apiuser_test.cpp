/*
 * Tests ApiUser, which serves the text commands of one messenger user, by playing both of its
 * neighbours. Commands enter through command() as if from an attached client, and the answers
 * leave through the sink into heard_. The network side is FakeNetwork, which records requests,
 * plus direct calls such as openStream, deliver and takeOutgoing. A command sends its changed
 * lists itself, but stream changes made from the network side are told only at flush(). take()
 * empties what was heard, so each expectation covers what came since the last one. Streams are
 * numbered from 1 in order of opening, and the commands spell those numbers out.
 */
#include "messenger/apiuser.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/trace.h"

namespace messenger {
namespace {

using Texts = std::vector<std::string>;
// The values only have to differ. SetUp makes kGateway the creator of App; kTool is a second
// client that tests attach when they need one.
constexpr ClientId kGateway = 7, kTool = 9;
constexpr const char* kApp = "App";

// A network that records what it is asked and does what the test says.
class FakeNetwork : public ApiNetwork {
 public:
  void presenceRequested(const std::string& p) override { presences.push_back(p); }
  bool isConnectable(const std::string& app, const std::string& contact) override {
    return reachable.count(contact) != 0 && app == kApp;
  }
  // Only records the wish. A stream exists once the test calls openStream, as a real network would
  // do later.
  void connect(const std::string& app, const std::string& contact) override {
    connects.push_back(app + " " + contact);
  }
  void applicationCreated(const std::string& app) override { created.push_back(app); }
  void applicationDeleted(const std::string& app) override { deleted.push_back(app); }
  // bytes counts the characters of the hex text, so 00ff is 4. With takesAtOnce the message is
  // fetched back while ApiUser is still inside its WRITE command, which exercises that re-entry.
  void written(int stream, std::size_t bytes) override {
    writes.push_back(bytes);
    if (takesAtOnce) taken.push_back(user->takeOutgoing(stream));
  }
  void roomMade(int stream) override { rooms.push_back(stream); }
  // An entry is made even when nothing was unsent, so ended.count(stream) tells whether the end
  // was reported at all.
  void streamEnded(int stream, std::deque<std::string> unsent) override {
    ended[stream] = Texts(unsent.begin(), unsent.end());
  }

  ApiUser* user = nullptr;
  bool takesAtOnce = false;
  std::set<std::string> reachable;
  Texts presences, connects, created, deleted, taken;
  std::vector<std::size_t> writes;
  std::vector<int> rooms;
  std::map<int, Texts> ended;
};

// net_ is declared before user_, so it outlives the ApiUser that points to it.
class ApiUserTest : public ::testing::Test {
 protected:
  // Network and sink are set before the client attaches, and the client attaches before it creates
  // App, since commands of unattached clients are ignored. The last take() drops whatever the
  // setup answered.
  void SetUp() override {
    user_.setNetwork(&net_);
    net_.user = &user_;
    user_.setSink([this](ClientId c, const std::string& t) { heard_[c].push_back(t); });
    user_.setContacts({{"bob@b.example", "ONLINE"}, {"carol@c.example", "OFFLINE"}});
    user_.attachClient(kGateway);
    cmd(std::string("CREATE APPLICATION ") + kApp);
    take();
  }

  void cmd(const std::string& text, ClientId from = kGateway) { user_.command(from, text); }
  // Swapping leaves the client's list empty, so no text is seen by two expectations.
  Texts take(ClientId c = kGateway) {
    Texts out;
    out.swap(heard_[c]);
    return out;
  }
  std::string app(const std::string& rest) { return std::string("APPLICATION ") + kApp + rest; }
  std::string alter(const std::string& rest) {
    return std::string("ALTER APPLICATION ") + kApp + rest;
  }
  // Opens a stream to bob from the network side and swallows the resulting list. The first call in
  // a test returns 1.
  int open() {
    int id = user_.openStream(kApp, "bob@b.example");
    user_.flush();
    take();
    return id;
  }

  FakeNetwork net_;
  ApiUser user_{"alice@a.example", "ONLINE"};
  std::map<ClientId, Texts> heard_;
};

TEST_F(ApiUserTest, AMessageTheNetworkTakesAtOnceGivesOneEmptySendingList) {
  net_.takesAtOnce = true;
  int id = open();
  cmd(alter(" WRITE bob@b.example:" + std::to_string(id) + " 00ff"));
  // The network fetched the message during the WRITE, so nothing is waiting when the list is made:
  // one empty SENDING instead of a filled one followed by an empty one.
  EXPECT_EQ((Texts{alter(" WRITE bob@b.example:1"), app(" SENDING")}), take());
  EXPECT_EQ(Texts{"00ff"}, net_.taken);
  EXPECT_EQ(std::vector<std::size_t>{4}, net_.writes);
}

// The number after = is the sum of all waiting messages: 2, then 2 + 4 = 6, then 4 once aa is
// taken.
TEST_F(ApiUserTest, SendingNamesWhatTheNetworkHasNotTakenUntilItDoes) {
  int id = open();
  cmd(alter(" WRITE bob@b.example:1 aa"));
  cmd(alter(" WRITE bob@b.example:1 bbbb"));
  EXPECT_EQ((Texts{alter(" WRITE bob@b.example:1"), app(" SENDING bob@b.example:1=2"),
                   alter(" WRITE bob@b.example:1"), app(" SENDING bob@b.example:1=6")}),
            take());
  // Messages leave oldest first, one per call, and the shorter list is told only after the flush.
  EXPECT_EQ("aa", user_.takeOutgoing(id));
  user_.flush();
  EXPECT_EQ(Texts{app(" SENDING bob@b.example:1=4")}, take());
  EXPECT_EQ("bbbb", user_.takeOutgoing(id));
  user_.flush();
  EXPECT_EQ(Texts{app(" SENDING")}, take());
  EXPECT_FALSE(user_.hasOutgoing(id));
}

// The hold is 2 messages or 10 bytes, whichever fills first. After 8 bytes, 2 more just fit and 3
// do not.
TEST_F(ApiUserTest, HoldBackBoundsMessagesAndBytesAndReadMakesRoom) {
  user_.setHold(Hold{2, 10});
  int id = open();
  EXPECT_TRUE(user_.canHold(id, 1000));  // an empty hold takes any one message
  user_.deliver(id, "12345678");
  user_.flush();
  EXPECT_EQ(Texts{app(" RECEIVED bob@b.example:1=8")}, take());
  EXPECT_TRUE(user_.canHold(id, 2));
  EXPECT_FALSE(user_.canHold(id, 3));  // 8 + 3 > 10 bytes
  user_.deliver(id, "90");
  user_.flush();
  EXPECT_TRUE(take().empty());         // told once, when the hold stopped being empty
  EXPECT_FALSE(user_.canHold(id, 1));  // two messages
  cmd(alter(" READ bob@b.example:1"));
  EXPECT_EQ((Texts{alter(" READ bob@b.example:1 12345678"), app(" RECEIVED bob@b.example:1=2")}),
            take());
  EXPECT_EQ(std::vector<int>{id}, net_.rooms);
  // The first READ returns the last message with the emptied list; the second finds nothing and
  // gets the list alone, without an echo of READ.
  cmd(alter(" READ bob@b.example:1"));
  cmd(alter(" READ bob@b.example:1"));
  EXPECT_EQ((Texts{alter(" READ bob@b.example:1 90"), app(" RECEIVED"), app(" RECEIVED")}), take());
  EXPECT_EQ(2u, net_.rooms.size());  // an empty READ made no room
  // A stream number that does not exist holds nothing, not even one byte.
  EXPECT_FALSE(user_.canHold(99, 1));
}

TEST_F(ApiUserTest, DisconnectHandsTheUnsentMessagesToTheNetwork) {
  int id = open();
  cmd(alter(" WRITE bob@b.example:1 11"));
  cmd(alter(" WRITE bob@b.example:1 22"));
  take();
  cmd(alter(" DISCONNECT bob@b.example:1"));
  EXPECT_EQ((Texts{alter(" DISCONNECT bob@b.example:1"), app(" STREAMS"), app(" SENDING")}),
            take());
  // The unsent messages are handed over in the order they were written.
  EXPECT_EQ((Texts{"11", "22"}), net_.ended[id]);
  EXPECT_FALSE(user_.hasStream(id));
  // The number is dead after the DISCONNECT, so a late WRITE gets an error.
  cmd(alter(" WRITE bob@b.example:1 33"));
  EXPECT_EQ(Texts{"ERROR 532 Invalid stream"}, take());
}

TEST_F(ApiUserTest, StreamsEndedByTheNetworkAreListedOnlyWithWhatChanged) {
  int quiet = open();
  int busy = user_.openStream(kApp, "bob@b.example");
  user_.deliver(busy, "ab");
  user_.flush();
  EXPECT_EQ(
      (Texts{app(" STREAMS bob@b.example:1 bob@b.example:2"), app(" RECEIVED bob@b.example:2=2")}),
      take());
  // The quiet stream held no messages, so only STREAMS changes. Ending the busy one also removes
  // its held bytes, which adds RECEIVED.
  user_.endStream(quiet);
  user_.flush();
  EXPECT_EQ(Texts{app(" STREAMS bob@b.example:2")}, take());
  user_.endStream(busy);
  user_.flush();
  EXPECT_EQ((Texts{app(" STREAMS"), app(" RECEIVED")}), take());
  EXPECT_TRUE(net_.ended.empty());  // the network's own ends are not reported back to it
}

// The far side's end comes right after its last messages: they are still read, in order, and
// the stream goes from the list only after the last READ. What is written meanwhile has nowhere
// to go and is dropped.
TEST_F(ApiUserTest, AStreamTheNetworkEndsIsReadToTheEndFirst) {
  int id = open();
  cmd(alter(" WRITE bob@b.example:1 77"));
  user_.deliver(id, "aa");
  user_.deliver(id, "bbbb");
  user_.flush();
  take();
  // Two messages are held, so the stream stays listed and readable, but its outgoing side closes
  // at once.
  user_.endStreamWhenRead(id);
  user_.flush();
  EXPECT_EQ(Texts{app(" SENDING")}, take());  // the unsent 77 is gone with the far side
  EXPECT_FALSE(user_.hasOutgoing(id));
  EXPECT_TRUE(user_.stream(id).ending);
  cmd(alter(" WRITE bob@b.example:1 88"));
  EXPECT_EQ((Texts{alter(" WRITE bob@b.example:1"), app(" SENDING")}), take());
  EXPECT_EQ(std::vector<std::size_t>{2}, net_.writes);  // only the first reached the network
  cmd(alter(" READ bob@b.example:1"));
  EXPECT_EQ((Texts{alter(" READ bob@b.example:1 aa"), app(" RECEIVED bob@b.example:1=4")}), take());
  cmd(alter(" READ bob@b.example:1"));
  // Reading the last held message ends the stream in the same command: the text comes first, then
  // the lists without it.
  EXPECT_EQ((Texts{alter(" READ bob@b.example:1 bbbb"), app(" STREAMS"), app(" RECEIVED")}),
            take());
  EXPECT_FALSE(user_.hasStream(id));
  EXPECT_TRUE(net_.rooms.empty());  // nobody to make room for
  EXPECT_TRUE(net_.ended.empty());  // the network ended it itself
  // With nothing held it goes at once.
  int other = open();
  user_.endStreamWhenRead(other);
  user_.flush();
  EXPECT_EQ(Texts{app(" STREAMS")}, take());
  // The reader may also give up first.
  int third = open();
  user_.deliver(third, "cc");
  user_.endStreamWhenRead(third);
  user_.flush();
  take();
  // This is stream 3, although 1 and 2 are gone: numbers are not used again.
  cmd(alter(" DISCONNECT bob@b.example:3"));
  EXPECT_EQ((Texts{alter(" DISCONNECT bob@b.example:3"), app(" STREAMS"), app(" RECEIVED")}),
            take());
}

// kTool may write to a stream of an application it did not create. It gets the echo, while the
// SENDING list goes to kGateway, which created App.
TEST_F(ApiUserTest, ListsGoToTheApplicationsOwnerAndRepliesToTheAsker) {
  user_.attachClient(kTool);
  open();
  cmd(alter(" WRITE bob@b.example:1 0a"), kTool);
  EXPECT_EQ(Texts{alter(" WRITE bob@b.example:1")}, take(kTool));
  EXPECT_EQ(Texts{app(" SENDING bob@b.example:1=2")}, take(kGateway));
  cmd("GET APPLICATION App STREAMS", kTool);
  EXPECT_EQ(Texts{app(" STREAMS bob@b.example:1")}, take(kTool));
  // A client that was never attached is not served at all.
  cmd("PING", 12345);
  EXPECT_TRUE(take(12345).empty());
}

TEST_F(ApiUserTest, ConnectAndConnectableAskTheNetwork) {
  net_.reachable = {"bob@b.example"};
  cmd("GET APPLICATION App CONNECTABLE");
  EXPECT_EQ(Texts{app(" CONNECTABLE bob@b.example")}, take());
  // carol is a contact but not reachable, so the command fails before the network is asked;
  // connects later holds bob alone.
  cmd(alter(" CONNECT carol@c.example"));
  EXPECT_EQ(Texts{"ERROR 531 Invalid user"}, take());
  cmd(alter(" CONNECT bob@b.example"));
  EXPECT_EQ((Texts{alter(" CONNECT bob@b.example"), app(" CONNECTING bob@b.example")}), take());
  EXPECT_EQ(Texts{"App bob@b.example"}, net_.connects);
  // The stream appears when the network opens it.
  EXPECT_EQ(1, user_.openStream(kApp, "bob@b.example"));
  // An application nobody created gets no stream; 0 means refused.
  EXPECT_EQ(0, user_.openStream("Other", "bob@b.example"));
  user_.flush();
  EXPECT_EQ(Texts{app(" STREAMS bob@b.example:1")}, take());
}

// Detaching ends the client's streams, hands their unsent messages to the network and reports the
// application as deleted.
TEST_F(ApiUserTest, AGoneClientTakesItsApplicationAndItsStreamsAlong) {
  int id = open();
  cmd(alter(" WRITE bob@b.example:1 77"));
  take();
  user_.detachClient(kGateway);
  EXPECT_EQ(Texts{"77"}, net_.ended[id]);
  EXPECT_EQ(Texts{kApp}, net_.deleted);
  EXPECT_FALSE(user_.hasApplication(kApp));
  EXPECT_TRUE(take().empty());  // nobody left to tell
  EXPECT_FALSE(user_.isAttached(kGateway));
}

TEST_F(ApiUserTest, DeleteApplicationEndsItsStreams) {
  int id = open();
  cmd("DELETE APPLICATION App");
  EXPECT_EQ(Texts{"DELETE APPLICATION App"}, take());
  // Nothing was unsent here, so the mere presence of the entry is what is checked.
  EXPECT_TRUE(net_.ended.count(id));
  EXPECT_EQ(Texts{kApp}, net_.deleted);
  cmd("GET APPLICATION App STREAMS");
  EXPECT_EQ(Texts{"ERROR 530 Invalid application name"}, take());
}

TEST_F(ApiUserTest, PresenceAndContactsAreTold) {
  // The status is accepted in lower case and passed on in capitals. The user's own presence is
  // told only once the network confirms it through setPresence.
  cmd("SET USERSTATUS away");
  EXPECT_EQ(Texts{"AWAY"}, net_.presences);
  EXPECT_TRUE(take().empty());  // the network confirms it
  user_.setPresence("AWAY");
  EXPECT_EQ(Texts{"USERSTATUS AWAY"}, take());
  cmd("SET USERSTATUS ASLEEP");
  EXPECT_EQ(Texts{"ERROR 534 Invalid status"}, take());

  user_.addContact("dave@d.example", "DND");
  user_.addContact("dave@d.example", "DND");  // already there: nothing
  user_.setContactPresence("bob@b.example", "NA");
  user_.setContactPresence("zed@z.example", "NA");  // not a contact: nothing
  user_.removeContact("carol@c.example");
  // A new contact gives two lines, BUDDYSTATUS 3 and then the presence; a removed one gives
  // BUDDYSTATUS 1. The repeated add and the stranger give none.
  EXPECT_EQ((Texts{"USER dave@d.example BUDDYSTATUS 3", "USER dave@d.example ONLINESTATUS DND",
                   "USER bob@b.example ONLINESTATUS NA", "USER carol@c.example BUDDYSTATUS 1"}),
            take());
  cmd("SEARCH FRIENDS");
  cmd("GET USER bob@b.example ONLINESTATUS");
  cmd("GET USER alice@a.example ONLINESTATUS");
  // carol is gone from the list and dave stands at its end. GET USER also answers for the user's
  // own handle, with the confirmed presence.
  EXPECT_EQ((Texts{"USERS bob@b.example,dave@d.example", "USER bob@b.example ONLINESTATUS NA",
                   "USER alice@a.example ONLINESTATUS AWAY"}),
            take());
}

TEST_F(ApiUserTest, CommandsOverTheGatewaysLimitAreRefused) {
  open();
  std::string head = alter(" WRITE bob@b.example:1 ");
  // The filler makes the whole command exactly one byte longer than kMaxCommandBytes. It is
  // refused as a whole, so no part of it reaches the network.
  cmd(head + std::string(kMaxCommandBytes - head.size() + 1, 'a'));
  EXPECT_EQ(Texts{"ERROR 535 Data too long"}, take());
  EXPECT_TRUE(net_.writes.empty());
}

// A place is freed only by the client's first use of a stream or by the stream's end. Each time,
// one new stream fits and takes that place.
TEST_F(ApiUserTest, StreamsOfOnePeerTheClientHasNotTakenAreBounded) {
  std::vector<int> ids;
  for (int i = 0; i < kMaxUntakenPerPeer; ++i)
    ids.push_back(user_.openStream(kApp, "bob@b.example"));
  for (int id : ids) EXPECT_NE(0, id);
  EXPECT_EQ(0, user_.openStream(kApp, "bob@b.example"));
  EXPECT_NE(0, user_.openStream(kApp, "carol@c.example"));  // another peer has room of its own

  // A stream the client wrote to, read from or refused no longer counts.
  cmd(alter(" WRITE bob@b.example:" + std::to_string(ids[0]) + " 0a"));
  EXPECT_NE(0, user_.openStream(kApp, "bob@b.example"));
  EXPECT_EQ(0, user_.openStream(kApp, "bob@b.example"));
  // Nothing was delivered on this stream, yet an empty READ also counts as taking it.
  cmd(alter(" READ bob@b.example:" + std::to_string(ids[1])));
  EXPECT_NE(0, user_.openStream(kApp, "bob@b.example"));
  cmd(alter(" DISCONNECT bob@b.example:" + std::to_string(ids[2])));
  EXPECT_NE(0, user_.openStream(kApp, "bob@b.example"));
  user_.endStream(ids[3]);
  EXPECT_NE(0, user_.openStream(kApp, "bob@b.example"));
  EXPECT_EQ(0, user_.openStream(kApp, "bob@b.example"));
  // Taking a stream twice frees one place, not two.
  cmd(alter(" WRITE bob@b.example:" + std::to_string(ids[0]) + " 0b"));
  EXPECT_EQ(0, user_.openStream(kApp, "bob@b.example"));
}

// Many peers, each filled up to its own bound, use up the total.
TEST_F(ApiUserTest, StreamsOfAllPeersTheClientHasNotTakenAreBounded) {
  int opened = 0;
  for (int peer = 0; opened < kMaxUntaken; ++peer)
    for (int i = 0; i < kMaxUntakenPerPeer && opened < kMaxUntaken; ++i)
      opened += user_.openStream(kApp, "p" + std::to_string(peer) + "@x.example") != 0;
  // The newcomer has no streams yet, so only the bound over all peers can refuse it.
  EXPECT_EQ(0, user_.openStream(kApp, "newcomer@x.example"));
  user_.endStream(1);
  EXPECT_NE(0, user_.openStream(kApp, "newcomer@x.example"));
}

// Each name is 1001 bytes, so a few streams weigh as much as a long list and the byte bound is
// reached before the count of streams.
TEST_F(ApiUserTest, AStreamsListStaysWithinItsByteBound) {
  const std::string longName(1000, 'n');
  int opened = 0;
  for (int peer = 0; peer < 10; ++peer)
    for (int i = 0; i < kMaxUntakenPerPeer; ++i)
      opened += user_.openStream(kApp, longName + std::to_string(peer)) != 0;
  EXPECT_LT(opened, 10 * kMaxUntakenPerPeer);
  EXPECT_LT(opened, kMaxUntaken);  // the byte bound is what held it
  user_.flush();
  Texts lists = take();
  ASSERT_FALSE(lists.empty());
  EXPECT_LE(lists.back().size(), kMaxListBytes);
  // One entry takes at most 1 + 1001 + 1 + 3 = 1006 bytes with its space, colon and number. If
  // 1100 bytes were still free, another stream would have fitted.
  EXPECT_GT(lists.back().size(), kMaxListBytes - 1100);
}

TEST_F(ApiUserTest, RefusedStreamsAreTracedOnceThenOncePerPeriod) {
  std::int64_t nowMs = 0;
  // The clock reads nowMs by reference, so the test moves time by changing the variable.
  user_.setClock([&nowMs] { return nowMs; });
  for (int i = 0; i < kMaxUntakenPerPeer; ++i) user_.openStream(kApp, "bob@b.example");
  platform::TraceCapture traces;
  // The first refusal is traced and the other 499 are only counted.
  for (int i = 0; i < 500; ++i) user_.openStream(kApp, "bob@b.example");
  EXPECT_EQ(1u, traces.lines().size()) << traces.all();
  EXPECT_EQ(1, traces.count("messenger alice@a.example: new streams of bob@b.example refused: 16 "
                            "of bob@b.example not taken by its client\n"))
      << traces.all();

  nowMs += kRefusalFoldMs;
  // This refusal is the first after the period, so it reports the 499 counted ones and itself:
  // 500.
  user_.openStream(kApp, "bob@b.example");
  EXPECT_EQ(1, traces.count("messenger alice@a.example: 500 more streams of bob@b.example "
                            "refused in 10 s: 16 of bob@b.example not taken by its client\n"))
      << traces.all();

  // Room again: the refusing ends with one line once the period is over.
  user_.endStream(1);
  EXPECT_NE(0, user_.openStream(kApp, "bob@b.example"));
  EXPECT_EQ(0, user_.openStream(kApp, "bob@b.example"));
  // The period is still running, so neither the stream that got in nor the refusal after it is
  // traced yet.
  EXPECT_EQ(2u, traces.lines().size()) << traces.all();
  nowMs += kRefusalFoldMs;
  user_.endStream(2);
  EXPECT_NE(0, user_.openStream(kApp, "bob@b.example"));
  // The one refusal reported here is the one that followed the brief opening above.
  EXPECT_EQ(1, traces.count("messenger alice@a.example: streams of bob@b.example open again; 1 "
                            "more were refused\n"))
      << traces.all();
  EXPECT_EQ(0, user_.openStream(kApp, "bob@b.example"));  // a new refusing is traced at once
  EXPECT_EQ(4u, traces.lines().size()) << traces.all();
}

// Both windows created App, and a new stream goes to the one that created it last. The numbers are
// shared, so the gateway has stream 1 and the tool stream 2.
TEST_F(ApiUserTest, AnOlderWindowThatDetachesEndsItsOwnStreamsOnly) {
  int older = open();  // the gateway's, before the newer window created the application
  user_.attachClient(kTool);
  cmd(std::string("CREATE APPLICATION ") + kApp, kTool);
  take(kTool);
  int newer = user_.openStream(kApp, "bob@b.example");
  user_.flush();
  // Each window hears of its own streams only.
  EXPECT_EQ(Texts{app(" STREAMS bob@b.example:2")}, take(kTool));
  EXPECT_TRUE(take(kGateway).empty());

  user_.detachClient(kGateway);
  EXPECT_TRUE(net_.ended.count(older));
  EXPECT_FALSE(net_.ended.count(newer));
  EXPECT_TRUE(user_.hasStream(newer));
  EXPECT_TRUE(user_.hasApplication(kApp));
  EXPECT_TRUE(net_.deleted.empty());  // the newer window still has it
  EXPECT_TRUE(take(kTool).empty());   // its list did not change
}

TEST_F(ApiUserTest, AWindowThatCreatesAgainThenDetachesLeavesTheOtherWindowsStreams) {
  user_.attachClient(kTool);
  cmd(std::string("CREATE APPLICATION ") + kApp, kTool);
  int toolStream = user_.openStream(kApp, "bob@b.example");
  // The gateway creates it once more (as after an announcement that the API is back) and goes.
  cmd(std::string("CREATE APPLICATION ") + kApp);
  // Creating App again makes the gateway the latest window, so this stream is its own and not the
  // tool's.
  int gatewayStream = user_.openStream(kApp, "bob@b.example");
  user_.flush();
  take(kTool);
  take(kGateway);
  user_.detachClient(kGateway);
  EXPECT_TRUE(net_.ended.count(gatewayStream));
  EXPECT_FALSE(net_.ended.count(toolStream));
  EXPECT_TRUE(user_.hasStream(toolStream));
  // New streams go to the window that still has the application.
  int next = user_.openStream(kApp, "bob@b.example");
  ASSERT_NE(0, next);
  user_.flush();
  // Stream 2 ended with the gateway and its number stays unused, so the tool's list goes from 1 to
  // 3.
  EXPECT_EQ(Texts{app(" STREAMS bob@b.example:1 bob@b.example:3")}, take(kTool));
  // DELETE from a window that never created it is refused and ends nothing.
  user_.attachClient(12);
  // Being attached is not enough: the error is the same as for an application that does not exist.
  cmd("DELETE APPLICATION App", 12);
  EXPECT_EQ(Texts{"ERROR 530 Invalid application name"}, take(12));
  EXPECT_TRUE(user_.hasStream(toolStream));
}

}  // namespace
}  // namespace messenger
