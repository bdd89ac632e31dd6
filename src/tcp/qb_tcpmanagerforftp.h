#pragma once
// The manager of a stream that carries FTP: the control connection as the plain manager has it
// (any host connected synchronously), plus one data link at a time whose endpoint listens on a
// system-chosen port or connects out, and is reused for the next data link.

#include <cstdint>

#include "tcp/qb_tcpmanager.h"

class QB_TCPMANAGERFORFTP : public QB_TCPMANAGER {
 public:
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

 private:
  QB_SOCKETTCP* dataLink();

  char nameTag2_[20];
  std::uint32_t dataLinkBindAddress_;
};
