#pragma once
// SIGTERM and SIGINT turned into a readable descriptor: the program's loop then ends in order,
// outside the handler, and everything is released as on a quit.

namespace platform {

// Makes the pipe and handles both signals by writing to it; SIGPIPE is ignored. Returns the
// descriptor to watch (the same one when called again), or -1 when no pipe could be made.
int watchTerminateSignals();
// Reads what the signals wrote, so that the descriptor is quiet again.
void drainTerminateSignals();
// Gives both signals their defaults back and closes the pipe.
void unwatchTerminateSignals();

}  // namespace platform
