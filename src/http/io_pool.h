// A pool of I/O contexts, one thread each.
//
// The server spreads its connections over the contexts round-robin. Each
// context is run by exactly one thread, so it is an implicit strand: a
// connection's coroutine never runs on two threads at once, and state kept
// per thread (CurrentIndex) is state kept per context. Several servers may
// share one pool.
//
// A handler that lets an exception escape is reported to the error log as
//   "http: I/O thread 0: handler failed: <what>"
// and the thread goes on running its context.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace http {

class IoPool {
 public:
  // threads <= 0: one per CPU that the process may use (base::UsableCPUs).
  // error_log receives one line at a time from the pool's threads; empty:
  // standard error.
  explicit IoPool(int threads = 0, std::function<void(std::string_view line)> error_log = {});
  // Stops the contexts and joins the threads; handlers still queued are
  // destroyed without running.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(size_t i) { return *contexts_[i]; }
  // The next context, round-robin.
  boost::asio::io_context& Next();

  // On a pool thread: the pool and the index of the context this thread
  // runs; elsewhere nullptr and kNotPoolThread.
  static const IoPool* Current();
  static constexpr size_t kNotPoolThread = static_cast<size_t>(-1);
  static size_t CurrentIndex();
  // Whether the calling thread is the one that runs ctx.
  static bool RunningIn(const boost::asio::execution_context& ctx);

 private:
  void runContext(size_t i);
  void log(std::string_view line) const;

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::function<void(std::string_view line)> error_log_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace http
