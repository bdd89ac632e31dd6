#pragma once
// The one object through which the window reaches the tunnel: it wires the process-wide objects
// together, answers the panels' questions and gathers the models' news for its listeners.

#include <memory>
#include <string>
#include <vector>

#include "engine/qb_gatekeeper.h"
#include "platform/desktopbus.h"
#include "platform/loop.h"
#include "skype/qb_skypecomuser.h"
#include "skype/qb_skypemodel.h"
#include "support/qb_eventlog.h"
#include "tunnel/qb_a2amodellistener.h"

class QB_SKYPECOM;
class QB_A2AMODEL;
class CPontraPropaty;

// A contact with streams of one tunnel entry: how many, and how many carry a connection now.
struct QB_ENTRYPEER {
  std::string contact;
  int streams = 0;
  int connections = 0;
};

class CPontraForTcpComListener {
 public:
  virtual void notifyEventLog(const char* line) = 0;
  virtual void notifyAttachStatusChange() = 0;
  virtual void notifyModelChange() = 0;
  virtual void notifyStreamChange() = 0;
  virtual void notifyTransferRate(int index, double sentBytes, double receivedBytes) = 0;

 protected:
  ~CPontraForTcpComListener() = default;
};

class CPontraForTcpCom : public QB_SKYPECOMUSER,
                         public MODELLISTENER,
                         public QB_A2AMODELLISTENER,
                         public QB_EVENTLOGLISTENER {
 public:
  static constexpr const char* kApplicationName = "PontraForZev2000";

  CPontraForTcpCom();  // needs the settings object; creates the event log
  virtual ~CPontraForTcpCom();
  CPontraForTcpCom(const CPontraForTcpCom&) = delete;
  CPontraForTcpCom& operator=(const CPontraForTcpCom&) = delete;

  void addListener(CPontraForTcpComListener* listener);
  void start(platform::WindowHandle mainWindow);

  // The AP2AP application of a tunnel entry: entry 0 has the seed's name, the others add "E"
  // and their number, so that two gateways agree entry by entry.
  static std::string applicationName(int entry);
  // Takes the entries' settings in: an entry that may run gets its application (created in the
  // messenger when attached), one that may not loses it with its streams. In server mode the
  // HOST of each entry must resolve. start calls it; so does the dialog of the entries after OK.
  virtual void applyEntries();
  // "[ENTRY1] git stays off: reason" for each entry switched on that stays off, as applyEntries
  // left it.
  virtual std::vector<std::string> entryProblems();

  // The panels' questions and actions (pass-through to the models; only after start, except
  // getAttachStatus).
  virtual int getAttachStatus();
  // The gate as the person works it: open connects every entry to the selected contact when it
  // is connectable (1; 0 and nothing sent otherwise) and keeps the gate open from then on, so
  // that it opens again by itself after it shut; close ends every stream and that keeping.
  virtual int openGate();
  virtual void closeGate();
  const QB_GATEKEEPER& gateKeeper() const { return keeper_; }
  virtual void connectSelectedUser();
  virtual void disconnectAll();
  virtual int hasAnyStream();
  virtual int isTcpWaiting(int index);
  virtual int isTcpConnected(int index);
  virtual int isPeerTcpConnected(int index);
  virtual const QB_CONTACT* getSelectedUser();
  virtual int getSelectedUserStatus();
  virtual int isSelectedUserConnectable();
  virtual void selectNextUser();
  virtual void selectUserByName(const char* name);
  // The contact list in list order (the property dialog fills its combo from it).
  virtual std::vector<QB_CONTACT> getContacts();
  // The last once-a-second byte counts of an application; 0 before its first report.
  virtual void getTransferRate(int index, double* sentBytes, double* receivedBytes);
  // The contacts with streams of an entry, in the order of their first stream.
  virtual std::vector<QB_ENTRYPEER> getEntryPeers(int index);
  // Local connections carried now, over every entry and contact.
  virtual int getConnectionCount();
  // Client mode: 1 when a stream of the entry found no listener on its port.
  virtual int isEntryListenerFailed(int index);

  // QB_SKYPECOMUSER
  void notifyConnectStatsuChange(int status) override;
  // MODELLISTENER
  void notifyModelChange() override;
  // QB_A2AMODELLISTENER
  void notifyStreamChange() override;
  void notifyTransferRate(int index, double sentBytes, double receivedBytes) override;
  // QB_EVENTLOGLISTENER
  void notifyEventLog(const char* line) override;

 protected:
  platform::WindowHandle mainWindow_ = 0;
  QB_SKYPECOM* skypeLink_ = nullptr;
  QB_SKYPEMODEL* userModel_ = nullptr;
  QB_A2AMODEL* tunnelModel_ = nullptr;
  std::vector<CPontraForTcpComListener*> listeners_;

 private:
  void resetModelsIfDetached();
  void checkEntryHosts(CPontraPropaty& settings);
  // Lets a deferred reset know whether the engine still exists.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  QB_GATEKEEPER keeper_{*this};
  int keeperTimer_ = 0;
  platform::Loop* keeperLoop_ = nullptr;
  static constexpr int kRateSlots = 5;
  double sentRate_[kRateSlots] = {};
  double receivedRate_[kRateSlots] = {};
};
