#pragma once
// The manager of a stream that carries FTP: the control connection as the plain manager has it
// (this machine connected synchronously, another on the endpoint's worker), plus one data link at a
// time whose endpoint listens on a system-chosen port or connects out, and is reused for the next
// data link.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tcp/qb_ftpcontroltext.h"
#include "tcp/qb_tcpmanager.h"

class QB_TCPMANAGERFORFTP : public QB_TCPMANAGER {
 public:
  static constexpr std::size_t kAnnouncedPorts = 16;

  explicit QB_TCPMANAGERFORFTP(int servicePort);
  ~QB_TCPMANAGERFORFTP() override;

  void closeAll() override;
  int notifyTcpConnectRequest(int port, const char* host) override;
  void notifyTcpConnectReply(int port, int code) override;
  void notifyTcpDisconnect(int port) override;
  int openDataLinkServer(int port) override;
  int notifyDataLinkConnectRequest(int port, const char* host) override;
  void notifyDataLinkConnectReply(int port, int code) override;
  void notifyDataLinkDisconnect(int port) override;

  // Where data-link listeners bind and what the rewritten FTP texts announce (network byte
  // order): 127.0.0.1, since the local FTP program runs on this machine.
  void setDataLinkBindAddress(std::uint32_t address) { dataLinkBindAddress_ = address; }
  std::uint32_t getDataLinkBindAddress() const { return dataLinkBindAddress_; }

  // The data ports this side's own FTP program named (its PORT command or 227 reply, as they
  // went out to the peer) on the control connection now running. The peer's data-link request
  // is served only for one of them, and once: otherwise the peer could reach any local port.
  // The newest kAnnouncedPorts are kept. Forgetting them forgets the control text too: a
  // control connection begins or ends.
  void addAnnouncedPort(int port);
  void forgetAnnouncedPorts();
  const std::vector<int>& getAnnouncedPorts() const { return announcedPorts_; }

  // The FTP rewriting's record of the control connection now running.
  QB_FTPCONTROLTEXT& controlText() { return controlText_; }

  // 1 when the last notifyDataLinkConnectRequest was refused by the rules above (its 0 is then
  // no failed connect); the caller writes the refusal.
  int lastRequestRefused() const { return lastRequestRefused_; }

 private:
  QB_SOCKETTCP* dataLink();
  bool controlConnectionRunning() const;
  bool takeAnnouncedPort(int port);
  int refuseDataLink(int port, const char* why);

  char nameTag2_[20];
  std::uint32_t dataLinkBindAddress_;
  std::vector<int> announcedPorts_;
  QB_FTPCONTROLTEXT controlText_;
  int lastRequestRefused_ = 0;
};
