#pragma once
// Ground for the tests against a real XMPP server: a Prosody of our own on 127.0.0.1 (random
// ports, a temporary folder, a CA and certificates made at run time with openssl, accounts made
// with prosodyctl), xmppmessenger processes with their configuration and log, a TCP proxy that
// can cut or freeze the line between a messenger and the server, and the test peer program.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xmpptest {

// Whether prosody, prosodyctl and openssl are there; tests skip without them.
bool haveServerTools();
int freePort();
// Runs argv with output to logPath; returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath);
// Runs a shell command; true when it exits 0.
bool shell(const std::string& command);
std::string readFile(const std::string& path);
// Polls until done() or timeoutMs (pumping the test's manual loop meanwhile); true when done.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 15000);

class Prosody {
 public:
  struct Account {
    std::string user, host, password;
  };
  struct Options {
    std::vector<Account> accounts;
    // The names on the server's certificate (signed by caFile()).
    std::string certificateNames = "DNS:a.example,DNS:b.example";
    int hibernationSeconds = 60;
    // Lines for the global part of the server's configuration.
    std::string extraConfig;
    // Stream management (resumption); off, a lost connection ends the session.
    bool streamManagement = true;
  };
  ~Prosody();
  // Makes the CAs and certificates, the configuration and the accounts in dir and starts the
  // server; false (with the reason in error()) when anything fails.
  bool start(const std::string& dir, const Options& options);
  void stop();
  // Ends the server with this signal (SIGKILL: it says no goodbye) and waits for its end.
  void end(int signal);
  // Stops the server and starts it again on the same ports, with the same accounts.
  bool restart();
  int port() const { return port_; }
  int directPort() const { return directPort_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  // A CA that issued nothing this server shows.
  std::string otherCaFile() const { return dir_ + "/other-ca.pem"; }
  std::string log() const { return readFile(dir_ + "/prosody.log"); }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  int port_ = 0, directPort_ = 0;
  pid_t pid_ = -1;
};

class MessengerProcess {
 public:
  ~MessengerProcess();
  // Writes dir/x.ini (the [XMPP] section: JID, the password file, SERVER 127.0.0.1, the port,
  // CAFILE, DESKTOP dir/desk, CONTROL dir/ctl, LOCALSTREAMHOSTS 1 unless extra names it, then
  // extra lines) and starts xmppmessenger.
  bool start(const std::string& dir, const std::string& jid, const std::string& password, int port,
             const std::string& caFile, const std::string& extra = "", bool verbose = true);
  std::string log() const { return readFile(dir_ + "/log"); }
  bool waitLog(const std::string& text, int timeoutMs = 15000) const;
  int countLog(const std::string& text) const;
  // xmppmessenger ctl VERB; the output (stdout) and *code the exit code.
  std::string ctl(const std::string& verb, int* code = nullptr) const;
  // Waits for the process to end on its own; its exit code (-1 on timeout, then killed).
  int waitExit(int timeoutMs = 15000);
  // ctl quit and its exit code.
  int quit();
  void kill();
  // Whether the process is still there (it has not ended or died).
  bool running();
  // The wait status running() saw when the process had ended.
  int endStatus() const { return endStatus_; }
  const std::string& desktop() const { return desktop_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_, desktop_;
  pid_t pid_ = -1;
  int endStatus_ = 0;
};

// A TCP relay from a port of its own to the server. cut(): every relayed connection is closed
// and new ones are closed at once; freeze(): nothing moves and new ones are closed at once, as
// on a line that drops everything; restore() undoes either.
class TcpProxy {
 public:
  ~TcpProxy();
  bool start(int targetPort);
  void stop();
  // Stops the server and starts it again on the same ports, with the same accounts.
  bool restart();
  int port() const { return port_; }
  void cut();
  void freeze();
  void restore();
  // New connections go to this port from now on.
  void setTarget(int port) { target_ = port; }
  // A man in the middle: the server's offer of STARTTLS is taken out of what it sends.
  void stripStartTls(bool on) { strip_ = on; }
  int connectionsAccepted() const { return accepted_; }

 private:
  void run();
  enum class Mode { kPass, kCut, kFrozen };
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> target_{0};
  std::atomic<bool> strip_{false};
  int wake_[2] = {-1, -1};
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The test peer program (tests/xmppmessenger/peer_main.cpp).
std::string peerBinary();

// Whether Debian's python3 has slixmpp, on which the hostile peer runs.
bool haveSlixmpp();
// The peer on slixmpp (tests/e2e_xmpp/xmpp_peer.py) signed in as jid/resource (password file
// in dir) to the server on 127.0.0.1:port, running command; its output in *out (a JSON line
// per result), its exit code (-1 when it ran out of time).
int runSlixmpp(const std::string& dir, const std::string& jid, const std::string& password,
               const std::string& resource, int port, const std::string& caFile,
               const std::vector<std::string>& command, std::string* out, int timeoutMs = 30000);
// The value of "key" in JSON text: a string's contents or a number as written; "" when absent.
std::string jsonField(const std::string& json, const std::string& key);

}  // namespace xmpptest
