// The state that a Server shares with its connections and accept loops.
// Internal to the server.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "http/server.h"

namespace http {

struct AcceptedSocket;

class ServerConn;
class SocketStream;
struct ListenLoop;

class ServerCore {
 public:
  explicit ServerCore(ServerConfig config);
  ~ServerCore();

  const ServerConfig& config() const { return cfg_; }
  IoPool& io() { return *io_; }
  void Log(std::string_view line) const;
  // Logs "http: panic serving REMOTE: WHAT" for an exception that ended a
  // connection: one that escaped its handler or its loop, or a failure to
  // make it or start its coroutine (no memory).
  void LogPanic(std::string_view remote, std::exception_ptr e) const;

  // Whether Shutdown or Close has begun: connections then close instead of
  // waiting for another request.
  bool ShuttingDown() const { return shutting_down_.load(); }

  base::Error Serve(Listener ln, bool use_tls);
  base::Error Shutdown(base::Time deadline);
  void Close();
  // Waits until every connection and accept loop has ended.
  void Wait();
  Server::ConnectionCounts TakeConnectionCounts();

  // Starts conn's coroutine (ServerConn::Run): when a connection is accepted,
  // and again each time a parked one wakes. When the coroutine ends without
  // parking, Ended(conn) follows. Throws what co_spawn throws (no memory).
  void Spawn(const std::shared_ptr<ServerConn>& conn);
  // conn has closed: it leaves the connections that Shutdown and Wait wait for.
  void Ended(const std::shared_ptr<ServerConn>& conn);

  // Tests: runs just before a connection's coroutine is started (Spawn);
  // what it throws stands for a failure to start one (no memory for the
  // frame). Set before serving.
  void SetSpawnHookForTest(std::function<void()> hook) { spawn_hook_ = std::move(hook); }

 private:
  friend struct ListenLoop;
  boost::asio::awaitable<base::Error> acceptLoop(std::shared_ptr<ListenLoop> l);
  // Takes one connection that is already waiting, without waiting: 0, or
  // the errno of accept4 (EAGAIN when none is waiting).
  int acceptWaiting(ListenLoop& l);
  // A connection accepted and handed to its own I/O thread, not yet made:
  // it counts in starting_ until it is in conns_ or dropped.
  class Starting;
  // On the connection's own thread, so that its objects come from (and go
  // back to) that thread's heap. Failures are logged; the client is dropped.
  void startConn(Starting starting, boost::asio::ip::tcp::socket sock, bool use_tls,
                 AcceptedSocket accepted);
  std::shared_ptr<SocketStream> makeTLSStream(boost::asio::ip::tcp::socket sock,
                                              AcceptedSocket&& accepted);
  void closeListeners();  // mu_ held

  ServerConfig cfg_;
  std::shared_ptr<IoPool> io_;
  std::atomic<bool> shutting_down_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::unordered_set<std::shared_ptr<ListenLoop>> listeners_;
  std::unordered_set<std::shared_ptr<ServerConn>> conns_;
  // Connections handed to their threads and not yet in conns_ (Starting).
  size_t starting_ = 0;
  // The most connections (conns_ and starting_) at once since
  // TakeConnectionCounts.
  size_t peak_conns_ = 0;

  std::function<void()> spawn_hook_;
};

}  // namespace http
