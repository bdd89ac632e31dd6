#pragma once
// One application stream as it travels between two messengers, whatever carries it (an
// In-Band Bytestream or a SOCKS5 bytestream). It carries whole messages,
// each exactly what one WRITE sent, in order. Flow control is the carrier's: canSend() says the
// window has room; a received message stays unacknowledged until takeReceived(), so a reader
// with no room holds the sender back. Loop thread only.

#include <deque>
#include <string>

namespace xmpp {

class Bytestream;

class BytestreamListener {
 public:
  virtual ~BytestreamListener() = default;
  // The far side accepted the stream this side asked for.
  virtual void bytestreamOpened(Bytestream& stream) = 0;
  // Room in the window, or a message waiting: the owner moves what it can.
  virtual void bytestreamChanged(Bytestream& stream) = 0;
  // The stream is over (refused, closed by the far side, broken, or finished as asked).
  virtual void bytestreamEnded(Bytestream& stream, const std::string& why) = 0;
};

class Bytestream {
 public:
  virtual ~Bytestream() = default;

  virtual const std::string& peer() const = 0;  // the far side's full JID
  virtual const std::string& application() const = 0;
  virtual bool isOpen() const = 0;

  virtual bool canSend() const = 0;
  virtual void send(const std::string& message) = 0;
  // The oldest message not yet taken, or nullptr.
  virtual const std::string* peekReceived() const = 0;
  // Takes it and acknowledges it to the far side.
  virtual std::string takeReceived() = 0;
  // Once the stream ended (or while it ends): every message that arrived before the end and was
  // not taken, oldest first, acknowledged where that can still be done.
  virtual std::deque<std::string> takeLeftovers() = 0;

  // Sends unsent after what is in flight, then closes once everything was acknowledged.
  virtual void finish(std::deque<std::string> unsent) = 0;
  // Ends at once without a word to the far side (it is gone, or so is the session).
  virtual void abort(const std::string& why) = 0;
  virtual bool isDone() const = 0;
  // What carries it, for the log ("ibb", "socks5 direct 10.0.0.2:4100", ...).
  virtual std::string transport() const = 0;
  // Whether taking a message needs the XMPP session (its acknowledgement is a stanza).
  virtual bool needsSession() const { return true; }

  int userStream = 0;  // the user's id of this stream; 0 while it has none
};

}  // namespace xmpp
