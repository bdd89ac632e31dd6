/*
 * Finds the addresses at which to try an XMPP server. SrvJob runs the blocking DNS queries on a
 * thread of its own and signals through a pipe; query() and parseSrvAnswer() turn each reply into
 * records. serverEndpoints() then takes both answers, orders each kind by priority and weight, and
 * merges them into one list, falling back to the domain itself when there are no records.
 */
#include "srvlookup.h"

#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

namespace xmpp {
namespace {

constexpr int kAnswerBytes = 8192;

SrvAnswer query(const std::string& name) {
  SrvAnswer answer;
  // A resolver state of its own, not the process-wide one, lets several lookups run on different
  // threads.
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return answer;
  std::vector<unsigned char> buffer(kAnswerBytes);
  int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, buffer.data(),
                     static_cast<int>(buffer.size()));
  // NXDOMAIN and NODATA are answers too: the name has no such records.
  if (n < 0) {
    answer.answered = state.res_h_errno == HOST_NOT_FOUND || state.res_h_errno == NO_DATA;
  } else {
    // The resolver may report the full length of a reply larger than the buffer; the cut keeps the
    // parser within what was stored.
    answer.answered = parseSrvAnswer(buffer.data(), std::min(n, kAnswerBytes), &answer.records);
  }
  res_nclose(&state);
  return answer;
}

// Orders one priority's records by weight (RFC 2782): those of weight 0 first, then each pick
// a random point in the running sum.
void pickByWeight(std::vector<SrvRecord> group, const std::function<unsigned(unsigned)>& random,
                  std::vector<SrvRecord>* out) {
  std::stable_partition(group.begin(), group.end(),
                        [](const SrvRecord& r) { return r.weight == 0; });
  // With weights 0, 10 and 30 the sum is 40: a point of 0 picks the first record, 1 to 10 the
  // second, 11 to 40 the third. The pick leaves the group and the sum is taken anew, so every
  // record comes out once.
  while (!group.empty()) {
    unsigned sum = 0;
    for (const SrvRecord& r : group) sum += static_cast<unsigned>(r.weight);
    unsigned point = random(sum);
    unsigned running = 0;
    std::size_t chosen = group.size() - 1;
    for (std::size_t i = 0; i < group.size(); ++i) {
      running += static_cast<unsigned>(group[i].weight);
      if (running >= point) {
        chosen = i;
        break;
      }
    }
    out->push_back(group[chosen]);
    group.erase(group.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
}

// A lone record with the root as its target is how a domain declares that it does not offer the
// service (RFC 2782), which differs from having no records.
bool notOffered(const SrvAnswer& a) {
  return a.records.size() == 1 && a.records[0].target == ".";
}

}  // namespace

// Returns 0 for a malformed reply, and *records may then hold those read before the bad one. Other
// record types in the answer, such as a CNAME on the way, are passed over.
int parseSrvAnswer(const unsigned char* answer, int length, std::vector<SrvRecord>* records) {
  records->clear();
  ns_msg message;
  if (ns_initparse(answer, length, &message) != 0) return 0;
  int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&message, ns_s_an, i, &rr) != 0) return 0;
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
    const unsigned char* data = ns_rr_rdata(rr);
    // Three 16-bit numbers and a target name of at least one byte make 7.
    if (ns_rr_rdlen(rr) < 7) return 0;
    SrvRecord r;
    r.priority = ns_get16(data);
    r.weight = ns_get16(data + 2);
    r.port = ns_get16(data + 4);
    char target[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0)
      return 0;
    // dn_expand() gives the root as an empty string; it becomes "." here, which notOffered() looks
    // for.
    r.target = target[0] == '\0' ? "." : target;
    while (r.target.size() > 1 && r.target.back() == '.') r.target.pop_back();
    records->push_back(std::move(r));
  }
  return 1;
}

std::vector<SrvRecord> orderSrv(std::vector<SrvRecord> records,
                                const std::function<unsigned(unsigned)>& random) {
  // The map's ascending keys put the lowest priority number, the most wanted, first.
  std::map<int, std::vector<SrvRecord>> byPriority;
  for (SrvRecord& r : records) byPriority[r.priority].push_back(std::move(r));
  std::vector<SrvRecord> out;
  for (auto& [priority, group] : byPriority) pickByWeight(std::move(group), random, &out);
  return out;
}

std::vector<ServerEndpoint> serverEndpoints(const XmppConfig& config, const SrvAnswer& startTls,
                                            const SrvAnswer& directTls,
                                            const std::function<unsigned(unsigned)>& random,
                                            std::string* why) {
  bool direct = config.tls == TlsMode::kDirect;
  // Without an '@', find() gives npos, and npos + 1 is 0, so the whole JID is taken as the domain.
  std::string domain = config.jid.substr(config.jid.find('@') + 1);
  if (config.serverGiven) return {ServerEndpoint{config.server, config.port, direct, false}};
  // With no TLS mode configured both kinds are wanted, otherwise just the configured one.
  bool wantStart = !config.tlsGiven || !direct;
  bool wantDirect = !config.tlsGiven || direct;
  std::vector<SrvRecord> start, tls;
  if (wantStart && !notOffered(startTls)) start = orderSrv(startTls.records, random);
  if (wantDirect && !notOffered(directTls)) tls = orderSrv(directTls.records, random);
  // A refusal counts only when the other kind brought no records either; it then rules out the
  // fallback to the bare domain below.
  if (start.empty() && tls.empty() &&
      ((wantStart && notOffered(startTls)) || (wantDirect && notOffered(directTls)))) {
    *why = "the DNS service records of " + domain + " say it offers no XMPP client service";
    return {};
  }
  std::vector<ServerEndpoint> out;
  // Both kinds by priority; at the same priority TLS from the first byte, which nobody on the
  // line can strip, comes first.
  std::size_t s = 0, t = 0;
  // Start priorities 5 and 10 with TLS priorities 5 and 20 come out as TLS 5, start 5, start 10,
  // TLS 20.
  while (s < start.size() || t < tls.size()) {
    bool takeTls = t < tls.size() && (s >= start.size() || tls[t].priority <= start[s].priority);
    const SrvRecord& r = takeTls ? tls[t++] : start[s++];
    out.push_back(ServerEndpoint{r.target, r.port, takeTls, true});
  }
  if (out.empty()) out.push_back(ServerEndpoint{domain, direct ? 5223 : 5222, direct, false});
  return out;
}

SrvJob::~SrvJob() {
  for (int fd : pipe)
    if (fd >= 0) ::close(fd);
}

// The thread holds its own share of the job, so the caller may drop its pointer at any time; the
// pipe is closed when the last share goes. Null means that no pipe could be made and no lookup
// runs.
std::shared_ptr<SrvJob> SrvJob::start(const std::string& domain, bool startTls, bool directTls) {
  auto job = std::make_shared<SrvJob>();
  job->domain = domain;
  job->wantStartTls = startTls;
  job->wantDirectTls = directTls;
  if (::pipe2(job->pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::thread([job] { job->run(); }).detach();
  return job;
}

void SrvJob::run() {
  if (wantStartTls) startTls = query("_xmpp-client._tcp." + domain);
  if (wantDirectTls) directTls = query("_xmpps-client._tcp." + domain);
  // The byte goes out after both answers are stored, so whoever waits on the pipe must read them
  // only once it has come.
  char c = 1;
  ssize_t ignored = ::write(pipe[1], &c, 1);
  (void)ignored;
}

}  // namespace xmpp
