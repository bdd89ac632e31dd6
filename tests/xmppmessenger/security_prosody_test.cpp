// What xmppmessenger refuses: a server whose certificate it cannot trust for the domain, a
// wrong password, a plain connection, a bytestream or a subscription from a stranger.

#include <signal.h>

#include <string>

#include "xmpp_test_base.h"

namespace xmpptest {
namespace {

using messenger_test::BusClient;

// Adds carol, who can sign in on a.example but has no subscription with bob, to play the stranger.
class SecurityTest : public XmppTest {
 protected:
  Prosody::Options options() override {
    Prosody::Options o = XmppTest::options();
    o.accounts.push_back({"carol", "a.example", "carol-pw"});
    return o;
  }
  // Nothing of the sign-in may have reached the server.
  void expectNoSignIn() {
    // Looks in the server's log rather than the messenger's, so the check does not depend on what
    // the messenger says about itself.
    std::string log = server_.log();
    EXPECT_EQ(std::string::npos, log.find("Authenticated as")) << log;
  }
};

// A certificate the messenger cannot trust is refused again at every attempt, with backoff: it
// may be someone on the line, who can be gone in a minute, so the messenger stays up.
void expectRefusedAndTriedAgain(MessengerProcess& m, const std::string& detail) {
  EXPECT_TRUE(waitUntil([&] { return m.countLog("certificate refused: ") >= 2; })) << m.log();
  EXPECT_TRUE(m.running()) << m.log();
  EXPECT_NE(std::string::npos, m.log().find(detail)) << m.log();
  EXPECT_EQ(1, m.countLog("; trying again in 1 s")) << m.log();
  EXPECT_EQ(1, m.countLog("; trying again in 2 s")) << m.log();
  EXPECT_EQ(0, m.countLog("signed in as"));
}

TEST_F(SecurityTest, ACertificateFromAnotherCaIsRefusedAndTriedAgainLater) {
  ASSERT_TRUE(alice_.start(dir("alice"), "alice@a.example", "alice-pw", server_.port(),
                           server_.otherCaFile()));
  expectRefusedAndTriedAgain(alice_, "issued by " + server_.otherCaFile());
  expectNoSignIn();
}

TEST_F(SecurityTest, ADirectTlsCertificateFromAnotherCaIsRefusedToo) {
  ASSERT_TRUE(alice_.start(dir("alice"), "alice@a.example", "alice-pw", server_.directPort(),
                           server_.otherCaFile(), "TLS = direct\n"));
  expectRefusedAndTriedAgain(alice_, "issued by " + server_.otherCaFile());
  expectNoSignIn();
}

TEST_F(SecurityTest, DirectTlsSignsIn) {
  ASSERT_TRUE(alice_.start(dir("alice"), "alice@a.example", "alice-pw", server_.directPort(),
                           server_.caFile(), "TLS = direct\n"));
  // The text stops after "TLS1." so that the minor version negotiated does not matter.
  EXPECT_TRUE(alice_.waitLog("signed in as alice@a.example/pontra (TLS1.")) << alice_.log();
}

TEST_F(SecurityTest, AWrongPasswordIsRefusedWithoutRetrying) {
  ASSERT_TRUE(alice_.start(dir("alice"), "alice@a.example", "not-the-password", server_.port(),
                           server_.caFile()));
  EXPECT_EQ(1, alice_.waitExit()) << alice_.log();
  EXPECT_EQ(1, alice_.countLog("sign-in refused: not authorized")) << alice_.log();
  // The refused password must not turn up in the log either.
  EXPECT_EQ(std::string::npos, alice_.log().find("not-the-password"));
  expectNoSignIn();
}

TEST_F(SecurityTest, APasswordFileOthersCanReadIsRefused) {
  // This start is there to get the configuration and the password file written; the process is
  // killed before the mode is changed.
  ASSERT_TRUE(
      alice_.start(dir("alice"), "alice@a.example", "alice-pw", server_.port(), server_.caFile()));
  alice_.kill();
  ASSERT_EQ(0, ::chmod((dir("alice") + "/password").c_str(), 0644));
  std::string out = dir("out.log");
  // Spawned directly on the same ini, so that it meets the password file with its loosened mode.
  pid_t pid = spawn({XMPPMESSENGER_BINARY, "--config", dir("alice") + "/x.ini"}, out);
  // A bad start ends with 2, a refused sign-in with 1.
  EXPECT_EQ(2, testsupport::waitExit(pid));
  EXPECT_NE(std::string::npos, readFile(out).find("group or others can read it (mode 0644)"))
      << readFile(out);
  EXPECT_EQ(std::string::npos, readFile(out).find("alice-pw"));
}

// A stranger (not in bob's roster) asks bob for a bytestream of an application bob created:
// refused with an error and a log line, and bob's gateway hears nothing of it.
TEST_F(SecurityTest, AStrangersBytestreamIsRefusedAndTheGatewaySeesNothing) {
  startPair();
  BusClient b(bob_.desktop(), scope_.loop);
  ASSERT_TRUE(b.attach());
  ASSERT_EQ(1, b.send(std::string("CREATE APPLICATION ") + kApp));
  ASSERT_TRUE(b.waitText(std::string("CREATE APPLICATION ") + kApp));
  // Clears the answers to bob's own commands, so that any text found later came after the
  // stranger's requests.
  b.texts.clear();
  std::string out = dir("peer.log");
  // The target is a full JID because the requests must reach this one messenger. The application
  // is the one bob created, so the refusal cannot be for an unknown application.
  pid_t peer =
      spawn({peerBinary(), "open", "carol@a.example", "carol-pw", std::to_string(server_.port()),
             server_.caFile(), "bob@b.example/pontra", kApp},
            out);
  // The peer exits with 0 only when all three requests were answered with an error; 3 means
  // another outcome and 4 a failed sign-in.
  EXPECT_EQ(0, testsupport::waitExit(peer, 20000)) << readFile(out);
  EXPECT_NE(std::string::npos, readFile(out).find("answer 1: error")) << readFile(out);
  // Answer 1 belongs to the in-band request and answer 3 to the SOCKS5 one. Answer 2, for the
  // chunk of an unknown stream, is covered by the exit code.
  EXPECT_NE(std::string::npos, readFile(out).find("answer 3: error")) << readFile(out);
  EXPECT_TRUE(
      bob_.waitLog("refused bytestream from carol@a.example/peer: not a contact with "
                   "subscription both"))
      << bob_.log();
  EXPECT_EQ(std::string::npos, bob_.log().find("over socks5")) << bob_.log();
  // No such text is expected; the wait gives a late message 300 ms to arrive before the list is
  // checked.
  b.waitText("(settle)", 300);
  EXPECT_TRUE(b.texts.empty()) << b.texts.front();
  EXPECT_NE(std::string::npos, bob_.ctl("status").find("streams: 0"));
}

TEST_F(SecurityTest, ASubscriptionRequestFromAStrangerIsRefused) {
  // Only alice is on the accept list, so carol's request has to be refused.
  ASSERT_TRUE(bob_.start(dir("bob"), "bob@b.example", "bob-pw", server_.port(), server_.caFile(),
                         "ACCEPT = alice@a.example\n"));
  ASSERT_TRUE(bob_.waitLog("signed in as"));
  // In this mode the peer asks bob for a subscription and stays for 10 seconds, unless it is
  // stopped sooner.
  pid_t peer = spawn({peerBinary(), "stay", "carol@a.example", "carol-pw",
                      std::to_string(server_.port()), server_.caFile(), "bob@b.example", "10"},
                     dir("peer.log"));
  EXPECT_TRUE(bob_.waitLog("refused subscription from carol@a.example")) << bob_.log();
  EXPECT_EQ(std::string::npos, bob_.ctl("contacts").find("carol@a.example both"));
  ::kill(peer, SIGTERM);
  // Reaps the child; its status is not checked, as the signal ended it.
  testsupport::waitExit(peer);
}

// A server that offers PLAIN and no SCRAM-SHA-1 (as one that moved on to SCRAM-SHA-256 may):
// the password itself goes to it only when the user allowed that.
class PlainOnlyTest : public XmppTest {
 protected:
  Prosody::Options options() override {
    Prosody::Options o = XmppTest::options();
    o.extraConfig = "disable_sasl_mechanisms = { 'SCRAM-SHA-1', 'SCRAM-SHA-1-PLUS', 'DIGEST-MD5' }";
    return o;
  }
};

TEST_F(PlainOnlyTest, PlainIsUsedOnlyWhenAllowedAndTheRefusalSaysWhy) {
  ASSERT_TRUE(
      alice_.start(dir("alice"), "alice@a.example", "alice-pw", server_.port(), server_.caFile()));
  EXPECT_EQ(1, alice_.waitExit()) << alice_.log();
  EXPECT_EQ(1, alice_.countLog("sign-in refused: the server offers PLAIN; this messenger signs in "
                               "with SCRAM-SHA-1, and with PLAIN (which hands the server the "
                               "password itself) only when ALLOWPLAIN = 1"))
      << alice_.log();
  EXPECT_EQ(std::string::npos, server_.log().find("Authenticated as")) << server_.log();
  ASSERT_TRUE(alice_.start(dir("alice2"), "alice@a.example", "alice-pw", server_.port(),
                           server_.caFile(), "ALLOWPLAIN = 1\n"));
  EXPECT_TRUE(alice_.waitLog("signed in as alice@a.example/pontra")) << alice_.log();
}

class WrongNameTest : public XmppTest {
 protected:
  Prosody::Options options() override {
    Prosody::Options o = XmppTest::options();
    // Changes only the name. Alice gets the server's own CA file below, so the issuer is accepted
    // and the name alone causes the refusal.
    o.certificateNames = "DNS:other.example";
    return o;
  }
};

TEST_F(WrongNameTest, ACertificateForAnotherNameIsRefused) {
  ASSERT_TRUE(
      alice_.start(dir("alice"), "alice@a.example", "alice-pw", server_.port(), server_.caFile()));
  expectRefusedAndTriedAgain(alice_, "expected a certificate for a.example");
  EXPECT_EQ(std::string::npos, server_.log().find("Authenticated as"));
}

}  // namespace
}  // namespace xmpptest
