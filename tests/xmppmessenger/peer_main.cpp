// A scripted XMPP peer for the tests, on the messenger's own session code:
//   xmpp_test_peer open JID PASSWORD PORT CAFILE TARGET APP
//     signs in, asks TARGET (a full JID) for a bytestream of APP, in band and over SOCKS5, and
//     sends it a chunk for a stream that does not exist; prints the answers; exit 0 when all
//     three were refused.
//   xmpp_test_peer stay JID PASSWORD PORT CAFILE CONTACT SECONDS
//     signs in, subscribes to CONTACT and accepts CONTACT's request, stays SECONDS.
// The password on the command line is a test's own.

#include <gloox/iq.h>
#include <gloox/iqhandler.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base64.h"
#include "ibbelement.h"
#include "platform/loop.h"
#include "s5bquery.h"
#include "securechunks.h"
#include "stanzaid.h"
#include "xmppsession.h"

namespace {

class Peer : public xmpp::XmppSession::Listener, public gloox::IqHandler {
 public:
  void clientCreated(xmpp::XmppClient& c) override {
    client = &c;
    c.registerStanzaExtension(new xmpp::IbbElement());
    c.registerStanzaExtension(new xmpp::S5bQuery());
  }
  void sessionOnline(bool) override { online = true; }
  void sessionLost(const std::string&) override {}
  void sessionEnded(const std::string&) override {}
  void sessionRefused(const std::string&) override { refused = true; }
  void rosterChanged() override {}
  void resourceGone(const std::string&) override {}
  bool handleIq(const gloox::IQ&) override { return false; }
  void handleIqID(const gloox::IQ& iq, int context) override {
    std::string what = iq.subtype() == gloox::IQ::Result ? "result" : "error";
    std::printf("answer %d: %s\n", context, what.c_str());
    std::fflush(stdout);
    answers[context] = what;
  }
  template <typename Element>
  void ask(const std::string& to, const Element& e, int context) {
    gloox::IQ iq(gloox::IQ::Set, gloox::JID(to), xmpp::newStanzaId());
    iq.addExtension(new Element(e));
    client->ask(iq, this, context);
  }
  xmpp::XmppClient* client = nullptr;
  bool online = false, refused = false;
  std::map<int, std::string> answers;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: see the source\n");
    return 2;
  }
  std::string mode = argv[1];
  xmpp::XmppConfig config;
  config.jid = argv[2];
  std::string password = argv[3];
  config.server = "127.0.0.1";
  config.serverGiven = true;
  config.port = std::atoi(argv[4]);
  config.caFile = argv[5];
  config.resource = "peer";
  config.pingSeconds = 30;
  config.resumeSeconds = 0;
  if (mode == "stay") {
    config.subscribe = {argv[6]};
    config.accept = {argv[6]};
  }
  xmpp::XmppLoop loop;
  platform::setLoop(&loop);
  Peer peer;
  xmpp::XmppSession session(loop, config, password, peer, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  session.start();
  if (!loop.runUntil([&] { return peer.online || peer.refused; }, 15000) || !peer.online) return 4;
  if (mode == "stay") {
    loop.runFor(std::atoi(argv[7]) * 1000);
    session.stop();
    return 0;
  }
  peer.ask(argv[6], xmpp::IbbElement::open("peer-sid", 65535, argv[7]), 1);
  peer.ask(argv[6], xmpp::IbbElement::data("no-such-sid", 0, xmpp::encodeBase64("t0")), 2);
  // A well-formed SOCKS5 request, key and all, with a streamhost of its own.
  peer.ask(argv[6],
           xmpp::S5bQuery::request("peer-s5b-sid", {{peer.client->jid().full(), "127.0.0.1", 9}},
                                   argv[7], xmpp::newStreamKey()),
           3);
  loop.runUntil([&] { return peer.answers.size() == 3; }, 10000);
  session.stop();
  return peer.answers[1] == "error" && peer.answers[2] == "error" && peer.answers[3] == "error" ? 0
                                                                                                : 3;
}
