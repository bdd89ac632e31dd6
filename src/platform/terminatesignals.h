#pragma once
// SIGTERM, SIGINT and SIGHUP turned into a readable descriptor: the program's loop then ends in
// order, outside the handler, and everything is released as on a quit.

namespace platform {

// Makes the pipe and handles the three signals by writing to it; SIGPIPE is ignored. Returns the
// descriptor to watch (the same one when called again), or -1 when no pipe could be made.
int watchTerminateSignals();
// Reads what the signals wrote, so that the descriptor is quiet again.
void drainTerminateSignals();
// Gives the three signals their defaults back and closes the pipe.
void unwatchTerminateSignals();

}  // namespace platform
