/*
 * Runs SimCore in-process with simulated users, feeding it client command lines and control calls
 * and comparing the resulting texts and attach statuses. Time moves through advanceTo(), so pacing
 * and pending attaches are checked to the millisecond without waiting. A test adjusts config_,
 * builds the core with make() or twoWithApp(), then acts through attach() and cmd(). collect()
 * moves the core's output into per-user queues, and take() hands over one user's texts and empties
 * that queue. Control calls made directly on core_ need a collect() before their texts can be
 * taken.
 */
#include "simcore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "ap2ap/streamreference.h"
#include "wire/hextext.h"

namespace skypesim {
namespace {

constexpr const char* kApp = "PontraForZev2000";

class SimCoreTest : public ::testing::Test {
 protected:
  // These are indexes into config_.users, so they must follow the order in which SetUp() lists the
  // users.
  static constexpr int kAlice = 0, kBob = 1, kCarol = 2;

  void SetUp() override {
    // dave is a contact without an entry of his own here. That makes him the case of a friend who
    // is online but has no client that could create an application.
    config_.users = {
        {"alice",
         "/d/alice",
         "ONLINE",
         AttachMode::kSuccess,
         {{"bob", ""}, {"carol", ""}, {"dave", "ONLINE"}}},
        {"bob", "/d/bob", "ONLINE", AttachMode::kSuccess, {{"alice", ""}, {"carol", ""}}},
        {"carol", "/d/carol", "OFFLINE", AttachMode::kSuccess, {{"alice", ""}, {"bob", ""}}},
    };
    config_.pendingMs = 300;
  }

  // Changes to config_ belong before this call. core_ is null until it has run, so attach(), cmd()
  // and collect() cannot be used earlier.
  void make() { core_ = std::make_unique<SimCore>(config_); }

  // Client ids are kept apart from user indexes (bob is user 1 and client 101), so that mixing up
  // the two shows as a failure in collect().
  static ClientId client(int user) { return 100 + user; }

  // Sorts the output by user. Statuses pile up in attach_ for the whole test, while texts_ holds
  // just what has come since the last take().
  void collect() {
    for (Outgoing& o : core_->takeOutgoing()) {
      if (o.kind == Outgoing::Kind::kAttach) {
        attach_[o.user].push_back(o.status);
      } else {
        // A text must be addressed to the very client that attached for this user; the text is
        // printed on a mismatch.
        EXPECT_EQ(client(o.user), o.client) << o.text;
        texts_[o.user].push_back(o.text);
      }
    }
  }

  // Does not check the outcome: a refused or pending status lands in attach_ just like a success.
  void attach(int user) {
    core_->discover(user, client(user));
    collect();
  }

  // One command can produce texts for several users, and collect() files them all, so the other
  // side's queue is ready to be checked too.
  void cmd(int user, const std::string& text) {
    core_->command(user, client(user), text);
    collect();
  }

  std::vector<std::string> take(int user) {
    std::vector<std::string> out;
    // Swapping with an empty vector returns the texts and clears the queue in one step; a user
    // with no texts yet simply gives an empty list.
    out.swap(texts_[user]);
    return out;
  }

  // alice and bob attached with the application created; their echoes consumed.
  void twoWithApp() {
    make();
    attach(kAlice);
    attach(kBob);
    // Both must be attached by now, because commands from a client that is not attached go
    // unanswered.
    cmd(kAlice, std::string("CREATE APPLICATION ") + kApp);
    cmd(kBob, std::string("CREATE APPLICATION ") + kApp);
    take(kAlice);
    take(kBob);
  }

  // The rest brings its own leading blank: app(" STREAMS") gives "APPLICATION PontraForZev2000
  // STREAMS".
  std::string app(const std::string& rest) { return std::string("APPLICATION ") + kApp + rest; }
  // Serves for the command sent as well as for the echo expected back, since both start with the
  // same words.
  std::string alter(const std::string& rest) {
    return std::string("ALTER APPLICATION ") + kApp + rest;
  }

