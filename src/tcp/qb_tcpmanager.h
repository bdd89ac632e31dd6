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
  // notifyTcpConnectRequest, notifyDataLinkConnectRequest: the endpoint still writes what the
  // peer sent for the connection before; the request waits (hasWaitingConnect) and the caller
  // answers nothing yet.
  static constexpr int kConnectWaits = 3;
  // A further request while one waits (the stream reads nothing then, so only a peer's own):
  // dropped, nothing to answer.
  static constexpr int kConnectDropped = 4;
  // How long a request waits for that tail, in the model's 20 ms ticks (3 s).
  static constexpr int kDrainWaitTicks = 150;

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
  // Client mode: the last openServer found no listener (the port taken, or not ours to take).
  int hasListenerFailed() const { return listenerFailed_; }
  // A connect request waits while the endpoint it needs writes the earlier connection's tail.
  // Meanwhile the stream reads nothing more of the peer (nothing may pass the request).
  int hasWaitingConnect() const { return waiting_.active ? 1 : 0; }
  // The port the answer to the waiting request names (the request's own; the manager was given
  // the entry's port).
  void setWaitingAnswerPort(int port) { waiting_.answerPort = port; }
  // The model's tick: 1 when the waiting request is to be served now (the tail is written or
  // the bound has passed): the caller hands it in again; *answerPort and *dataLink say which.
  int tickWaitingConnect(int* answerPort, int* dataLink);

  // 1 when host names an IPv4 address or resolves to one (blocks for the lookup).
  static int resolvesHost(const char* host);

  QB_SOCKETTCP* getMainSocket() const { return mainSocket_; }
  QB_SOCKETTCP* getDataLinkSocket() const { return dataLinkSocket_; }
  int getServicePort() const { return servicePort_; }
  int getListenMode() const { return listenMode_; }

 protected:
  QB_TCPMANAGER();  // for the FTP manager: no port yet

  // Before an endpoint is prepared again for a request: 1 when the request must wait so that
  // the endpoint's thread writes what the peer sent ahead of its disconnect (the tail of the
  // earlier connection); 0 when it is served now, also the waiting one once it is due. The
  // result is what notify...ConnectRequest returns when it is not 0.
  int awaitDrain(QB_SOCKETTCP* endpoint, int dataLink, int port);
  // The stream goes: a waiting request goes with it, unanswered.
  void forgetWaitingConnect() { waiting_ = WaitingConnect{}; }
  // 1 while the request being served is the one that waited: its checks were made when it came.
  bool isWaitedConnectDue(int dataLink) const {
    return waiting_.active && waiting_.due && waiting_.dataLink == dataLink;
  }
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
  int listenerFailed_ = 0;

 private:
  static bool isDraining(QB_SOCKETTCP* endpoint);
  QB_SOCKETTCP* waitingEndpoint() const {
    return waiting_.dataLink ? dataLinkSocket_ : mainSocket_;
  }

  struct WaitingConnect {
    bool active = false;
    bool due = false;
    int dataLink = 0;
    int answerPort = 0;
    int ticks = 0;
  };
  WaitingConnect waiting_;
};
