#include <map>

#include "platform/trace.h"
#include "skype_fixture.h"
#include "support/cpontrapropaty.h"

namespace {

// Tests mostly compare this count with an earlier reading, because attaching and listing contacts
// may already have raised it.
class CountingListener : public MODELLISTENER {
 public:
  void notifyModelChange() override { ++changes; }
  int changes = 0;
};

// Settings with only ENABLEUSER of interest.
class TestSettings : public CPontraPropaty {
 public:
  int getEnableUser() override { return enableUser; }
  void setEnableUser(int value) override { enableUser = value; }
  int getAppMode() override { return 0; }
  void setAppMode(int) override {}
  int getAutoConnect() override { return 0; }
  void setAutoConnect(int) override {}
  std::string getAutoConnectUser() override { return ""; }
  void setAutoConnectUser(const char*) override {}
  void setSoundMode(int) override {}
  int getSoundMode() override { return 0; }
  int enableUser = 0;
};

class SkypeModelTest : public SkypeLinkTest {
 protected:
  void SetUp() override {
    // The base must run first, as it opens the bus and creates the messenger that receives the
    // script below.
    SkypeLinkTest::SetUp();
    // The first access creates the model before the link starts, so it is there to hear the attach
    // status.
    model()->addListener(&listener);
    messenger->setScript([this](const std::string& command) {
      // Looked up when the command arrives, so a test can fill the answers after SetUp. A command
      // without an entry gets no answer.
      auto it = answers.find(command);
      return it == answers.end() ? std::vector<std::string>{} : it->second;
    });
  }
  QB_SKYPEMODEL* model() { return QB_SKYPEMODEL::getInstance(); }
  // Attaches and lets every scripted answer arrive.
  void attach() {
    startLink();
    scope.loop.pump(0);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // model() is not const, so the const helpers fetch the instance themselves.
    for (auto& c : QB_SKYPEMODEL::getInstance()->contacts()) out.push_back(c.name);
    return out;
  }
  std::vector<int> presences() const {
    std::vector<int> out;
    for (auto& c : QB_SKYPEMODEL::getInstance()->contacts()) out.push_back(c.onlineStatus);
    return out;
  }
  // Fills the contact list directly, as a USERS notification does.
  void listContacts(const std::string& list) {
    // With no answers the friends search stays silent, and the contacts come only from the USERS
    // line sent below.
    answers.clear();
    attach();
    messenger->notify("USERS " + list);
    scope.loop.pump(0);
  }