  SimConfig config_;
  std::unique_ptr<SimCore> core_;
  std::map<int, std::vector<std::string>> texts_;
  std::map<int, std::vector<int>> attach_;
};

using Texts = std::vector<std::string>;

TEST_F(SimCoreTest, AttachModes) {
  config_.users[kBob].attach = AttachMode::kPending;
  config_.users[kCarol].attach = AttachMode::kRefused;
  make();
  attach(kAlice);
  attach(kBob);
  attach(kCarol);
  EXPECT_EQ(std::vector<int>{kAttachSuccess}, attach_[kAlice]);
  EXPECT_EQ(std::vector<int>{kAttachPending}, attach_[kBob]);
  EXPECT_EQ(std::vector<int>{kAttachRefused}, attach_[kCarol]);
  // The clock starts at 0, so the pending attach falls due at 0 + 300. One millisecond earlier, at
  // 299, bob must still have just the pending status.
  EXPECT_EQ(300, core_->nextDueMs());

  // Not attached yet: commands are not answered.
  cmd(kBob, "GET CURRENTUSERHANDLE");
  cmd(kCarol, "GET CURRENTUSERHANDLE");
  EXPECT_TRUE(take(kBob).empty());
  EXPECT_TRUE(take(kCarol).empty());

  core_->advanceTo(299);
  collect();
  EXPECT_EQ(1u, attach_[kBob].size());
  core_->advanceTo(300);
  collect();
  // attach_ is not emptied between checks, so the list shows the whole sequence: pending first,
  // then success.
  EXPECT_EQ((std::vector<int>{kAttachPending, kAttachSuccess}), attach_[kBob]);
  cmd(kBob, "GET CURRENTUSERHANDLE");
  EXPECT_EQ(Texts{"CURRENTUSERHANDLE bob"}, take(kBob));

  std::string error;
  // Control calls return 1 when done and 0 with a message in error. The new mode takes effect at
  // the next discovery; the list of exactly two statuses below shows that the change itself sent
  // none.
  ASSERT_EQ(1, core_->setAttachMode("carol", AttachMode::kNotAvailable, &error));
  attach(kCarol);
  EXPECT_EQ((std::vector<int>{kAttachRefused, kAttachNotAvailable}), attach_[kCarol]);
  EXPECT_EQ(0, core_->setAttachMode("zed", AttachMode::kSuccess, &error));
  EXPECT_EQ("unknown user 'zed'", error);
}

TEST_F(SimCoreTest, QuestionsAndErrors) {
  make();
  attach(kAlice);
  // The whole list of texts is compared, so each command must give exactly one reply. The rows
  // cover keywords in lower case, an unknown user (reported OFFLINE, not as an error), missing or
  // surplus words, and unknown application names.
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"SEARCH FRIENDS", "USERS bob,carol,dave"},
      {"search friends", "USERS bob,carol,dave"},
      {"GET CURRENTUSERHANDLE", "CURRENTUSERHANDLE alice"},
      {"GET USERSTATUS", "USERSTATUS ONLINE"},
      {"GET USER bob ONLINESTATUS", "USER bob ONLINESTATUS ONLINE"},
      {"GET USER carol ONLINESTATUS", "USER carol ONLINESTATUS OFFLINE"},
      {"GET USER dave ONLINESTATUS", "USER dave ONLINESTATUS ONLINE"},
      {"GET USER alice ONLINESTATUS", "USER alice ONLINESTATUS ONLINE"},
      {"GET USER zed ONLINESTATUS", "USER zed ONLINESTATUS OFFLINE"},
      {"GET USER bob BUDDYSTATUS", "USER bob BUDDYSTATUS 3"},
      {"PING", "PONG"},
      {"HELLO", "ERROR 2 Unknown command"},
      {"", "ERROR 2 Unknown command"},
      {"SEARCH FRIENDS NOW", "ERROR 2 Unknown command"},
      {"GET USER bob", "ERROR 2 Unknown command"},
      {"GET APPLICATION x CONNECTABLE", "ERROR 530 Invalid application name"},
      {"ALTER APPLICATION x CONNECT bob", "ERROR 530 Invalid application name"},
      {"CREATE APPLICATION", "ERROR 530 Invalid application name"},
      {"SET USERSTATUS SLEEPY", "ERROR 534 Invalid status"},
  };
  // All rows share one core, so a row must not change state that a later one reads. The CREATE,
  // ALTER and SET rows are refused and leave nothing behind.
  for (const Case& c : cases) {
    cmd(kAlice, c.command);
    EXPECT_EQ(Texts{c.reply}, take(kAlice)) << c.command;
  }
}

