#pragma once
// Per tunnel stream: listens on the service port in client mode (on the listener the streams of
// one port share), connects to the service in server mode on the peer's request, and passes
// replies and disconnects to its endpoints.

#include <functional>
#include <memory>

#include "tcp/qb_sockettcp.h"
#include "tcp/qb_tcplistener.h"

class QB_TCPMANAGER {
 public:
  // notifyTcpConnectRequest: the connect runs on the endpoint's worker, which sends the peer
  // the answer (OK or NG) once it knows it; the caller answers nothing.
  static constexpr int kConnectStarted = 2;

  explicit QB_TCPMANAGER(int servicePort);
  virtual ~QB_TCPMANAGER();
  QB_TCPMANAGER(const QB_TCPMANAGER&) = delete;
  QB_TCPMANAGER& operator=(const QB_TCPMANAGER&) = delete;

  // Slot order.
  virtual void initialize();
  virtual void openServer();
  virtual void closeAll();
  virtual int notifyTcpConnectRequest(int port, const char* host);
  virtual void notifyTcpConnectReply(int port, int code);
  virtual void notifyTcpDisconnect(int port);
  virtual int openDataLinkServer(int port);
  virtual int notifyDataLinkConnectRequest(int port, const char* host);
  virtual void notifyDataLinkConnectReply(int port, int code);
  virtual void notifyDataLinkDisconnect(int port);

  // The pace of every endpoint, those there now and those made later (QB_SOCKETTCP::setPace);
  // given before the first openServer.
  void setPace(int packetsPerCycle, std::function<void()> sentWake);

  // Client mode: the streams of one group (a tunnel entry) share a listener; before openServer.
  void setListenerGroup(int group) { listenerGroup_ = group; }
  // Client mode: a local program waits on the service port's listener for a free stream.
  int hasWaitingConnection() const;
  // 1 when host names an IPv4 address or resolves to one (blocks for the lookup).
  static int resolvesHost(const char* host);

  QB_SOCKETTCP* getMainSocket() const { return mainSocket_; }
  QB_SOCKETTCP* getDataLinkSocket() const { return dataLinkSocket_; }
  int getServicePort() const { return servicePort_; }
  int getListenMode() const { return listenMode_; }

 protected:
  QB_TCPMANAGER();  // for the FTP manager: no port yet

  // Before an endpoint is prepared again: lets its thread write what the peer sent ahead of its
  // disconnect (bounded), so the tail of the earlier connection is not dropped.
  static void awaitDrain(QB_SOCKETTCP* endpoint);
  // Passes the peer's connect reply to an endpoint (none: only the trace line) and writes its
  // line. Whatever the peer sent before the first reply of a connection belongs to an earlier
  // connection (the stream keeps the order), so it is dropped first; a later reply only changes
  // the stored answer. A code other than 1 or 2 changes nothing.
  static void passReply(QB_SOCKETTCP* endpoint, int port, int code);
  // A new endpoint at the manager's pace.
  QB_SOCKETTCP* makeEndpoint();

  char nameTag_[14];
  int servicePort_ = 0;
  QB_SOCKETTCP* mainSocket_ = nullptr;
  QB_SOCKETTCP* dataLinkSocket_ = nullptr;
  int listenMode_ = 1;  // 2 listens (client mode), 1 connects out
  int packetsPerCycle_ = 1;
  std::function<void()> sentWake_;
  std::shared_ptr<QB_TCPLISTENER> listener_;  // client mode, while the main endpoint listens
  int listenerGroup_ = 0;
};
