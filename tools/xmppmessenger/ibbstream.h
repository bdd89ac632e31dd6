#pragma once
// One In-Band Bytestream (XEP-0047 over iq stanzas) carrying application messages: each
// message is one <data/> chunk; the sender keeps chunks in flight, in order, as many as the
// path carries (FlowWindow, at most `window`), each acknowledged by its iq result; the receiver
// leaves a chunk unanswered until the owner takes it, which it does only when its hold-back has
// room. What goes on the wire goes through an IbbPort, so the stream knows nothing of the XMPP
// session. Loop thread only.

#include <cstdint>
#include <deque>
#include <string>

#include "bytestream.h"
#include "flowwindow.h"

namespace xmpp {

class IbbStream;

class IbbPort {
 public:
  virtual ~IbbPort() = default;
  // Whether stanzas can go out now (the session is up).
  virtual bool online() const = 0;
  // Sends an iq of type set; its answer comes back through the stream's ...Answered().
  // Each returns the iq's id.
  virtual std::string sendOpen(const std::string& to, const std::string& sid, int blockSize,
                               const std::string& application) = 0;
  virtual std::string sendData(const std::string& to, const std::string& sid, std::uint16_t seq,
                               const std::string& base64) = 0;
  virtual std::string sendClose(const std::string& to, const std::string& sid) = 0;
  // Answers an iq: a result when condition is empty, else an error with that condition.
  virtual void reply(const std::string& to, const std::string& id,
                     const std::string& condition) = 0;
  // The stream holds answers back (flushAcks): the port calls flushAcks within kAckDelayMs.
  virtual void acksWaiting(IbbStream& stream) = 0;
  // Steady milliseconds, for the window's round trips.
  virtual std::int64_t nowMs() const = 0;
};

class IbbStream : public Bytestream {
 public:
  // The chunks this side accepts and sends; the largest message fits in one.
  static constexpr int kBlockSize = 65535;
  // The answer to a chunk taken waits this long, or until this many wait, or until a chunk of
  // ours goes: a reply must not follow an answer too closely, for the server's TCP holds a
  // small segment until the one before it is acknowledged (a whole round trip).
  static constexpr int kAckDelayMs = 40;
  static constexpr std::size_t kAckBatch = 4;

  IbbStream(IbbPort& port, BytestreamListener& listener, std::string peer, std::string sid,
            std::string application, bool initiator, int window);
  ~IbbStream() override;
  IbbStream(const IbbStream&) = delete;
  IbbStream& operator=(const IbbStream&) = delete;

  // Bytestream
  const std::string& peer() const override { return peer_; }
  const std::string& application() const override { return application_; }
  bool isOpen() const override { return state_ == State::kOpen; }
  bool canSend() const override;
  void send(const std::string& message) override;
  const std::string* peekReceived() const override;
  std::string takeReceived() override;
  std::deque<std::string> takeLeftovers() override;
  void finish(std::deque<std::string> unsent) override;
  void abort(const std::string& why) override;
  bool isDone() const override { return state_ == State::kDone; }
  std::string transport() const override { return "ibb"; }

  const std::string& sid() const { return sid_; }
  bool initiator() const { return initiator_; }
  std::size_t inFlight() const { return inFlight_.size(); }
  const FlowWindow& window() const { return window_; }
  // Bytes this stream holds: chunks received and not taken, what waits to be sent.
  std::size_t heldBytes() const;
  std::size_t waiting() const { return received_.size(); }

  // The initiator asks; the answer of the far side comes to openAnswered.
  void open();
  void openAnswered(bool ok, const std::string& condition);
  void dataAnswered(const std::string& id, bool ok, const std::string& condition);
  void closeAnswered();
  // A <data/> iq for this stream. Returns the error condition to answer at once, or "" when
  // the chunk was taken (its answer follows when the owner takes the message).
  std::string incomingData(const std::string& id, std::uint16_t seq, const std::string& base64);
  // A <close/> iq (already answered by the caller).
  void incomingClose();
  // The port came back after a break: whatever waited for it may go on.
  void resume();
  // Called about once a second; a stream whose far side stays silent while it opens or drains
  // is given up.
  void tick(std::int64_t nowMs);
  // Sends the answers held back for the chunks taken.
  void flushAcks();
  std::size_t acksHeld() const { return acks_.size(); }

 private:
  enum class State { kNew, kOpening, kOpen, kDraining, kClosing, kDone };
  struct Received {
    std::string id;
    std::string message;
  };
  void drain();
  void end(const std::string& why, bool tell);
  void refusePending();

  IbbPort& port_;
  BytestreamListener& listener_;
  std::string peer_;
  std::string sid_;
  std::string application_;
  bool initiator_;
  FlowWindow window_;
  State state_ = State::kNew;
  std::string openId_;
  std::string closeId_;
  std::uint16_t sendSeq_ = 0;
  std::uint16_t receiveSeq_ = 0;
  struct InFlight {
    std::string id;  // of the unanswered <data/> iq
    FlowWindow::Flight flight;
  };
  std::deque<InFlight> inFlight_;    // oldest first
  std::deque<std::string> backlog_;  // what finish() still has to send
  std::deque<Received> received_;
  std::deque<std::string> acks_;  // ids of chunks taken and not yet answered
  std::int64_t deadlineMs_ = 0;   // for opening and draining; 0 when none
};

}  // namespace xmpp