TEST_F(SimCoreTest, PresenceAndContactChangesAreAnnounced) {
  make();
  attach(kAlice);
  attach(kBob);
  std::string error;
  // The presence is given in lower case and announced in upper case. bob hears of it as his own
  // USERSTATUS, alice as the ONLINESTATUS of a contact.
  ASSERT_EQ(1, core_->setPresence("bob", "away", &error));
  collect();
  EXPECT_EQ(Texts{"USERSTATUS AWAY"}, take(kBob));
  EXPECT_EQ(Texts{"USER bob ONLINESTATUS AWAY"}, take(kAlice));

  ASSERT_EQ(1, core_->setContactPresence("alice", "dave", "OFFLINE", &error));
  ASSERT_EQ(1, core_->addContact("alice", "erin", "", &error));
  // One collect() after two control calls also checks that their announcements come out in the
  // order of the calls.
  collect();
  EXPECT_EQ((Texts{"USER dave ONLINESTATUS OFFLINE", "USER erin BUDDYSTATUS 3",
                   "USER erin ONLINESTATUS OFFLINE"}),
            take(kAlice));
  cmd(kAlice, "SEARCH FRIENDS");
  EXPECT_EQ(Texts{"USERS bob,carol,dave,erin"}, take(kAlice));
  ASSERT_EQ(1, core_->removeContact("alice", "carol", &error));
  collect();
  EXPECT_EQ(Texts{"USER carol BUDDYSTATUS 1"}, take(kAlice));

  // The client's own SET reaches its contacts too.
  cmd(kAlice, "SET USERSTATUS DND");
  EXPECT_EQ(Texts{"USERSTATUS DND"}, take(kAlice));
  EXPECT_EQ(Texts{"USER alice ONLINESTATUS DND"}, take(kBob));

  // Three refusals: bob is already a contact, zed is not one, and "sleepy" is no presence. None of
  // them may send a text, which the empty queue at the end confirms.
  EXPECT_EQ(0, core_->addContact("alice", "bob", "", &error));
  EXPECT_EQ(0, core_->removeContact("alice", "zed", &error));
  EXPECT_EQ(0, core_->setPresence("alice", "sleepy", &error));
  EXPECT_EQ("bad presence 'sleepy'", error);
  collect();
  EXPECT_TRUE(take(kAlice).empty());
}

TEST_F(SimCoreTest, ConnectableNamesOnlyOnlineContactsWithTheSameApplication) {
  // carol starts OFFLINE in SetUp(); she has to be online here so that her going offline later can
  // take her off the list.
  config_.users[kCarol].presence = "ONLINE";
  make();
  for (int u : {kAlice, kBob, kCarol}) attach(u);
  cmd(kAlice, std::string("CREATE APPLICATION ") + kApp);
  EXPECT_EQ(Texts{std::string("CREATE APPLICATION ") + kApp}, take(kAlice));
  cmd(kAlice, std::string("GET APPLICATION ") + kApp + " CONNECTABLE");
  EXPECT_EQ(Texts{app(" CONNECTABLE")}, take(kAlice));  // nobody else created it

  cmd(kBob, std::string("CREATE APPLICATION ") + kApp);
  cmd(kCarol, std::string("CREATE APPLICATION ") + kApp);
  // A second application on carol's side must not disturb the answer for the first one: she is
  // still listed once.
  cmd(kCarol, "CREATE APPLICATION Other");
  cmd(kAlice, std::string("GET APPLICATION ") + kApp + " CONNECTABLE");
  EXPECT_EQ(Texts{app(" CONNECTABLE bob carol")}, take(kAlice));

  std::string error;
  ASSERT_EQ(1, core_->setPresence("carol", "OFFLINE", &error));
  collect();
  // Drops the announcement of carol's new presence, so that the next take() holds just the answer
  // to GET.
  take(kAlice);
  cmd(kAlice, std::string("GET APPLICATION ") + kApp + " CONNECTABLE");
  EXPECT_EQ(Texts{app(" CONNECTABLE bob")}, take(kAlice));

  // dave is an online contact but not hosted, so he has no application.
  cmd(kAlice, std::string("ALTER APPLICATION ") + kApp + " CONNECT dave");
  EXPECT_EQ(Texts{"ERROR 531 Invalid user"}, take(kAlice));
  // carol has created the application but is offline by now, so she is refused with the same error
  // as dave.
  cmd(kAlice, std::string("ALTER APPLICATION ") + kApp + " CONNECT carol");
  EXPECT_EQ(Texts{"ERROR 531 Invalid user"}, take(kAlice));
  // The refused CONNECTs must not have left a stream behind.
  cmd(kAlice, std::string("GET APPLICATION ") + kApp + " STREAMS");
  EXPECT_EQ(Texts{app(" STREAMS")}, take(kAlice));
}

