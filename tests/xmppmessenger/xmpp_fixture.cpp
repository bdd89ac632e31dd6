#include "xmpp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/loop.h"

namespace xmpptest {
namespace {

// Taken from the steady clock, so a change of the system time cannot stretch or shorten a
// deadline.
std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reaps the child by polling every 10 ms and returns its exit code. A child ended by a signal, a
// failed waitpid and a timeout all give -1, so callers cannot tell these apart. On timeout the
// child is killed and reaped here, so its pid must not be used afterwards.
int waitPid(pid_t pid, int timeoutMs) {
  std::int64_t end = nowMs() + timeoutMs;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (nowMs() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
}

// Tells whether something accepts connections on the loopback port. The probe connection is closed
// at once, so the server sees a client that comes and goes without a word.
bool connectable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool haveServerTools() {
  return shell("command -v prosody && command -v prosodyctl && command -v openssl");
}

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the server can bind the number
// itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// execv does no PATH search, so argv[0] must be a path to the program. The pid comes back as soon
// as the fork is done; a program that cannot be executed shows up later as exit code 127 from
// waitPid().
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Appending keeps the output of earlier runs that used the same log. If the log cannot be
  // opened, the child keeps the output it inherited.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

bool shell(const std::string& command) {
  // The parentheses make the redirection cover a whole chain such as "a && b", not just its last
  // command.
  std::string quiet = "(" + command + ") >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

// A missing file reads as an empty string, so a log can be polled before its process has created
// it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A test's bus clients keep being served while it waits: a client that is not read fills its
// socket, and the messenger then takes it for gone.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  // Only a manual loop needs pumping from here; without one the wait simply sleeps 20 ms between
  // checks.
  auto* manual =
      platform::hasLoop() ? dynamic_cast<platform::ManualLoop*>(&platform::loop()) : nullptr;
  std::int64_t end = nowMs() + timeoutMs;
  while (!done()) {
    // One last check after the deadline, so a condition met during the final pump or sleep still
    // counts.
    if (nowMs() > end) return done();
    if (manual)
      manual->pump(20);
    else
      ::usleep(20000);
  }
  return true;
}

std::string peerBinary() {
  return XMPP_TEST_PEER_BINARY;
}

bool haveSlixmpp() {
  return shell("/usr/bin/python3 -c 'import slixmpp'");
}

int runSlixmpp(const std::string& dir, const std::string& jid, const std::string& password,
               const std::string& resource, int port, const std::string& caFile,
               const std::vector<std::string>& command, std::string* out, int timeoutMs) {
  ::mkdir(dir.c_str(), 0700);
  std::string pw = dir + "/password-" + jid;
  std::ofstream(pw) << password << "\n";
  ::chmod(pw.c_str(), 0600);
  std::vector<std::string> argv = {"/usr/bin/python3", XMPP_SLIXMPP_PEER, "--jid", jid};
  for (const char* a : {"--password-file", pw.c_str(), "--resource", resource.c_str(),
                               "--ca", caFile.c_str(), "--server", "127.0.0.1"})
    argv.push_back(a);
  argv.push_back("--port");
  argv.push_back(std::to_string(port));
  argv.insert(argv.end(), command.begin(), command.end());
  std::string log =
      dir + "/slixmpp-" + std::to_string(::getpid()) + "-" + std::to_string(nowMs()) + ".log";
  int code = waitPid(spawn(argv, log), timeoutMs);
  if (out) *out = readFile(log);
  return code;
}

std::string jsonField(const std::string& json, const std::string& key) {
  std::string quoted = "\"" + key + "\": ";
  std::size_t at = json.find(quoted);
  if (at == std::string::npos) return "";
  at += quoted.size();
  if (at < json.size() && json[at] == '"') {
    std::string value;
    for (std::size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
      if (json[i] == '\\' && i + 1 < json.size()) ++i;
      value += json[i];
    }
    return value;
  }
  std::size_t end = json.find_first_of(",}]\n", at);
  return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// ---- Prosody ------------------------------------------------------------------------------

Prosody::~Prosody() {
  stop();
}

bool Prosody::start(const std::string& dir, const Options& options) {
  dir_ = dir;
  port_ = freePort();
  directPort_ = freePort();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string d = "cd '" + dir + "' && ";
  bool ok =
      shell(d + "openssl req -x509 " + ec +
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
      shell(d + "openssl req -x509 " + ec +
            " -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=OtherCA"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
      shell(d + "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=server") &&
      shell(d + "printf 'subjectAltName=" + options.certificateNames +
            "\\n' > ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
            "-CAcreateserial -out server.pem -days 2 -extfile ext.cnf");
  if (!ok) {
    error_ = "openssl could not make the certificates";
    return false;
  }
  std::set<std::string> hosts;
  for (const Account& a : options.accounts) hosts.insert(a.host);
  std::ostringstream cfg;
  cfg << "run_as_root = true\ndaemonize = false\n"
      << "pidfile = '" << dir << "/prosody.pid'\n"
      << "data_path = '" << dir << "/data'\n"
      << "log = { info = '" << dir << "/prosody.log' }\n"
      << "interfaces = { '127.0.0.1' }\n"
      << "c2s_ports = { " << port_ << " }\n"
      << "c2s_direct_tls_ports = { " << directPort_ << " }\n"
      << "s2s_ports = { }\nhttp_ports = { }\nhttps_ports = { }\n"
      << "modules_enabled = { 'roster', 'saslauth', 'tls', 'disco', 'ping'"
      << (options.streamManagement ? ", 'smacks'" : "") << " }\n"
      << "modules_disabled = { 's2s', 'limits' }\n"
      << "c2s_require_encryption = true\nallow_registration = false\n"
      << "authentication = 'internal_hashed'\nstorage = 'internal'\n"
      << "smacks_hibernation_time = " << options.hibernationSeconds << "\n"
      << options.extraConfig << "\n"
      << "certificates = '" << dir << "/certs'\n"
      << "ssl = { certificate = '" << dir << "/server.pem'; key = '" << dir << "/server.key' }\n";
  for (const std::string& h : hosts) cfg << "VirtualHost '" << h << "'\n";
  ::mkdir((dir + "/data").c_str(), 0700);
  ::mkdir((dir + "/certs").c_str(), 0700);
  std::ofstream(dir + "/prosody.cfg.lua") << cfg.str();
  std::string config = dir + "/prosody.cfg.lua";
  std::vector<pid_t> registering;
  for (const Account& a : options.accounts)
    registering.push_back(
        spawn({"/usr/bin/prosodyctl", "--config", config, "register", a.user, a.host, a.password},
              dir + "/prosodyctl.log"));
  for (pid_t p : registering)
    if (waitPid(p, 30000) != 0) {
      error_ = "prosodyctl register failed: " + readFile(dir + "/prosodyctl.log");
      return false;
    }
  return restart();
}

// Also the last step of start(), where stop() finds no process and does nothing. It succeeds only
// when both the STARTTLS and the direct TLS port accept connections, so a messenger can be started
// right after it.
bool Prosody::restart() {
  stop();
  pid_ = spawn({"/usr/bin/prosody", "--config", dir_ + "/prosody.cfg.lua"}, dir_ + "/prosody.out");
  if (!waitUntil([&] { return connectable(port_) && connectable(directPort_); }, 15000)) {
    error_ = "prosody did not start: " + readFile(dir_ + "/prosody.out") + log();
    return false;
  }
  return true;
}

void Prosody::stop() {
  end(SIGTERM);
}

void Prosody::end(int signal) {
  if (pid_ < 0) return;
  ::kill(pid_, signal);
  waitPid(pid_, 10000);
  pid_ = -1;
}

// ---- xmppmessenger ------------------------------------------------------------------------

MessengerProcess::~MessengerProcess() {
  kill();
}

bool MessengerProcess::start(const std::string& dir, const std::string& jid,
                             const std::string& password, int port, const std::string& caFile,
                             const std::string& extra, bool verbose) {
  dir_ = dir;
  desktop_ = dir + "/desk";
  ::mkdir(dir.c_str(), 0700);
  ::mkdir(desktop_.c_str(), 0700);
  std::string pw = dir + "/password";
  std::ofstream(pw) << password << "\n";
  ::chmod(pw.c_str(), 0600);
  std::ofstream(dir + "/x.ini") << "[XMPP]\nJID = " << jid << "\nPASSWORDFILE = password\n"
                                << "SERVER = 127.0.0.1\nPORT = " << port << "\nCAFILE = " << caFile
                                << "\nDESKTOP = desk\nCONTROL = " << dir
                                << "/ctl\n"
                                // Both messengers and the server share this machine.
                                << (extra.find("LOCALSTREAMHOSTS") == std::string::npos
                                        ? "LOCALSTREAMHOSTS = 1\n"
                                        : "")
                                << extra;
  std::vector<std::string> argv = {XMPPMESSENGER_BINARY, "--config", dir + "/x.ini"};
  if (verbose) argv.push_back("--verbose");
  pid_ = spawn(argv, dir + "/log");
  return pid_ > 0;
}

bool MessengerProcess::waitLog(const std::string& text, int timeoutMs) const {
  return waitUntil([&] { return log().find(text) != std::string::npos; }, timeoutMs);
}

int MessengerProcess::countLog(const std::string& text) const {
  std::string all = log();
  int n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// The verb is split at white space, so "a b" becomes two arguments and an argument cannot itself
// contain a space. The result holds stderr as well as stdout, since spawn() sends both to the
// file.
std::string MessengerProcess::ctl(const std::string& verb, int* code) const {
  // Removed before each call because spawn() appends; otherwise the answer would begin with that
  // of the previous call.
  std::string out = dir_ + "/ctl.out";
  ::unlink(out.c_str());
  std::vector<std::string> argv = {XMPPMESSENGER_BINARY, "ctl", "--config", dir_ + "/x.ini"};
  std::istringstream words(verb);
  for (std::string w; words >> w;) argv.push_back(w);
  int rc = waitPid(spawn(argv, out), 10000);
  if (code) *code = rc;
  return readFile(out);
}

// The pid is forgotten whatever the outcome, so a second call returns -1 at once.
int MessengerProcess::waitExit(int timeoutMs) {
  if (pid_ < 0) return -1;
  int rc = waitPid(pid_, timeoutMs);
  pid_ = -1;
  return rc;
}

// The result of the ctl call is not looked at: if the request never arrives, waitExit() times out,
// kills the messenger and returns -1.
int MessengerProcess::quit() {
  ctl("quit");
  return waitExit();
}

bool MessengerProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  endStatus_ = status;
  pid_ = -1;
  return false;
}

// SIGKILL gives the messenger no chance to sign out or tidy up, as in a crash.
void MessengerProcess::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  waitPid(pid_, 5000);
  pid_ = -1;
}

// ---- TcpProxy -----------------------------------------------------------------------------

TcpProxy::~TcpProxy() {
  stop();
}

// The listening socket and the wake pipe must exist before the thread starts, since run() polls
// both from its first round.
bool TcpProxy::start(int targetPort) {
  target_ = targetPort;
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16))
    return false;
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Non-blocking, so that draining the pipe in run() ends when it is empty instead of hanging.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

// The flag is set before the byte is written, so the woken thread sees it. The descriptors are
// closed only after the join, while nothing polls them any more.
void TcpProxy::stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  char c = 1;
  ssize_t ignored = ::write(wake_[1], &c, 1);
  (void)ignored;
  thread_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// The sockets are closed by the relay thread, so they may still be open for a moment when this
// returns.
void TcpProxy::cut() {
  mode_ = Mode::kCut;
  char c = 1;
  ssize_t ignored = ::write(wake_[1], &c, 1);
  (void)ignored;
}

void TcpProxy::freeze() {
  mode_ = Mode::kFrozen;
}

// The wake byte ends a poll that was set up without the relayed sockets, so traffic resumes
// without waiting for its timeout.
void TcpProxy::restore() {
  mode_ = Mode::kPass;
  char c = 1;
  ssize_t ignored = ::write(wake_[1], &c, 1);
  (void)ignored;
}

namespace {

// The <starttls/> element of a stream features element, taken out.
std::string withoutStartTls(std::string bytes) {
  std::size_t at = bytes.find("<starttls");
  if (at == std::string::npos) return bytes;
  std::size_t end = bytes.find("</starttls>", at);
  std::size_t close = bytes.find('>', at);
  if (close != std::string::npos && bytes[close - 1] == '/')
    end = close + 1;
  else if (end != std::string::npos)
    end += std::strlen("</starttls>");
  else
    return bytes;
  return bytes.erase(at, end - at);
}

}  // namespace

void TcpProxy::run() {
  std::map<int, int> peer;  // each relayed socket and the other end of its pair
  std::set<int> servers;    // the ends that face the server
  auto closePair = [&](int fd) {
    int other = peer[fd];
    ::close(fd);
    ::close(other);
    peer.erase(fd);
    peer.erase(other);
    servers.erase(fd);
    servers.erase(other);
  };
  while (!stop_) {
    if (mode_ == Mode::kCut)
      while (!peer.empty()) closePair(peer.begin()->first);
    std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (mode_ == Mode::kPass)
      for (auto& [fd, other] : peer) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[1].revents) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++accepted_;
        if (mode_ != Mode::kPass) {
          ::close(client);
        } else {
          int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<std::uint16_t>(target_));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          // A stalled reader must not hold the relay (and stop()) for good.
          timeval limit{2, 0};
          ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          ::setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            peer[client] = server;
            peer[server] = client;
            servers.insert(server);
          } else {
            ::close(client);
            ::close(server);
          }
        }
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || !peer.count(fds[i].fd)) continue;
      char buf[65536];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      std::string bytes(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (strip_ && servers.count(fds[i].fd)) bytes = withoutStartTls(bytes);
      if (n <= 0 || ::send(peer[fds[i].fd], bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(bytes.size()))
        closePair(fds[i].fd);
    }
  }
  while (!peer.empty()) closePair(peer.begin()->first);
}

}  // namespace xmpptest
