#pragma once
// One AP2AP application: its commands to the messenger, the interpretation of the messenger's
// reports about it, and the table of its live streams.

#include <memory>
#include <string>
#include <vector>

#include "ap2ap/qb_skypeapplicationlistener.h"
#include "ap2ap/qb_skypestream.h"
#include "ap2ap/qb_streamrefusals.h"
#include "ap2ap/streamreference.h"

class QB_SKYPEAPPLICATION {
 public:
  static constexpr int kConnectableTicks = 300;

  QB_SKYPEAPPLICATION();
  ~QB_SKYPEAPPLICATION();
  QB_SKYPEAPPLICATION(const QB_SKYPEAPPLICATION&) = delete;
  QB_SKYPEAPPLICATION& operator=(const QB_SKYPEAPPLICATION&) = delete;

  void setApplicationName(const char* name, int index);
  const char* getName() const { return name_; }
  int getIndex() const { return index_; }
  int getCreated() const { return created_; }

  void createApplication();
  int replyCreateApplication(const char* text);
  void queryConnectable();
  void connect(const char* user);
  int hasStreamTo(const char* user) const;
  // Non-zero when the messenger took the command.
  int disconnect(const char* user, int id);
  // Refuses a stream the messenger lists: one folded event-log line, and a DISCONNECT that goes
  // out with the other refusals of the same reconciliation (or at the next tick), posted.
  void refuseStream(const char* user, int id);
  void disconnectAllStreams();
  void replyAlterApplication(const char* text);
  void application(const char* text);
  std::unique_ptr<QB_SKYPESTREAM> createStream(const char* user, int id);
  void resetStreams();
  void timerTick();
  void reportTransferRate();
  void addListener(QB_SKYPEAPPLICATIONLISTENER* listener);

  int isTcpWaiting() const;
  int isTcpConnected() const;
  int isPeerTcpConnected() const;

  // Every stream created from now on hands its received packets to handler.
  void setPacketHandler(QB_SKYPESTREAM::PacketHandler handler);
  // Every stream created from now on shows observer the packets it writes out.
  void setSentObserver(QB_SKYPESTREAM::SentObserver observer);

  // The stream table: slots, each a stream or empty.
  int slotCount() const { return static_cast<int>(streams_.size()); }
  QB_SKYPESTREAM* streamAt(int slot) const { return streams_[slot].get(); }
  QB_SKYPESTREAM* findStream(const char* user, int id) const;
  const QB_STREAMREFUSALS& getRefusals() const { return refusals_; }

 private:
  void reconcileStreams(const char* text, const char* list);
  void takeStreamsList(const char* text);
  void applyHeldStreamsList();
  void removeAllStreams();
  void acceptOrRefuse(const StreamReference& entry);
  void sendRefusals();
  void writeFoldedRefusal(const char* user, int id, int count);
  QB_STREAMREFUSALS::Writer foldWriter();
  void reportSending(const char* text, const char* list);
  void reportReceived(const char* text, const char* list);
  void sendRead(const char* user, int id);
  void sendPendingReads();
  void writeStreamLog(const char* format, const char* user, int id);
  void endUnansweredStream(QB_SKYPESTREAM& stream);
  void queryStreams();
  void notifyStreamChange();

  char nameTag_[20];
  int index_ = 0;
  char name_[100] = {};
  char createCommand_[1024] = {};
  char connectUser_[100] = {};
  char connectCommand_[1024] = {};
  int created_ = 0;
  int connectableTicks_ = 0;
  std::vector<std::unique_ptr<QB_SKYPESTREAM>> streams_;
  std::vector<QB_SKYPEAPPLICATIONLISTENER*> listeners_;
  QB_SKYPESTREAM::PacketHandler packetHandler_;
  QB_SKYPESTREAM::SentObserver sentObserver_;
  QB_STREAMREFUSALS refusals_;
  // A STREAMS list held while newer notifications wait: each list is complete, so only the last
  // of a burst needs reconciling.
  std::string heldStreams_;
  bool streamsHeld_ = false;
};