TEST_F(SimCoreTest, ConnectGivesBothSidesAStreamNumberedBySide) {
  config_.users[kCarol].presence = "ONLINE";
  twoWithApp();
  attach(kCarol);
  cmd(kCarol, std::string("CREATE APPLICATION ") + kApp);
  // carol connects first to use up number 1 on bob's side. Without this both ends of alice's
  // stream would be 1, and a mix-up of the two numberings would go unnoticed.
  cmd(kCarol, alter(" CONNECT bob"));
  take(kBob);

  cmd(kAlice, alter(" CONNECT bob"));
  // It is alice's first stream and bob's second, so the same stream is bob:1 for her and alice:2
  // for him.
  EXPECT_EQ((Texts{alter(" CONNECT bob"), app(" CONNECTING bob"), app(" STREAMS bob:1")}),
            take(kAlice));
  EXPECT_EQ(Texts{app(" STREAMS carol:1 alice:2")}, take(kBob));
}

TEST_F(SimCoreTest, WriteReadAndDisconnect) {
  twoWithApp();
  cmd(kAlice, alter(" CONNECT bob"));
  take(kAlice);
  EXPECT_EQ(Texts{app(" STREAMS alice:1")}, take(kBob));

  std::string hex;
  // Each round adds two characters: "0f", "7f", "ef", "5f" and so on. Since 7 and 16 share no
  // factor, all sixteen digits come up before the pattern repeats.
  for (int i = 0; i < 10000; ++i) hex += "0123456789abcdef"[(i * 7) % 16], hex += "f";
  ASSERT_EQ(20000u, hex.size());
  cmd(kAlice, alter(" WRITE bob:1 " + hex));
  // Sizes count the characters of the data as sent, not decoded bytes: 10000 pairs are reported as
  // 20000.
  EXPECT_EQ((Texts{alter(" WRITE bob:1"), app(" SENDING bob:1=20000"), app(" SENDING")}),
            take(kAlice));
  EXPECT_EQ(Texts{app(" RECEIVED alice:1=20000")}, take(kBob));

  cmd(kBob, alter(" READ alice:1"));
  EXPECT_EQ((Texts{alter(" READ alice:1 " + hex), app(" RECEIVED")}), take(kBob));

  // Nothing left: the empty list, not an empty READ.
  cmd(kBob, alter(" READ alice:1"));
  EXPECT_EQ(Texts{app(" RECEIVED")}, take(kBob));

  // Another user's numbering does not name this stream.
  cmd(kBob, alter(" READ alice:2"));
  EXPECT_EQ(Texts{"ERROR 532 Invalid stream"}, take(kBob));
  cmd(kAlice, alter(" WRITE bob:1"));
  EXPECT_EQ(Texts{"ERROR 533 Missing data"}, take(kAlice));

  // The side that disconnects gets the echo and its new list; the other side learns of it through
  // the empty STREAMS alone.
  cmd(kBob, alter(" DISCONNECT alice:1"));
  EXPECT_EQ((Texts{alter(" DISCONNECT alice:1"), app(" STREAMS")}), take(kBob));
  EXPECT_EQ(Texts{app(" STREAMS")}, take(kAlice));
  cmd(kAlice, alter(" WRITE bob:1 00"));
  EXPECT_EQ(Texts{"ERROR 532 Invalid stream"}, take(kAlice));
}