  // A fixture member lives until after TearDown, so it outlasts the model it is registered with.
  CountingListener listener;
  std::map<std::string, std::vector<std::string>> answers;
};

TEST_F(SkypeModelTest, AttachFillsContactsPresenceAndHandleInOrder) {
  answers = {
      {"SEARCH FRIENDS", {"USERS alice,bob,carol,me"}},
      {"GET USER alice ONLINESTATUS", {"USER alice ONLINESTATUS ONLINE"}},
      {"GET USER bob ONLINESTATUS", {"USER bob ONLINESTATUS OFFLINE"}},
      {"GET USER carol ONLINESTATUS", {"USER carol ONLINESTATUS AWAY"}},
      {"GET USER me ONLINESTATUS", {"USER me ONLINESTATUS ONLINE"}},
      {"GET CURRENTUSERHANDLE", {"CURRENTUSERHANDLE me"}},
  };
  attach();
  EXPECT_EQ(1, model()->getAttachStatus());
  // Presence is asked for once per contact in list order, and the handle comes last.
  EXPECT_EQ((std::vector<std::string>{"SEARCH FRIENDS", "GET USER alice ONLINESTATUS",
                                      "GET USER bob ONLINESTATUS", "GET USER carol ONLINESTATUS",
                                      "GET USER me ONLINESTATUS", "GET CURRENTUSERHANDLE"}),
            messenger->commands());
  EXPECT_EQ((std::vector<std::string>{"alice", "bob", "carol", "me"}), names());
  // Presence has two values here, 2 for online and 1 for offline; AWAY counts as online.
  EXPECT_EQ((std::vector<int>{2, 1, 2, 2}), presences());
  EXPECT_STREQ("me", model()->getCurrentUser());
  EXPECT_EQ(0, model()->getSelectedIndex());
  // The list, then each answer that changed a presence (bob stays offline).
  EXPECT_EQ(4, listener.changes);

  // Once the handle is known, its own presence line changes no contact.
  messenger->notify("USER me ONLINESTATUS OFFLINE");
  EXPECT_EQ((std::vector<int>{2, 1, 2, 2}), presences());
  EXPECT_EQ(4, listener.changes);
  messenger->notify("USER alice ONLINESTATUS OFFLINE");
  EXPECT_EQ((std::vector<int>{1, 1, 2, 2}), presences());
  EXPECT_EQ(5, listener.changes);
}

TEST_F(SkypeModelTest, PresenceChangeOfAContactNotifiesAtOnce) {
  listContacts("alice,bob,alice");
  messenger->notify("CURRENTUSERHANDLE me");
  int before = listener.changes;
  struct Case {
    const char* text;
    std::vector<int> presences;
    // The rise of the listener count caused by this line alone, not a running total.
    int notified;
  };
  for (const Case& c : {
           Case{"USER bob ONLINESTATUS ONLINE", {1, 2, 1}, 1},
           Case{"USER bob ONLINESTATUS AWAY", {1, 2, 1}, 0},   // still online: no news
           Case{"USER alice ONLINESTATUS DND", {2, 2, 1}, 1},  // the first of the name only
           Case{"USER bob ONLINESTATUS OFFLINE", {2, 1, 1}, 1},
           Case{"USER bob ONLINESTATUS UNKNOWN", {2, 1, 1}, 0},
           Case{"USER me ONLINESTATUS OFFLINE", {2, 1, 1}, 0},  // the signed-in user
           Case{"USER zed ONLINESTATUS ONLINE", {2, 1, 1}, 0},  // not a contact
       }) {
    SCOPED_TRACE(c.text);
    messenger->notify(c.text);
    EXPECT_EQ(c.presences, presences());
    EXPECT_EQ(before + c.notified, listener.changes);
    // Moves the base forward, so that each case is measured from the one before it.
    before = listener.changes;
  }
}

TEST_F(SkypeModelTest, OwnPresenceFollowsUserStatus) {
  attach();
  struct Case {
    const char* text;
    int status;
  };
  for (Case c :
       {Case{"USERSTATUS ONLINE", 2}, Case{"USERSTATUS OFFLINE", 1}, Case{"USERSTATUS AWAY", 2},
        Case{"USERSTATUS UNKNOWN", 1}, Case{"USERSTATUS DND", 2}, Case{"USERSTATUS LOGEDOUT", 1}}) {
    SCOPED_TRACE(c.text);
    messenger->notify(c.text);
    // Of the values tried, OFFLINE, UNKNOWN and LOGEDOUT give 1 and the others give 2.
    EXPECT_EQ(c.status, model()->getOnlineStatus());
  }
  // The own presence changes without a call to the listener, and an attach without answers makes
  // none either.
  EXPECT_EQ(0, listener.changes);
}

TEST_F(SkypeModelTest, ContactsOfOneName) {
  listContacts("dup,x,dup");
  messenger->notify("USER dup ONLINESTATUS ONLINE");
  // Contacts with the same name are treated differently by each operation: a presence line changes
  // only the first, setConnectable marks all of them, and selectUserByName ends on the last, index
  // 2 here.
  EXPECT_EQ((std::vector<int>{2, 1, 1}), presences());
  model()->setConnectable(2, "dup");
  auto& c = model()->contacts();
  EXPECT_EQ(1, c[0].connectable[2]);
  EXPECT_EQ(0, c[1].connectable[2]);
  EXPECT_EQ(1, c[2].connectable[2]);
  model()->selectUserByName("dup");
  EXPECT_EQ(2, model()->getSelectedIndex());
}

TEST_F(SkypeModelTest, BuddyStatusThreeAppendsAnUnknownHandleOnly) {
  listContacts("alice,bob");
  model()->selectNextUser();
  // Read after the selection has moved, since selectNextUser itself calls the listener.
  int changes = listener.changes;
  messenger->clearCommands();
  messenger->notify("USER bob BUDDYSTATUS 3");
  EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), names());
  messenger->notify("USER zed BUDDYSTATUS 2");
  EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), names());
  messenger->notify("USER zed BUDDYSTATUS 3");
  // The new contact goes to the end, so the selected index 1 still means bob. It starts as
  // offline, and neither a presence request nor a listener call follows.
  EXPECT_EQ((std::vector<std::string>{"alice", "bob", "zed"}), names());
  EXPECT_EQ((std::vector<int>{1, 1, 1}), presences());
  EXPECT_EQ(1, model()->getSelectedIndex());
  EXPECT_EQ(changes, listener.changes);
  EXPECT_TRUE(messenger->commands().empty());
}

TEST_F(SkypeModelTest, IncompleteOrForeignUserLinesChangeNothing) {
  listContacts("alice");
  // The first two lines stop before a value, the third names a stranger, and the fourth carries a
  // property that the model does not keep.
  for (const char* text : {"USER alice", "USER alice ONLINESTATUS",
                           "USER nobody ONLINESTATUS ONLINE", "USER alice FULLNAME Alice A"}) {
    SCOPED_TRACE(text);
    messenger->notify(text);
    EXPECT_EQ((std::vector<int>{1}), presences());
    EXPECT_EQ((std::vector<std::string>{"alice"}), names());
  }
}

