#include "messenger/apiuser.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace messenger {
namespace {

using Texts = std::vector<std::string>;
constexpr ClientId kGateway = 7, kTool = 9;
constexpr const char* kApp = "App";

// A network that records what it is asked and does what the test says.
class FakeNetwork : public ApiNetwork {
 public:
  void presenceRequested(const std::string& p) override { presences.push_back(p); }
  bool isConnectable(const std::string& app, const std::string& contact) override {
    return reachable.count(contact) != 0 && app == kApp;
  }
  void connect(const std::string& app, const std::string& contact) override {
    connects.push_back(app + " " + contact);
  }
  void applicationCreated(const std::string& app) override { created.push_back(app); }
  void applicationDeleted(const std::string& app) override { deleted.push_back(app); }
  void written(int stream, std::size_t bytes) override {
    writes.push_back(bytes);
    if (takesAtOnce) taken.push_back(user->takeOutgoing(stream));
  }
  void roomMade(int stream) override { rooms.push_back(stream); }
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

class ApiUserTest : public ::testing::Test {
 protected:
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
  Texts take(ClientId c = kGateway) {
    Texts out;
    out.swap(heard_[c]);
    return out;
  }
  std::string app(const std::string& rest) { return std::string("APPLICATION ") + kApp + rest; }
  std::string alter(const std::string& rest) {
    return std::string("ALTER APPLICATION ") + kApp + rest;
  }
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
  EXPECT_EQ((Texts{alter(" WRITE bob@b.example:1"), app(" SENDING")}), take());
  EXPECT_EQ(Texts{"00ff"}, net_.taken);
  EXPECT_EQ(std::vector<std::size_t>{4}, net_.writes);
}

TEST_F(ApiUserTest, SendingNamesWhatTheNetworkHasNotTakenUntilItDoes) {
  int id = open();
  cmd(alter(" WRITE bob@b.example:1 aa"));
  cmd(alter(" WRITE bob@b.example:1 bbbb"));
  EXPECT_EQ((Texts{alter(" WRITE bob@b.example:1"), app(" SENDING bob@b.example:1=2"),
                   alter(" WRITE bob@b.example:1"), app(" SENDING bob@b.example:1=6")}),
            take());
  EXPECT_EQ("aa", user_.takeOutgoing(id));
  user_.flush();
  EXPECT_EQ(Texts{app(" SENDING bob@b.example:1=4")}, take());
  EXPECT_EQ("bbbb", user_.takeOutgoing(id));
  user_.flush();
  EXPECT_EQ(Texts{app(" SENDING")}, take());
  EXPECT_FALSE(user_.hasOutgoing(id));
}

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
  cmd(alter(" READ bob@b.example:1"));
  cmd(alter(" READ bob@b.example:1"));
  EXPECT_EQ((Texts{alter(" READ bob@b.example:1 90"), app(" RECEIVED"), app(" RECEIVED")}), take());
  EXPECT_EQ(2u, net_.rooms.size());  // an empty READ made no room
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
  EXPECT_EQ((Texts{"11", "22"}), net_.ended[id]);
  EXPECT_FALSE(user_.hasStream(id));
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
  cmd(alter(" DISCONNECT bob@b.example:3"));
  EXPECT_EQ((Texts{alter(" DISCONNECT bob@b.example:3"), app(" STREAMS"), app(" RECEIVED")}),
            take());
}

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
  cmd(alter(" CONNECT carol@c.example"));
  EXPECT_EQ(Texts{"ERROR 531 Invalid user"}, take());
  cmd(alter(" CONNECT bob@b.example"));
  EXPECT_EQ((Texts{alter(" CONNECT bob@b.example"), app(" CONNECTING bob@b.example")}), take());
  EXPECT_EQ(Texts{"App bob@b.example"}, net_.connects);
  // The stream appears when the network opens it.
  EXPECT_EQ(1, user_.openStream(kApp, "bob@b.example"));
  EXPECT_EQ(0, user_.openStream("Other", "bob@b.example"));
  user_.flush();
  EXPECT_EQ(Texts{app(" STREAMS bob@b.example:1")}, take());
}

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
  EXPECT_TRUE(net_.ended.count(id));
  EXPECT_EQ(Texts{kApp}, net_.deleted);
  cmd("GET APPLICATION App STREAMS");
  EXPECT_EQ(Texts{"ERROR 530 Invalid application name"}, take());
}

TEST_F(ApiUserTest, PresenceAndContactsAreTold) {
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
  EXPECT_EQ((Texts{"USER dave@d.example BUDDYSTATUS 3", "USER dave@d.example ONLINESTATUS DND",
                   "USER bob@b.example ONLINESTATUS NA", "USER carol@c.example BUDDYSTATUS 1"}),
            take());
  cmd("SEARCH FRIENDS");
  cmd("GET USER bob@b.example ONLINESTATUS");
  cmd("GET USER alice@a.example ONLINESTATUS");
  EXPECT_EQ((Texts{"USERS bob@b.example,dave@d.example", "USER bob@b.example ONLINESTATUS NA",
                   "USER alice@a.example ONLINESTATUS AWAY"}),
            take());
}

TEST_F(ApiUserTest, CommandsOverTheGatewaysLimitAreRefused) {
  open();
  std::string head = alter(" WRITE bob@b.example:1 ");
  cmd(head + std::string(kMaxCommandBytes - head.size() + 1, 'a'));
  EXPECT_EQ(Texts{"ERROR 535 Data too long"}, take());
  EXPECT_TRUE(net_.writes.empty());
}

}  // namespace
}  // namespace messenger