// No command longer than the gateway's own limit is taken; one at the limit is.
TEST_F(SimCoreTest, WriteOverTheCommandLimitIsRefusedAndLosesNothing) {
  twoWithApp();
  cmd(kAlice, alter(" CONNECT bob"));
  take(kAlice);
  take(kBob);
  std::string head = alter(" WRITE bob:1 ");
  // Fills the command to exactly 65534 characters, name and keywords included, so that the added
  // "b" is the one character too many.
  std::string atLimit(65534 - head.size(), 'a');
  cmd(kAlice, head + atLimit + "b");
  EXPECT_EQ(Texts{"ERROR 535 Data too long"}, take(kAlice));
  EXPECT_TRUE(take(kBob).empty());
  cmd(kAlice, head + atLimit);
  Texts got = take(kAlice);
  // Asserted because front() and back() need a non-empty list. The SENDING text between them is
  // not compared.
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(alter(" WRITE bob:1"), got.front());  // the echo never repeats the data
  EXPECT_EQ(app(" SENDING"), got.back());
  EXPECT_EQ(Texts{app(" RECEIVED alice:1=" + std::to_string(atLimit.size()))}, take(kBob));
  cmd(kBob, alter(" READ alice:1"));
  // "READ alice:1" is one character longer than "WRITE bob:1", so this reply has 65535 characters:
  // the limit holds for commands, not for what the core sends.
  EXPECT_EQ((Texts{alter(" READ alice:1 ") + atLimit, app(" RECEIVED")}), take(kBob));
}

TEST_F(SimCoreTest, ReadReturnsOneWriteAtATimeInOrder) {
  twoWithApp();
  cmd(kAlice, alter(" CONNECT bob"));
  take(kAlice);
  take(kBob);
  cmd(kAlice, alter(" WRITE bob:1 aa"));
  cmd(kAlice, alter(" WRITE bob:1 bbbb"));
  // The second WRITE, arriving while the first is unread, is not announced. Its size shows up
  // later, in the RECEIVED that follows the first READ.
  EXPECT_EQ(Texts{app(" RECEIVED alice:1=2")}, take(kBob));  // told once, on arrival
  // Bad commands in between get their error and take nothing away.
  for (const char* bad : {" READ alice:9", " READ alice", " READ alice:1 extra", " READ :1",
                          " DISCONNECT alice:x", " WRITE alice:1"}) {
    cmd(kBob, alter(bad));
    Texts got = take(kBob);
    ASSERT_EQ(1u, got.size()) << bad;
    // rfind with position 0 can match at the very start alone, which makes it a prefix test; any
    // error from 530 to 539 is accepted.
    EXPECT_EQ(0u, got[0].rfind("ERROR 53", 0)) << bad << ": " << got[0];
  }
  cmd(kBob, "ALTER APPLICATION Other READ alice:1");
  EXPECT_EQ(Texts{"ERROR 530 Invalid application name"}, take(kBob));
  cmd(kBob, alter(" READ alice:1"));
  EXPECT_EQ((Texts{alter(" READ alice:1 aa"), app(" RECEIVED alice:1=4")}), take(kBob));
  cmd(kBob, alter(" READ alice:1"));
  EXPECT_EQ((Texts{alter(" READ alice:1 bbbb"), app(" RECEIVED")}), take(kBob));
}

