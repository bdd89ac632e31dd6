#pragma once
// The process-wide tunnel model: owns the five AP2AP applications, routes the messenger's
// application reports to them, drives their 20 ms and 1000 ms timers, and turns each packet a
// stream received into actions on the stream's TCP manager and endpoints.

#include <initializer_list>
#include <string>
#include <vector>

#include "ap2ap/qb_skypeapplication.h"
#include "ap2ap/qb_skypeapplicationlistener.h"
#include "skype/qb_skypecomuser.h"
#include "tunnel/qb_a2amodellistener.h"
#include "tunnel/qb_refusalfolds.h"

class QB_TCPMANAGER;
class QB_TCPMANAGERFORFTP;

class QB_A2AMODEL final : public QB_SKYPECOMUSER, public QB_SKYPEAPPLICATIONLISTENER {
 public:
  static constexpr int kApplications = 5;
  static constexpr int kTickMs = 20;
  static constexpr int kRateMs = 1000;
  static constexpr int kLinkWaitRounds = 100;
  static constexpr int kLinkWaitMs = 50;
  static constexpr int kListenMode = 2;  // a manager's listenMode in client mode

  static QB_A2AMODEL* getInstance();
  static void releaseInstance();
  static bool exists();

  void addListener(QB_A2AMODELLISTENER* listener);
  void setApplicationName(int index, const char* name);
  void createA2AApplication();

  // QB_SKYPECOMUSER
  void notifyConnectStatsuChange(int status) override;
  void notifyA2Adata(const char* text) override;

  void connectSelectedUser();
  void disconnectAll();
  void resetAll();
  int isTcpWaiting(int index);
  int isTcpConnected(int index);
  int isPeerTcpConnected(int index);
  int hasAnyStream();

  // QB_SKYPEAPPLICATIONLISTENER
  void notifyStreamChange() override;
  void notifyTransferRate(int index, double sentBytes, double receivedBytes) override;

  // The timers' work.
  void timerTick();
  void reportTransferRate();

  // Handles one packet a stream received: size bytes in a buffer of capacity bytes.
  void receivePacket(QB_SKYPESTREAM& stream, unsigned char* packet, int size, int capacity);

  // Watches what a stream writes out: on an FTP stream, the data ports this side's own FTP
  // program announces on the control connection, and the ends of that connection.
  void packetSent(QB_SKYPESTREAM& stream, const unsigned char* packet, int size);

  const QB_REFUSALFOLDS& getRefusals() const { return refusals_; }

  int getConnectStatus() const { return connectStatus_; }
  QB_SKYPEAPPLICATION& application(int index) { return applications_[index]; }
  int tickTimerId() const { return tickTimer_; }
  int rateTimerId() const { return rateTimer_; }

 private:
  QB_A2AMODEL();
  ~QB_A2AMODEL();
  QB_A2AMODEL(const QB_A2AMODEL&) = delete;
  QB_A2AMODEL& operator=(const QB_A2AMODEL&) = delete;

  // Kinds of refusal whose lines fold (QB_REFUSALFOLDS).
  enum RefusalKind {
    kLinkRefused,
    kRequestRefused,
    kReplyIgnored,
    kFtpTextRefused,
    kReplyRepeated,  // a connect reply after the one that answered
    kDisconnectRequest,
  };

  void connectRequest(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager, int port, bool dataLink);
  // Connect requests that waited for an earlier connection's tail and are due now.
  void serveWaitingConnects();
  void refuseDataLinkRequest(QB_SKYPESTREAM& stream, int port);
  // Writes lines (the refusal's full lines) now, or counts the refusal with summary as its
  // folded line.
  void writeRefusal(QB_SKYPESTREAM& stream, RefusalKind kind,
                    std::initializer_list<std::string> lines, const std::string& summary);
  void refuseConnectRequest(QB_SKYPESTREAM& stream, int port);
  void ignoreConnectReply(QB_SKYPESTREAM& stream, int port);
  // Passes a connect reply on; one after the reply that answered is the contact's doing, and
  // its line folds.
  void connectReply(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager, int port, int result,
                    bool dataLink);
  void disconnectRequest(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager, unsigned char* packet,
                         int size, int port, bool dataLink);
  void mainData(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager, unsigned char* packet, int size,
                int capacity);
  // Main data of an FTP stream: the control text rewritten, queued in as many packets as it
  // takes.
  void ftpMainData(QB_SKYPESTREAM& stream, QB_TCPMANAGERFORFTP& ftp, QB_SOCKETTCP* main,
                   unsigned char* packet, int size, int capacity);
  void dataLinkData(QB_SKYPESTREAM& stream, QB_TCPMANAGER& manager, unsigned char* packet, int size,
                    int port);
  // Empties the receive queues of endpoints whose connection has ended, so that the streams'
  // read gates (room in every queue) open again.
  void emptyEndedQueues();

  char nameTag_[12];
  int connectStatus_ = 0;
  int tickTimer_ = 0;
  int rateTimer_ = 0;
  std::vector<QB_A2AMODELLISTENER*> listeners_;
  QB_SKYPEAPPLICATION applications_[kApplications];
  QB_REFUSALFOLDS refusals_;
};
