#pragma once
// Where the account's server is: the DNS service records of the domain (_xmpp-client._tcp for
// STARTTLS, _xmpps-client._tcp for TLS from the first byte), in the order they ask for, or the
// domain itself when it has none; SERVER or PORT in the settings name the place instead. The
// lookup runs on a thread of its own (the name service may take seconds); the rest is plain
// functions, on the loop thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "xmppconfig.h"

namespace xmpp {

struct SrvRecord {
  int priority = 0;
  int weight = 0;
  int port = 0;
  std::string target;  // without the trailing dot; "." when the service is not offered
};

struct ServerEndpoint {
  std::string host;
  int port = 0;
  bool directTls = false;
  bool fromSrv = false;
};

// The SRV records of a DNS answer (wire format). 1, or 0 when the answer is malformed.
int parseSrvAnswer(const unsigned char* answer, int length, std::vector<SrvRecord>* records);

// The order to try the records in: lowest priority first, and within one priority a weighted
// random pick after another (random(n) gives 0 to n inclusive).
std::vector<SrvRecord> orderSrv(std::vector<SrvRecord> records,
                                const std::function<unsigned(unsigned)>& random);

// What one lookup found: the records, and whether the name exists at all.
struct SrvAnswer {
  bool answered = false;  // the DNS answered (records may be empty)
  std::vector<SrvRecord> records;
};

// The places to try, in order, for a configuration and what its domain's two lookups found;
// empty with *why when the records say the domain offers no client service.
std::vector<ServerEndpoint> serverEndpoints(const XmppConfig& config, const SrvAnswer& startTls,
                                            const SrvAnswer& directTls,
                                            const std::function<unsigned(unsigned)>& random,
                                            std::string* why);

// Whether a configuration looks the server up at all (neither SERVER nor PORT named).
inline bool looksUpServer(const XmppConfig& config) {
  return !config.serverGiven;
}

// Both lookups for a domain on a helper thread; the pipe turns readable when they are done.
struct SrvJob {
  int pipe[2] = {-1, -1};
  std::string domain;
  bool wantStartTls = true, wantDirectTls = true;
  SrvAnswer startTls, directTls;

  SrvJob() = default;
  SrvJob(const SrvJob&) = delete;
  SrvJob& operator=(const SrvJob&) = delete;
  ~SrvJob();

  // null when no pipe could be made. The thread holds the job until it ends.
  static std::shared_ptr<SrvJob> start(const std::string& domain, bool startTls, bool directTls);

 private:
  void run();
};

}  // namespace xmpp