TEST_F(SimCoreTest, FullHoldKeepsTheSenderWaitingAndLosesNothing) {
  // The hold is what has reached the receiver and is not yet read; it must be set before
  // twoWithApp() builds the core.
  config_.pacing.holdMessages = 2;
  twoWithApp();
  cmd(kAlice, alter(" CONNECT bob"));
  take(kAlice);
  take(kBob);
  // The first three differ in length, so the reported sizes tell which messages are meant.
  const Texts data = {"11", "2222", "333333", "44"};
  // Two fit: each WRITE is followed by the empty SENDING.
  for (int i = 0; i < 2; ++i) {
    cmd(kAlice, alter(" WRITE bob:1 " + data[i]));
    Texts got = take(kAlice);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(app(" SENDING"), got.back());
  }
  // The third waits: SENDING names it and does not clear.
  cmd(kAlice, alter(" WRITE bob:1 " + data[2]));
  EXPECT_EQ((Texts{alter(" WRITE bob:1"), app(" SENDING bob:1=6")}), take(kAlice));
  // Time alone must not free the sender. With no delivery scheduled, nextDueMs() reports the
  // largest 64-bit value.
  core_->advanceTo(100000);
  collect();
  EXPECT_TRUE(take(kAlice).empty());
  EXPECT_EQ(std::numeric_limits<std::int64_t>::max(), core_->nextDueMs());

  // One READ makes room; the waiting message moves and the sender is cleared.
  take(kBob);
  cmd(kBob, alter(" READ alice:1"));
  // The 10 is 4 + 6: "2222" was already held and "333333" moved in when "11" was read.
  EXPECT_EQ((Texts{alter(" READ alice:1 11"), app(" RECEIVED alice:1=10")}), take(kBob));
  EXPECT_EQ(Texts{app(" SENDING")}, take(kAlice));

  // The hold is full again with two messages, so this one waits until the first READ of the loop
  // makes room.
  cmd(kAlice, alter(" WRITE bob:1 " + data[3]));
  Texts readBack;
  for (int i = 0; i < 3; ++i) {
    cmd(kBob, alter(" READ alice:1"));
    Texts got = take(kBob);
    ASSERT_FALSE(got.empty());
    // Cuts off the echoed command and keeps the data, so the order of the messages can be compared
    // directly.
    readBack.push_back(got[0].substr(alter(" READ alice:1 ").size()));
  }
  EXPECT_EQ((Texts{"2222", "333333", "44"}), readBack);
}

TEST_F(SimCoreTest, ByteBoundHoldsBackToo) {
  config_.pacing.holdBytes = 10;
  twoWithApp();
  cmd(kAlice, alter(" CONNECT bob"));
  cmd(kAlice, alter(" WRITE bob:1 12345678"));
  take(kAlice);
  cmd(kAlice, alter(" WRITE bob:1 1234"));  // 8 + 4 > 10
  EXPECT_EQ(app(" SENDING bob:1=4"), take(kAlice).back());
  // A message larger than the bound still passes through an empty hold.
  take(kBob);
  cmd(kBob, alter(" READ alice:1"));
  cmd(kBob, alter(" READ alice:1"));
  // Each READ gives two texts, the data and then RECEIVED, so index 2 is the data of the second
  // READ.
  EXPECT_EQ(alter(" READ alice:1 1234"), take(kBob)[2]);
  // The two READs have emptied the hold. Were 40 characters measured strictly against the bound of
  // 10, this message could never be delivered.
  cmd(kAlice, alter(" WRITE bob:1 " + std::string(40, 'f')));
  EXPECT_EQ(app(" SENDING"), take(kAlice).back());
}

TEST_F(SimCoreTest, DeliveryIsPacedByLatencyAndBandwidth) {
  config_.pacing.latencyMs = 100;
  config_.pacing.bandwidth = 1000;  // bytes per second
  twoWithApp();
  cmd(kAlice, alter(" CONNECT bob"));
  take(kAlice);
  take(kBob);
  cmd(kAlice, alter(" WRITE bob:1 " + std::string(500, 'a')));  // 500 ms on the line
  EXPECT_EQ(app(" SENDING bob:1=500"), take(kAlice).back());
  // 500 bytes at 1000 per second take 500 ms, plus 100 ms latency. The WRITE was made at time 0,
  // so delivery is due at 600.
  EXPECT_EQ(600, core_->nextDueMs());
  core_->advanceTo(599);
  collect();
  EXPECT_TRUE(take(kBob).empty());
  EXPECT_TRUE(take(kAlice).empty());
  core_->advanceTo(600);
  collect();
  EXPECT_EQ(Texts{app(" RECEIVED alice:1=500")}, take(kBob));
  // The sender is cleared on delivery, not when the last byte has left the line at 500 ms; at 599
  // alice had still heard nothing.
  EXPECT_EQ(Texts{app(" SENDING")}, take(kAlice));
}

