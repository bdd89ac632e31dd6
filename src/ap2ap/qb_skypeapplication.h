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
  // Client mode: a further CONNECT that brings no stream within this long counts as refused.
  static constexpr int kFurtherConnectTicks = 500;

  QB_SKYPEAPPLICATION();
  ~QB_SKYPEAPPLICATION();
  QB_SKYPEAPPLICATION(const QB_SKYPEAPPLICATION&) = delete;
  QB_SKYPEAPPLICATION& operator=(const QB_SKYPEAPPLICATION&) = delete;

  void setApplicationName(const char* name, int index);
  const char* getName() const { return name_; }
  int getIndex() const { return index_; }
  int getCreated() const { return created_; }

  void createApplication();
  // The entry no longer runs: its streams go at once (the messenger is asked to end them), the
  // application is deleted in the messenger and the name is cleared.
  void deleteApplication();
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
  // A further stream (another of a contact that has one) waits for the far side in client mode
  // and greets it in server mode.
  std::unique_ptr<QB_SKYPESTREAM> createStream(const char* user, int id, bool further = false);
  void resetStreams();
  void timerTick();
  void reportTransferRate();
  void addListener(QB_SKYPEAPPLICATIONLISTENER* listener);

  int isTcpWaiting() const;
  int isTcpConnected() const;
  int isPeerTcpConnected() const;
  // Client mode: a stream whose manager found no listener on the entry's port.
  int hasFailedListener() const;
  // Streams to user (all contacts when user is null) and those of them carrying a local
  // connection now.
  int streamCount(const char* user = nullptr) const;
  int connectionCount(const char* user = nullptr) const;
  // Client mode: the far side of user took one stream of this application only; further local
  // connections wait for it until the gate closes.
  int isOneStreamOnly(const char* user) const;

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
  // Whether a new stream of an allowed contact finds room: the seed's rule (a table without
  // slots), a further stream this side asked for (client mode), or another stream of a contact
  // while ALLOWMANYPEERS lets a server take many.
  bool hasRoomFor(const char* user, bool* further);
  void placeStream(std::unique_ptr<QB_SKYPESTREAM> stream);
  // A stream left the table: one still waiting for the far side was refused by it.
  void streamGone(const QB_SKYPESTREAM& stream);
  // Client mode: a local program waits while every stream to the contact is busy: one more
  // stream is asked for, one at a time, up to MAXCONNECTIONS.
  void openFurtherStreams();
  void markOneStreamOnly(const char* user, const char* why);
  bool takePendingConnect(const char* user);
  void tickPendingConnects();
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
  struct PendingConnect {
    std::string user;
    int ticksLeft;
  };
  std::vector<PendingConnect> pendingConnects_;
  std::vector<std::string> oneStreamOnly_;
};
