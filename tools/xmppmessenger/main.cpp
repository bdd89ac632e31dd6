// xmppmessenger: the messenger of one user on an XMPP account, for the gateway on this desktop.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "messenger/controlsocket.h"
#include "platform/folders.h"
#include "platform/terminatesignals.h"
#include "platform/trace.h"
#include "support/versionline.h"
#include "xmppconfig.h"
#include "xmpploop.h"
#include "xmppmessenger.h"

namespace {

// Printed ahead of kHelp by --help. A bad argument gets a single line pointing to --help instead
// of this text, so the error itself stays visible.
const char* const kUsage =
    "usage: xmppmessenger [--config FILE] [--verbose]\n"
    "       xmppmessenger ctl [--config FILE] status|contacts|quit\n"
    "       xmppmessenger ctl [--config FILE] presence online|away|dnd|xa\n"
    "       xmppmessenger --help | --version\n";

// Starts with a blank line because it is printed straight after kUsage. It goes out through a %s,
// so a percent sign in it would be plain text. Nothing ties the defaults, ranges and exit codes
// stated here to the code that applies them: a change to one needs the other changed by hand.
const char* const kHelp =
    "\n"
    "Signs in to one XMPP account over TLS and serves the gateway on this desktop as its\n"
    "messenger: contacts are the roster items with subscription both (handles are bare JIDs),\n"
    "presence gives their status, an application the gateway creates is advertised to the\n"
    "contacts (service discovery and entity capabilities), and a stream to a contact is a\n"
    "bytestream to the contact's resource that advertises the application: SOCKS5 straight to\n"
    "this side's own streamhost or through a proxy, else in band through the server (see\n"
    "BYTESTREAMS). Runs in the foreground; one log line per event on standard error. The\n"
    "password is never shown.\n"
    "\n"
    "Options:\n"
    "  --config FILE  the configuration (default $XDG_CONFIG_HOME/pontra/xmppmessenger.ini,\n"
    "                 ~/.config/pontra/xmppmessenger.ini when XDG_CONFIG_HOME is unset)\n"
    "  --verbose      also log every desktop command and notification\n"
    "\n"
    "Configuration: one section [XMPP]; keys in any case; relative paths are taken from the\n"
    "folder of the configuration file.\n"
    "  JID = alice@example.org    the account, a bare JID (required; at most 49 bytes)\n"
    "  PASSWORDFILE = FILE        a file holding the password on one line (required); a regular\n"
    "                             file that belongs to you and that group and others can\n"
    "                             neither read nor write\n"
    "  SERVER = HOST              host name or IPv4 address to connect to (default: what the\n"
    "                             DNS service records _xmpp-client._tcp and _xmpps-client._tcp\n"
    "                             of the JID's domain name, else the domain itself)\n"
    "  PORT = 5222                TCP port (default 5222; 5223 with TLS = direct); SERVER or\n"
    "                             PORT set: no service records are looked up\n"
    "  TLS = starttls             starttls or direct (TLS from the first byte); there is no\n"
    "                             plain sign-in. Unset: either, as the service records offer\n"
    "                             (direct first at the same priority), else starttls\n"
    "  ALLOWPLAIN = 0             1 lets the messenger sign in with PLAIN (the password itself,\n"
    "                             inside TLS) when the server offers no SCRAM-SHA-1; with 0\n"
    "                             (default) it stops and says so\n"
    "  CAFILE = FILE              PEM file of the CAs to trust for the server's certificate\n"
    "                             (default: the system trust store); the certificate must also\n"
    "                             name the JID's domain\n"
    "  RESOURCE = pontra          the resource to bind (default pontra)\n"
    "  SUBSCRIBE = JID, JID ...   contacts to ask for subscription, pre-approving theirs; their\n"
    "                             subscription requests are accepted too\n"
    "  ACCEPT = JID JID ...       JIDs whose subscription requests are accepted; every other\n"
    "                             request is refused\n"
    "  DESKTOP = FOLDER           the desktop folder (default: the desktop bus's own rule:\n"
    "                             $QB_DESKTOP, $XDG_RUNTIME_DIR/qb-desktop, ...)\n"
    "  CONTROL = PATH             the control socket (default xmppmessenger.ctl in\n"
    "                             $XDG_RUNTIME_DIR/pontra/, a folder made 0700)\n"
    "  PINGSECONDS = 30           keep-alive: a server silent this long is pinged, one silent\n"
    "                             twice as long is taken as lost (1 to 3600)\n"
    "  RESUMESECONDS = 300        how long a lost session is tried for resumption before its\n"
    "                             streams end and the messenger signs in afresh (0 to 86400);\n"
    "                             a SOCKS5 stream lives on its own connection and stays up, and\n"
    "                             ends when its contact is still offline this long (at most\n"
    "                             60 s) after the session is back\n"
    "  WINDOW = 64                the most messages in flight per in-band stream (1 to 64);\n"
    "                             below it the window follows the measured rate times the\n"
    "                             round trip, so that the server queues little\n"
    "  SOCKS5BUFFER = 0           bytes of kernel buffer per direction of a SOCKS5 connection\n"
    "                             (4096 to 16777216); 0: the kernel sizes them to the path\n"
    "                             (up to net.ipv4.tcp_rmem and tcp_wmem)\n"
    "  BYTESTREAMS = direct,proxy,ibb\n"
    "                             how streams travel, most wanted first: direct (SOCKS5 to our\n"
    "                             own streamhost), proxy (SOCKS5 through a proxy), ibb (in band,\n"
    "                             through the server, which may limit its rate)\n"
    "  PROXY = JID                the SOCKS5 proxy (default: found on the account's server by\n"
    "                             service discovery; none for none)\n"
    "  DIRECTADDRESS = IPV4       the address our own streamhost listens on and announces\n"
    "                             (default: this side's address of the connection to the server)\n"
    "  LOCALSTREAMHOSTS = 0       1 lets a contact's streamhost, or the address a proxy it names\n"
    "                             gives, be a loopback, link-local or this machine's own address\n"
    "                             (two messengers on one machine); 0 (default) never dials them\n"
    "\n"
    "Bytestreams are taken only from contacts with subscription both, for an application the\n"
    "gateway created; a roster change that ends the subscription ends the contact's streams at\n"
    "once. Roster changes are taken only from the account's own server, answers only from whom\n"
    "they were asked of. A proxy named in a contact's offer is asked for its own address and\n"
    "must show itself as a proxy. Strangers see a plain client (no application, no version).\n"
    "SOCKS5 bytestreams are encrypted and authenticated end to end with a fresh key per stream\n"
    "sent over the server connection; an altered byte ends the stream. A lost connection is\n"
    "resumed (stream management) without ending a stream; sign-in is retried with backoff from\n"
    "about 1 s up to 30 s, and up to 5 min after a refused certificate or a server without TLS\n"
    "(what someone on the line can cause).\n"
    "\n"
    "Control (xmppmessenger ctl [--config FILE] VERB, reaching the CONTROL socket):\n"
    "  status            state: online|connecting|offline, jid:, streams:, resumed:, signins:\n"
    "  contacts          one line per roster item: <bare jid> <subscription> <status word>\n"
    "  presence WORD     sets the user's presence: online, away, dnd or xa\n"
    "  quit              ends the messenger (exit 0)\n"
    "\n"
    "Log lines: \"signed in as <full jid>\", \"session lost\", \"session resumed\",\n"
    "\"streams ended: <reason>\", \"sign-in refused: <reason>\", \"certificate refused: "
    "<reason>\",\n"
    "\"refused bytestream from <jid>: <reason>\", \"refused subscription from <jid>\",\n"
    "\"contact left out: <jid> (longer than 49 bytes)\", \"contact revoked: <jid>\",\n"
    "\"presence error from <jid>: <condition>\", \"dropped a roster push from <jid>\",\n"
    "\"dropped a connection to the direct streamhost from <address>\" (repeated drops fold into\n"
    "one line per 10 s).\n"
    "\n"
    "Exit status: 0 after quit or SIGTERM/SIGINT; 1 when the server refused the account or the\n"
    "password, the CA file holds no usable certificate, or the desktop, the control socket or\n"
    "the settings folder (when the configuration lies there: it must be yours alone) cannot be\n"
    "used; 2 for a bad command line, configuration or password file.\n";

// Sends one command to a running messenger and prints its answer. The words after ctl become the
// command line, the configuration tells which control socket to use, and the first line of the
// reply decides between standard output with 0 and standard error with 1. A missing verb or an
// unusable configuration gives 2. readPasswordFile is not called on this path.
int runCtl(int argc, char** argv) {
  std::string configPath = xmpp::defaultConfigPath();
  std::string line;
  // Starts at 2 because argv[1] is the word ctl itself, already matched by main.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // The option counts only while no verb word has been taken; after that the same text is passed
    // on as part of the command.
    if (a == "--config" && i + 1 < argc && line.empty()) {
      configPath = argv[++i];
    } else {
      // Words are joined with single spaces: the arguments presence and away become the line
      // "presence away". The verb is not checked here, so an unknown one is left for the messenger
      // to answer.
      line += (line.empty() ? "" : " ") + a;
    }
  }
  if (line.empty()) {
    std::fputs("xmppmessenger ctl: needs a VERB (see --help)\n", stderr);
    return 2;
  }
  xmpp::XmppConfig config;
  std::string error;
  // Runs before the file is opened, as in main, and gives 1 rather than 2: the folder is at fault,
  // not what the configuration says.
  if (!platform::checkSettingsFolderOf(configPath, &error)) {
    std::fprintf(stderr, "xmppmessenger ctl: %s\n", error.c_str());
    return 1;
  }
  if (!xmpp::loadXmppConfig(configPath, &config, &error)) {
    std::fprintf(stderr, "xmppmessenger ctl: %s\n", error.c_str());
    return 2;
  }
  std::string reply;
  // Two kinds of failure are kept apart here. A false return means there is no reply to read and
  // error says why; a true return still may carry a refusal, which the test below finds.
  if (!messenger::ControlSocket::request(config.control, line, &reply, &error, "xmppmessenger")) {
    // No messenger reached: a failure, not a bad command line.
    std::fprintf(stderr, "xmppmessenger ctl: %s\n", error.c_str());
    return 1;
  }
  // rfind with position 0 can match only at the very start, so this is a prefix test: an OK
  // further down in a reply does not count as success.
  if (reply.rfind("OK\n", 0) == 0) {
    // Skips the three bytes of the OK line, so standard output holds just the answer and can be
    // used by scripts. A reply of nothing but that line prints nothing.
    std::fputs(reply.c_str() + 3, stdout);
    return 0;
  }
  // Whatever does not start with the OK line is shown whole, as the messenger worded it.
  std::fputs(reply.c_str(), stderr);
  return 1;
}

}  // namespace

