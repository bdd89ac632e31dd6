#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace xmpp {

// A name lookup on a thread of its own: the name service may take seconds, and the loop keeps
// serving the desktop meanwhile. The job's pipe turns readable when the lookup has ended.
struct ResolveJob {
  int pipe[2] = {-1, -1};
  std::string host;
  int port = 0;
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  std::string error;

  ResolveJob() = default;
  ResolveJob(const ResolveJob&) = delete;
  ResolveJob& operator=(const ResolveJob&) = delete;
  ~ResolveJob();

  // Looks up host:port; null when no pipe could be made. The thread holds the job until it ends.
  static std::shared_ptr<ResolveJob> start(const std::string& host, int port);

 private:
  void run();
};

}  // namespace xmpp
