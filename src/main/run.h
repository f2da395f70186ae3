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
base::Error run(const std::vector<std::string>& args);

}  // namespace tarvelo
