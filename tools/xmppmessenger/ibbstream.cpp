/*
 * Carries one stream through its states, from new or already open to done, for both the opening
 * and the accepting side. Outgoing messages are framed, base64-encoded and sent as numbered
 * chunks; each chunk's iq id stays in inFlight_ until dataAnswered() removes it and lets the owner
 * or, after finish(), drain() send more. Incoming messages wait in received_, and their answers
 * move to acks_ when the owner takes them, which is what slows the far side down. Refusals, closes
 * and timeouts meet in end(), which leaves received_ alone so that takeLeftovers() still works
 * afterwards.
 */
#include "ibbstream.h"

#include <algorithm>

#include "base64.h"
#include "frame.h"

namespace xmpp {
namespace {

// A far side that sends past any window this side could have granted is cut off.
constexpr std::size_t kMaxWaiting = 64;
constexpr std::int64_t kSilenceMs = 30000;
// Marks a deadline that the next tick() replaces with its own time plus kSilenceMs, so deadlines
// are set and compared on the clock tick() is given.
constexpr std::int64_t kSetAtNextTick = -1;

}  // namespace

IbbStream::IbbStream(IbbPort& port, BytestreamListener& listener, std::string peer, std::string sid,
                     std::string application, bool initiator, int window)
    : port_(port),
      listener_(listener),
      peer_(std::move(peer)),
      sid_(std::move(sid)),
      application_(std::move(application)),
      initiator_(initiator),
      window_(window) {
  if (!initiator_) state_ = State::kOpen;
}

// Chunks nobody took are refused, so that the far side does not wait for their answers.
IbbStream::~IbbStream() {
  // Chunks already taken get their good answers first; refusePending() then refuses only the
  // untaken ones.
  flushAcks();
  refusePending();
}

void IbbStream::open() {
  if (state_ != State::kNew) return;
  state_ = State::kOpening;
  deadlineMs_ = kSetAtNextTick;
  openId_ = port_.sendOpen(peer_, sid_, kBlockSize, application_);
}

bool IbbStream::canSend() const {
  return state_ == State::kOpen && port_.online() &&
         inFlight_.size() < static_cast<std::size_t>(window_.size());
}

// Does not check for room itself: the owner asks canSend() first, and drain() tests the window in
// its loop.
void IbbStream::send(const std::string& message) {
  std::string chunk = encodeFrame(message);
  // Counts the chunk about to go: with a window of 4 and 3 in flight, 3 + 1 >= 4, so this chunk
  // fills it.
  bool full = inFlight_.size() + 1 >= static_cast<std::size_t>(window_.size());
  FlowWindow::Flight flight = window_.sent(chunk.size(), port_.nowMs(), full);
  // The 16-bit sendSeq_ wraps from 65535 to 0, and receiveSeq_ does the same on the receiving
  // side.
  inFlight_.push_back(
      InFlight{port_.sendData(peer_, sid_, sendSeq_++, encodeBase64(chunk)), flight});
  flushAcks();
}

std::size_t IbbStream::heldBytes() const {
  std::size_t bytes = 0;
  for (const Received& r : received_) bytes += r.message.size();
  for (const std::string& m : backlog_) bytes += m.size();
  return bytes;
}

void IbbStream::flushAcks() {
  // While offline the ids stay in acks_, and resume() sends them once the port is back.
  if (!port_.online()) return;
  for (const std::string& id : acks_) port_.reply(peer_, id, "");
  acks_.clear();
}

const std::string* IbbStream::peekReceived() const {
  if (state_ != State::kOpen || received_.empty()) return nullptr;
  return &received_.front().message;
}

std::string IbbStream::takeReceived() {
  if (received_.empty()) return {};
  Received r = std::move(received_.front());
  received_.pop_front();
  acks_.push_back(std::move(r.id));
  if (acks_.size() >= kAckBatch)
    flushAcks();
  else
    port_.acksWaiting(*this);
  return std::move(r.message);
}

std::deque<std::string> IbbStream::takeLeftovers() {
  // Answers held from earlier takes go first, so the far side gets its results in the order of its
  // chunks.
  flushAcks();
  std::deque<std::string> out;
  for (Received& r : received_) {
    if (port_.online()) port_.reply(peer_, r.id, "");
    out.push_back(std::move(r.message));
  }
  received_.clear();
  return out;
}

void IbbStream::finish(std::deque<std::string> unsent) {
  if (state_ == State::kDone || state_ == State::kClosing) return;
  bool opening = state_ == State::kOpening || state_ == State::kNew;
  for (std::string& m : unsent) backlog_.push_back(std::move(m));
  flushAcks();
  // Untaken messages are refused and dropped here, so an owner that wants them calls
  // takeLeftovers() before finish().
  refusePending();
  state_ = State::kDraining;
  deadlineMs_ = kSetAtNextTick;
  if (!opening || !openId_.empty()) drain();
}

void IbbStream::drain() {
  // Runs again after each accepted chunk, after the open's answer and on resume(), and each time
  // continues with what is left of backlog_.
  if (state_ != State::kDraining || !port_.online()) return;
  // Still waiting for the answer to the open: nothing may go before it.
  if (initiator_ && !openId_.empty()) return;
  while (!backlog_.empty() && inFlight_.size() < static_cast<std::size_t>(window_.size())) {
    send(backlog_.front());
    backlog_.pop_front();
  }
  // The close waits for inFlight_ as well as backlog_, so it goes only after the far side has
  // answered the last chunk.
  if (backlog_.empty() && inFlight_.empty()) {
    state_ = State::kClosing;
    closeId_ = port_.sendClose(peer_, sid_);
  }
}

void IbbStream::openAnswered(bool ok, const std::string& condition) {
  if (openId_.empty()) return;
  // Cleared before drain() is called below, because drain() sends nothing while an open is
  // unanswered.
  openId_.clear();
  if (!ok) {
    end("refused by the far side (" + condition + ")", true);
    return;
  }
  // finish() came before the answer: the backlog goes out now, and the listener is not told of an
  // opening.
  if (state_ == State::kDraining) {
    drain();
    return;
  }
  if (state_ != State::kOpening) return;
  state_ = State::kOpen;
  deadlineMs_ = 0;
  listener_.bytestreamOpened(*this);
}

void IbbStream::dataAnswered(const std::string& id, bool ok, const std::string& condition) {
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                         [&](const InFlight& f) { return f.id == id; });
  // Late answers to chunks that end() has forgotten stop here.
  if (it == inFlight_.end()) return;
  if (ok) window_.answered(it->flight, port_.nowMs());
  inFlight_.erase(it);
  if (!ok) {
    end("the far side refused data (" + condition + ")", true);
    return;
  }
  if (state_ == State::kDraining)
    drain();
  else if (state_ == State::kOpen)
    listener_.bytestreamChanged(*this);
}