TEST_F(SimCoreTest, PausedDeliveryWaitsForResume) {
  twoWithApp();
  cmd(kAlice, alter(" CONNECT bob"));
  take(kAlice);
  take(kBob);
  std::string error;
  // The name is that of the receiver: what goes to bob is held back, what he sends is not.
  ASSERT_EQ(1, core_->setPaused("bob", true, &error));
  cmd(kAlice, alter(" WRITE bob:1 abcd"));
  EXPECT_EQ(app(" SENDING bob:1=4"), take(kAlice).back());
  cmd(kBob, alter(" WRITE alice:1 ef"));  // the other direction still flows
  EXPECT_EQ(app(" SENDING"), take(kBob).back());
  EXPECT_EQ(Texts{app(" RECEIVED bob:1=2")}, take(kAlice));
  ASSERT_EQ(1, core_->setPaused("", false, &error));
  collect();
  // Resuming is enough to deliver the waiting message; neither a command nor a step of the clock
  // is needed.
  EXPECT_EQ(Texts{app(" RECEIVED alice:1=4")}, take(kBob));
  EXPECT_EQ(Texts{app(" SENDING")}, take(kAlice));
}

TEST_F(SimCoreTest, StreamsGoWithTheClientThePresenceOrTheControl) {
  twoWithApp();
  cmd(kAlice, alter(" CONNECT bob"));
  cmd(kAlice, alter(" WRITE bob:1 abcd"));
  take(kAlice);
  take(kBob);
  std::string error;
  // The number is bob's own for the stream, as in his STREAMS list.
  ASSERT_EQ(1, core_->dropStream("bob", 1, &error));
  collect();
  EXPECT_EQ(Texts{app(" STREAMS")}, take(kAlice));
  // bob had not read "abcd". The message goes with the stream, hence the empty RECEIVED in
  // addition to the empty STREAMS.
  EXPECT_EQ((Texts{app(" STREAMS"), app(" RECEIVED")}), take(kBob));
  EXPECT_EQ(0, core_->dropStream("bob", 1, &error));
  EXPECT_EQ("bob has no stream 1", error);

  cmd(kAlice, alter(" CONNECT bob"));  // ids go on: alice:2 / bob:2
  take(kAlice);
  EXPECT_EQ(Texts{app(" STREAMS alice:2")}, take(kBob));
  ASSERT_EQ(1, core_->setPresence("alice", "OFFLINE", &error));
  collect();
  EXPECT_EQ((Texts{"USER alice ONLINESTATUS OFFLINE", app(" STREAMS")}), take(kBob));
  EXPECT_EQ((Texts{"USERSTATUS OFFLINE", app(" STREAMS")}), take(kAlice));

  ASSERT_EQ(1, core_->setPresence("alice", "ONLINE", &error));
  // No new CREATE is needed: going offline ended alice's streams but kept her application. The
  // STREAMS text bob gets after the detach shows that this CONNECT worked.
  cmd(kAlice, alter(" CONNECT bob"));
  collect();
  take(kAlice);
  take(kBob);
  // A detached client takes its applications and their streams with it.
  core_->detach(kAlice, client(kAlice));
  collect();
  EXPECT_TRUE(take(kAlice).empty());
  EXPECT_EQ(Texts{app(" STREAMS")}, take(kBob));
  EXPECT_FALSE(core_->isAttached(kAlice, client(kAlice)));
}

TEST_F(SimCoreTest, CutUserIgnoresDiscoveryUntilRestored) {
  make();
  attach(kAlice);
  std::string error;
  ASSERT_EQ(1, core_->setCut("alice", true, &error));
  EXPECT_TRUE(core_->isCut(kAlice));
  EXPECT_FALSE(core_->isAttached(kAlice, client(kAlice)));
  attach(kAlice);
  // Still one status: the discovery made while alice was cut got no answer at all, not even a
  // refusal.
  EXPECT_EQ(std::vector<int>{kAttachSuccess}, attach_[kAlice]);
  ASSERT_EQ(1, core_->setCut("alice", false, &error));
  attach(kAlice);
  // Restoring and discovering again add exactly one more success.
  EXPECT_EQ((std::vector<int>{kAttachSuccess, kAttachSuccess}), attach_[kAlice]);
}

