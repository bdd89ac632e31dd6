#pragma once
// What a messenger's network does for one user's desktop API: the user's own presence, who can
// be reached, opening streams and carrying their messages. ApiUser calls it from the loop
// thread while it handles a command; the network answers through ApiUser's own operations
// (openStream, takeOutgoing, deliver, endStream, ...), at once or later.

#include <cstddef>
#include <deque>
#include <string>

namespace messenger {

class ApiNetwork {
 public:
  virtual ~ApiNetwork() = default;

  // A client set the user's presence (a valid word). The network tells the user's clients
  // (ApiUser::setPresence) once it has taken it.
  virtual void presenceRequested(const std::string& presence) = 0;
  // Whether CONNECT to this contact may go ahead now; also what CONNECTABLE lists.
  virtual bool isConnectable(const std::string& app, const std::string& contact) = 0;
  // CONNECT was accepted; the stream appears when the network calls ApiUser::openStream.
  virtual void connect(const std::string& app, const std::string& contact) = 0;
  // A client created an application, or it went away (DELETE, or its client left).
  virtual void applicationCreated(const std::string& app) = 0;
  virtual void applicationDeleted(const std::string& app) = 0;
  // A stream's outbox has a new message of this many bytes at its end.
  virtual void written(int stream, std::size_t bytes) = 0;
  // The reader took a message from the stream's hold-back, so there is room again.
  virtual void roomMade(int stream) = 0;
  // The user's side ended the stream (DISCONNECT, or its application went away); it is gone
  // from the lists already. unsent holds what the client wrote and the network had not taken.
  virtual void streamEnded(int stream, std::deque<std::string> unsent) = 0;
};

}  // namespace messenger
