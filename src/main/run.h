// Start-up, run loop and shutdown: the whole life of the server.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tarvelo {

// Runs the server with the given arguments (without the program name).
// Returns no error after a help request, after printing the version and
// after a signal-initiated shutdown; returns the error of every start-up
// failure (nothing about it is logged) and of a server that stopped by
// itself.
//
// Signals while serving: SIGINT and SIGTERM stop it gracefully; SIGHUP
// reloads (the own certificate's files are read again, the key set is
// fetched now, a failed certificate issuance is tried again now) and logs
// "reload requested". Under a service manager ($NOTIFY_SOCKET) it sends
// READY=1 once every listener is open, WATCHDOG=1 when asked to, and
// STOPPING=1 when the shutdown begins. main ignores SIGPIPE: writes to a
// closed pipe or socket fail with EPIPE instead.
base::Error run(const std::vector<std::string>& args);

}  // namespace tarvelo