// Every list form must read back with the client's own list parser.
TEST_F(SimCoreTest, ListsReadBackWithTheClientParser) {
  // A handle with a dot, a hyphen and a digit puts the parser to the test. Contacts refer to users
  // by handle, so carol's entry, the second in both other lists, has to be renamed along with her.
  config_.users[kCarol].handle = "carol.b-2";
  config_.users[kCarol].presence = "ONLINE";
  config_.users[kAlice].contacts[1].handle = "carol.b-2";
  config_.users[kBob].contacts[1].handle = "carol.b-2";
  twoWithApp();
  attach(kCarol);
  cmd(kCarol, std::string("CREATE APPLICATION ") + kApp);
  // Asks as bob, strips the "APPLICATION name " part and has the parser read the rest. Each entry
  // comes back as user:id=size, for instance "alice:2=4". Earlier texts are dropped first, so that
  // at(0) is the answer.
  auto ask = [&](StreamListKind kind, const char* keyword) {
    take(kBob);
    cmd(kBob, std::string("GET APPLICATION ") + kApp + " " + keyword);
    std::string text = take(kBob).at(0);
    std::string routed = text.substr(app(" ").size());  // what the routing hands on
    EXPECT_EQ(0u, routed.rfind(keyword, 0)) << text;
    std::vector<StreamReference> entries;
    EXPECT_EQ(1, parseStreamList(kind, routed.c_str() + strlen(keyword), routed.c_str(), &entries))
        << text;
    Texts out;
    for (auto& e : entries)
      out.push_back(std::string(e.user) + ":" + std::to_string(e.id) + "=" +
                    std::to_string(e.pendingBytes));
    return out;
  };
  using List = Texts;
  // A list without entries must parse successfully to nothing, rather than fail.
  EXPECT_EQ(List{}, ask(StreamListKind::kStreams, "STREAMS"));
  EXPECT_EQ(List{}, ask(StreamListKind::kSending, "SENDING"));
  EXPECT_EQ(List{}, ask(StreamListKind::kReceived, "RECEIVED"));

  cmd(kCarol, alter(" CONNECT bob"));
  EXPECT_EQ((List{"carol.b-2:1=0"}), ask(StreamListKind::kStreams, "STREAMS"));
  cmd(kAlice, alter(" CONNECT bob"));
  EXPECT_EQ((List{"carol.b-2:1=0", "alice:2=0"}), ask(StreamListKind::kStreams, "STREAMS"));

  // Both write to bob:1, each by their own numbering; bob sees two separate streams, 1 and 2.
  cmd(kCarol, alter(" WRITE bob:1 00112233"));
  cmd(kAlice, alter(" WRITE bob:1 0011"));
  EXPECT_EQ((List{"carol.b-2:1=8", "alice:2=4"}), ask(StreamListKind::kReceived, "RECEIVED"));

  std::string error;
  // Without the pause both messages would be delivered at once and bob's SENDING list would be
  // empty.
  ASSERT_EQ(1, core_->setPaused("alice", true, &error));
  ASSERT_EQ(1, core_->setPaused("carol.b-2", true, &error));
  cmd(kBob, alter(" WRITE carol.b-2:1 abcdef"));
  cmd(kBob, alter(" WRITE alice:2 ab"));
  EXPECT_EQ((List{"carol.b-2:1=6", "alice:2=2"}), ask(StreamListKind::kSending, "SENDING"));

  // CONNECTABLE is read word by word up to blanks.
  cmd(kBob, std::string("GET APPLICATION ") + kApp + " CONNECTABLE");
  std::string text = take(kBob).at(0);
  const char* p = text.c_str() + app(" CONNECTABLE ").size();
  std::vector<std::string> names;
  char word[256];
  while (p) {
    // A null result ends the loop, but the word read by that same call still counts, so it is
    // stored before the condition is tested.
    p = nextToken(p, word, sizeof word, ' ');
    names.push_back(word);
  }
  EXPECT_EQ((std::vector<std::string>{"alice", "carol.b-2"}), names);
}

}  // namespace
}  // namespace skypesim
