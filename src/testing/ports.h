// Loopback ports for servers that tests start as other processes, where the
// port has to be named before anything listens on it.
#pragma once

#include <cstdint>

namespace testkit {

// A port of 127.0.0.1 that nothing is bound to right now (over TCP, and over
// UDP as well when udp_too). It is drawn at random from below the kernel's
// ephemeral range, so the outgoing connections and the port-0 listeners of
// tests running in parallel never take it in the moment before the caller's
// server binds it; and it is claimed for the calling process until it exits,
// so that no other test process (nor a later call) is handed the same port
// meanwhile (a lock on an empty file in $TMPDIR/tarvelo-test-ports). Returns
// 0 when no port is found.
uint16_t FreePort(bool udp_too = false);

}  // namespace testkit