TEST_F(SkypeModelTest, SelectionWrapsAndIsEmptySafe) {
  attach();
  EXPECT_EQ(nullptr, model()->getSelectedUser());
  EXPECT_EQ(-1, model()->getSelectedUserStatus());
  EXPECT_EQ(0, model()->isSelectedUserConnectable());
  // With no contacts the step must leave the index at 0; taking it modulo the contact count would
  // divide by zero.
  model()->selectNextUser();
  EXPECT_EQ(0, model()->getSelectedIndex());

  messenger->notify("USERS a,b,c");
  int changes = listener.changes;
  // Three contacts: 0 steps to 1 and 2, wraps to 0, then goes to 1, with one listener call per
  // step.
  for (int expected : {1, 2, 0, 1}) {
    model()->selectNextUser();
    EXPECT_EQ(expected, model()->getSelectedIndex());
  }
  EXPECT_EQ(changes + 4, listener.changes);
  EXPECT_STREQ("b", model()->getSelectedUser()->name);
  model()->selectUserByName("nobody");
  EXPECT_EQ(1, model()->getSelectedIndex());
  // The unknown name left the index at 1 but still called the listener, hence 4 + 1.
  EXPECT_EQ(changes + 5, listener.changes);
  // A later list starts again at the first contact.
  messenger->notify("USERS x,y");
  EXPECT_EQ(0, model()->getSelectedIndex());
}

TEST_F(SkypeModelTest, ConnectableListReplacesThePreviousOneOfItsApplication) {
  listContacts("alice,bob,carol");
  model()->selectNextUser();  // bob
  int changes = listener.changes;
  // The names are separated by blanks, and the list belongs to application 1 only.
  model()->setConnectable(1, "bob carol");
  // Bob is marked for application 1 alone, so one application is enough to make him connectable.
  EXPECT_EQ(1, model()->isSelectedUserConnectable());
  model()->setConnectable(0, "alice");
  // Replaces the earlier list of application 1, so bob loses his mark, while alice keeps hers
  // under application 0.
  model()->setConnectable(1, "carol");
  EXPECT_EQ(0, model()->isSelectedUserConnectable());
  auto& c = model()->contacts();
  // Each contact has five flags, indexed 0 to 4 by application, so 5 is the first number to be
  // refused.
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0, 0}),
            std::vector<int>(c[0].connectable, c[0].connectable + 5));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0, 0}),
            std::vector<int>(c[2].connectable, c[2].connectable + 5));
  // One listener call for each of the three setConnectable calls, however many contacts they mark.
  EXPECT_EQ(changes + 3, listener.changes);
  // A bad application number is refused and changes nothing.
  model()->setConnectable(5, "alice bob");
  EXPECT_EQ(0, c[1].connectable[1]);
}

// A contact that goes offline is not reachable until a later list names it again: the gate's
// status never shows an offline contact as connectable.
TEST_F(SkypeModelTest, AContactGoingOfflineIsNoLongerConnectable) {
  listContacts("alice,bob");
  model()->selectNextUser();  // bob
  messenger->notify("USER bob ONLINESTATUS ONLINE");
  model()->setConnectable(0, "bob");
  model()->setConnectable(2, "alice bob");
  EXPECT_EQ(1, model()->isSelectedUserConnectable());
  messenger->notify("USER bob ONLINESTATUS OFFLINE");
  EXPECT_EQ(1, model()->getSelectedUserStatus());
  EXPECT_EQ(0, model()->isSelectedUserConnectable());
  EXPECT_EQ(1, model()->contacts()[0].connectable[2]);  // alice stays as she was
  messenger->notify("USER bob ONLINESTATUS ONLINE");
  EXPECT_EQ(0, model()->isSelectedUserConnectable());  // until the next list
  model()->setConnectable(0, "bob");
  EXPECT_EQ(1, model()->isSelectedUserConnectable());
}

TEST_F(SkypeModelTest, AllowedPeerDependsOnEnableUser) {
  // Not handed to the model anywhere: once the object is constructed, the model's answers below
  // follow its enableUser.
  TestSettings settings;
  listContacts("alice,bob");
  settings.enableUser = 0;
  // After a new list the selection is at index 0, and with enableUser 0 only the selected contact
  // is allowed.
  EXPECT_EQ(1, model()->isAllowedPeer("alice"));  // selected
  EXPECT_EQ(0, model()->isAllowedPeer("bob"));
  EXPECT_EQ(0, model()->isAllowedPeer("eve"));
  // Takes effect at the next question, since the setting is read on each call. Now every contact
  // is allowed, but a name outside the list is still refused.
  settings.enableUser = 1;
  EXPECT_EQ(1, model()->isAllowedPeer("alice"));
  EXPECT_EQ(1, model()->isAllowedPeer("bob"));
  EXPECT_EQ(0, model()->isAllowedPeer("eve"));
  // Empties the contact list, so alice is refused under both settings.
  model()->reset();
  EXPECT_EQ(0, model()->isAllowedPeer("alice"));
  settings.enableUser = 0;
  EXPECT_EQ(0, model()->isAllowedPeer("alice"));
}