void IbbStream::closeAnswered() {
  if (state_ == State::kClosing) end("closed", true);
}

std::string IbbStream::incomingData(const std::string& id, std::uint16_t seq,
                                    const std::string& base64) {
  if (state_ != State::kOpen) return "item-not-found";
  // A gap cannot be filled later, so it ends the stream. After chunks 0 and 1, only seq 2 is
  // accepted.
  if (seq != receiveSeq_) {
    end("chunk " + std::to_string(seq) + " out of order (expected " + std::to_string(receiveSeq_) +
            ")",
        true);
    return "unexpected-request";
  }
  std::string chunk, message, why;
  if (!decodeBase64(base64, &chunk) || chunk.size() > static_cast<std::size_t>(kBlockSize) ||
      !decodeFrame(chunk, &message, &why)) {
    end("a malformed chunk arrived" + (why.empty() ? std::string() : " (" + why + ")"), true);
    return "bad-request";
  }
  if (received_.size() >= kMaxWaiting) {
    end("the far side sent past its window", true);
    return "resource-constraint";
  }
  ++receiveSeq_;
  // Queued before the listener is told, so that it can take the message within that call.
  received_.push_back(Received{id, std::move(message)});
  listener_.bytestreamChanged(*this);
  return "";
}

void IbbStream::incomingClose() {
  end("closed by the far side", true);
}

void IbbStream::resume() {
  flushAcks();
  if (state_ == State::kDraining)
    drain();
  else if (state_ == State::kOpen)
    listener_.bytestreamChanged(*this);
}

void IbbStream::tick(std::int64_t nowMs) {
  // A mark met at 100000 becomes 130000, and the first tick at or past that time gives the stream
  // up. Open streams have a deadline of 0 and are left alone.
  if (deadlineMs_ == kSetAtNextTick) deadlineMs_ = nowMs + kSilenceMs;
  if (deadlineMs_ <= 0 || nowMs < deadlineMs_) return;
  if (state_ == State::kDraining && port_.online()) {
    // The far side stopped taking what we send: say goodbye and stop waiting.
    port_.sendClose(peer_, sid_);
    end("the far side took nothing more for 30 s", true);
  } else if (state_ == State::kOpening || state_ == State::kClosing || state_ == State::kDraining) {
    end("no answer from the far side for 30 s", true);
  }
}

void IbbStream::refusePending() {
  if (port_.online())
    for (const Received& r : received_) port_.reply(peer_, r.id, "item-not-found");
  received_.clear();
}

// What arrived before the end stays for takeLeftovers: it was sent before the close or the
// fault, and is delivered.
void IbbStream::end(const std::string& why, bool tell) {
  // The state changes before the listener is called, so it sees isDone() and a nested end() or
  // abort() does nothing.
  if (state_ == State::kDone) return;
  state_ = State::kDone;
  inFlight_.clear();
  backlog_.clear();
  if (tell) listener_.bytestreamEnded(*this, why);
}

void IbbStream::abort(const std::string& why) {
  end(why, false);
}

}  // namespace xmpp
