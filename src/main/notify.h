// The service manager's notification socket: how a supervisor such as
// systemd (Type=notify, WatchdogSec=) learns that the server is ready, that
// it is stopping, and that it is still alive, and what `systemctl status`
// shows as its status line.
//
//   auto n = Notifier::FromEnvironment();  // null without $NOTIFY_SOCKET
//   // Every listener is open:
//   if (n) n->Send("READY=1\nSTATUS=listening on [::]:443, [::]:80");
//   if (n) n->StartWatchdog(io);           // when $WATCHDOG_USEC asks
//   if (n) n->TrySend("STATUS=traffic at ...");  // with each traffic record
//   // The shutdown begins:
//   if (n) n->Send("STOPPING=1\nSTATUS=shutting down");
//
// $NOTIFY_SOCKET names a datagram socket: a path, or "@name" for a name in
// the abstract namespace. Each Send is one datagram of one or more
// NAME=VALUE lines, written directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "http/io_pool.h"

namespace tarvelo {

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  // From $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID; null when
  // $NOTIFY_SOCKET is unset or empty.
  static std::shared_ptr<Notifier> FromEnvironment();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sends one state datagram such as "READY=1", waiting while the service
  // manager's queue is full. Safe from any thread.
  // Errors: "notify socket NAME: ERR".
  base::Error Send(std::string_view state);
  // Sends as Send does, but never waits: while the queue is full the state
  // is dropped, with the error of EAGAIN. For states that the next one
  // replaces (a watchdog ping, a status line), sent from threads that must
  // not stall behind a busy service manager.
  base::Error TrySend(std::string_view state);

  // The watchdog interval that the service manager asks for ($WATCHDOG_USEC,
  // when $WATCHDOG_PID is unset or names this process); zero when none.
  base::Duration watchdog() const { return watchdog_; }

  // When watchdog() is not zero, sends "WATCHDOG=1" every half of it from a
  // timer on the I/O threads of io, and only while every one of them runs: a
  // ping goes out only when each thread has run a probe since the previous
  // one, so a wedged I/O thread stops the pings and the service manager
  // restarts the process. A ping goes with TrySend, so that an I/O thread
  // never waits for the service manager. The pings end with io.
  void StartWatchdog(const std::shared_ptr<http::IoPool>& io);

 private:
  Notifier(std::string name, base::Duration watchdog);
  struct watch;
  base::Error send(std::string_view state, int flags);

  const std::string name_;  // as in $NOTIFY_SOCKET
  const base::Duration watchdog_;
  int fd_ = -1;
};

}  // namespace tarvelo