TEST_F(SkypeModelTest, ResetEmptiesEverythingAndNotifies) {
  answers = {{"SEARCH FRIENDS", {"USERS alice,bob"}},
             {"GET CURRENTUSERHANDLE", {"CURRENTUSERHANDLE me"}}};
  attach();
  messenger->notify("USERSTATUS ONLINE");
  // Moves the selection off 0, and the lines above set presence and handle, so that each value
  // checked after the reset really had to change.
  model()->selectNextUser();
  int changes = listener.changes;
  model()->reset();
  EXPECT_EQ(0, model()->getAttachStatus());
  EXPECT_EQ(1, model()->getOnlineStatus());
  EXPECT_STREQ("", model()->getCurrentUser());
  EXPECT_EQ(0, model()->getSelectedIndex());
  EXPECT_TRUE(model()->contacts().empty());
  // All fields are cleared under a single listener call.
  EXPECT_EQ(changes + 1, listener.changes);
}

TEST_F(SkypeModelTest, NamesAreCutToTheFieldAndStillMatched) {
  std::string longName(60, 'n');
  listContacts("short," + longName);
  ASSERT_EQ(2u, model()->contacts().size());
  EXPECT_EQ(longName.substr(0, 49), names()[1]);
  // The line carries all 60 letters while the contact holds 49, so the model has to compare the
  // handle in its cut form.
  messenger->notify("USER " + longName + " ONLINESTATUS ONLINE");
  EXPECT_EQ((std::vector<int>{1, 2}), presences());
  // A UTF-8 name is cut at a character boundary.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "名";  // 3 bytes each
  messenger->notify("USERS " + wide);
  // The 60 bytes exceed the limit of 49; 16 whole characters take 48, and a 17th would need 51.
  EXPECT_EQ(wide.substr(0, 48), names()[0]);
}

TEST_F(SkypeModelTest, EmptyListHoldsNoContactAndAsksOnlyTheHandle) {
  attach();
  // Drops the friends search sent on attaching, so that only the commands caused by the empty list
  // remain.
  messenger->clearCommands();
  messenger->notify("USERS ");
  scope.loop.pump(0);
  EXPECT_TRUE(model()->contacts().empty());
  EXPECT_EQ(std::vector<std::string>{"GET CURRENTUSERHANDLE"}, messenger->commands());
}

TEST_F(SkypeModelTest, CurrentUserIsTheWholeHandleUpToABlank) {
  attach();
  platform::TraceCapture traces;
  messenger->notify("CURRENTUSERHANDLE me.self more");
  // Only a blank ends the handle, so the dot stays part of it, while the trace shows the argument
  // as received.
  EXPECT_STREQ("me.self", model()->getCurrentUser());
  EXPECT_EQ(1, traces.count("QB_SKYPEMODEL::notifyCurrentUser(me.self more)\n"));
}

// Signed in as alice@a.example, a contact called alice is somebody else: its presence counts,
// and only lines for the whole own handle are ignored.
TEST_F(SkypeModelTest, AContactNamedLikeThePrefixOfTheOwnHandleKeepsItsPresence) {
  attach();
  messenger->notify("USERS alice,alice@a.example");
  messenger->notify("CURRENTUSERHANDLE alice@a.example");
  messenger->notify("USER alice ONLINESTATUS ONLINE");
  messenger->notify("USER alice@a.example ONLINESTATUS ONLINE");
  ASSERT_EQ(2u, model()->contacts().size());
  EXPECT_EQ(2, model()->contacts()[0].onlineStatus);
  EXPECT_EQ(1, model()->contacts()[1].onlineStatus);
}

TEST_F(SkypeModelTest, ReleasedModelIsNoLongerCalledByTheLink) {
  attach();
  QB_SKYPEMODEL::releaseInstance();
  // The link still accepts the notification with 1, although the model is no longer among its
  // users.
  EXPECT_EQ(1, messenger->notify("USERS a,b"));
  // exists() is asked because getInstance() would create a new model; it also shows that the
  // notification did not bring one back.
  EXPECT_FALSE(QB_SKYPEMODEL::exists());
}

}  // namespace