// Runs in stages, each of which can end the program: arguments, settings folder, configuration and
// password, signals, then the messenger on its loop. The messenger is built only after both files
// have been read, so a mistake in them shows before any of its work begins.
int main(int argc, char** argv) {
  // The word is recognised only as the first argument. Anywhere later it reaches the loop below
  // and is reported as a bad argument.
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return runCtl(argc, argv);
  std::string configPath = xmpp::defaultConfigPath();
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Acts as soon as it is met: arguments after it are not looked at, while a bad one before it
    // has already ended the program with 2.
    if (a == "--help" || a == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    } else if (a == "--version") {
      std::printf("%s\n", programVersionLine().c_str());
      // Returns before any configuration is read, so the version can be asked for on a machine
      // where nothing is set up.
      return 0;
    } else if (a == "--config" && i + 1 < argc) {
      // Takes the next argument as its value and steps over it; given twice, the last one wins. As
      // the final argument it has no value, fails the condition above and ends up as a bad
      // argument.
      configPath = argv[++i];
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else {
      std::fprintf(stderr, "xmppmessenger: bad argument '%s' (see --help)\n", a.c_str());
      return 2;
    }
  }
  xmpp::XmppConfig config;
  std::string error, password;
  // Whoever could change the settings folder could hand this account to someone else.
  if (!platform::checkSettingsFolderOf(configPath, &error)) {
    std::fprintf(stderr, "xmppmessenger: %s\n", error.c_str());
    return 1;
  }
  // The order matters: the password file's path comes from the configuration, and the || stops at
  // the first failure, so error describes the step that failed.
  if (!xmpp::loadXmppConfig(configPath, &config, &error) ||
      !xmpp::readPasswordFile(config.passwordFile, &password, &error)) {
    std::fprintf(stderr, "xmppmessenger: %s\n", error.c_str());
    return 2;
  }

  // Declared before the messenger, which takes it by reference, so that it is destroyed after it.
  xmpp::XmppLoop loop;
  // Hands the loop to the platform code as a bare pointer, before the signal watch and the
  // messenger are set up.
  platform::setLoop(&loop);
  const int signalFd = platform::watchTerminateSignals();
  if (signalFd < 0) return 1;
  // The callback runs as an ordinary event of the loop and not inside a signal handler, so it may
  // call into the loop freely. Quitting with 0 makes a termination signal end like the quit
  // command, with the normal exit status.
  loop.watchReadable(signalFd, [&loop] {
    platform::drainTerminateSignals();
    loop.quit(0);
  });

  // Lives outside the block below because it is still needed once the messenger is gone.
  int code = 0;
  {
    // The inner block sets the messenger's lifetime: it is destroyed at the closing brace, while
    // the loop still exists and is still the platform's loop.
    xmpp::XmppMessenger messenger(loop, config, std::move(password), verbose);
    // The library's own lines (the desktop bus, the window) are events of this log too.
    platform::setTraceEnabled(true);
    // Installed before open() so that lines traced while opening reach the log as well. The lambda
    // holds the messenger by reference, so the sink has to be taken out before the messenger is
    // destroyed, on both ways out of this block.
    platform::setTraceSink([&messenger](const std::string& text) {
      // A copy, since the text arrives const and is trimmed below.
      std::string line = text;
      while (!line.empty() && line.back() == '\n') line.pop_back();
      // The log names the program already.
      const std::string self = "xmppmessenger: ";
      // With this, a text "xmppmessenger: ready" followed by a newline is logged as "ready". The
      // name is cut only at the start; elsewhere in the line it stays.
      if (line.rfind(self, 0) == 0) line.erase(0, self.size());
      // A text of newlines alone, or of just the program's name, has nothing left by now and is
      // dropped.
      if (!line.empty()) messenger.log(line);
    });
    if (!messenger.open(&error)) {
      messenger.log(error);
      // The return below destroys the messenger, and the sink still refers to it.
      platform::setTraceSink(nullptr);
      return 1;
    }
    messenger.start();
    // Blocks here for the whole life of the program, until something quits the loop; the value
    // becomes the exit status.
    code = loop.run();
    messenger.log(code == 0 ? "stopping" : "stopping after a refusal");
    // Comes while the sink is still set, so lines traced during the shutdown are logged too.
    messenger.stop();
    platform::setTraceSink(nullptr);
  }
  // The loop is a local of main, so the platform's pointer to it is cleared before it goes away.
  platform::setLoop(nullptr);
  return code;
}
