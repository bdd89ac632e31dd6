/*
 * Runs one getaddrinfo call on a detached thread, which fills in addresses or error and then
 * writes a byte to the pipe. Thread and caller share the job, so the pipe closes once both have
 * let go.
 */
#include "resolvejob.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace xmpp {

ResolveJob::~ResolveJob() {
  for (int fd : pipe)
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<ResolveJob> ResolveJob::start(const std::string& host, int port) {
  auto job = std::make_shared<ResolveJob>();
  job->host = host;
  job->port = port;
  if (::pipe2(job->pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::thread([job] { job->run(); }).detach();
  return job;
}

void ResolveJob::run() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    error = ::gai_strerror(rc);
  } else {
    for (addrinfo* a = list; a; a = a->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      addresses.push_back(s);
      lengths.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(list);
  }
  // Written last, and on failure too: there is no lock, so this byte is what tells the reader that
  // addresses and error are complete.
  char c = 1;
  ssize_t ignored = ::write(pipe[1], &c, 1);
  (void)ignored;
}

}  // namespace xmpp
