// A pool of I/O contexts, one thread each.
//
// The server spreads its connections over the contexts round-robin. Each
// context is run by exactly one thread, so it is an implicit strand: a
// connection's coroutine never runs on two threads at once. Several servers
// may share one pool.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace http {

class IoPool {
 public:
  // threads <= 0: one per core.
  explicit IoPool(int threads = 0);
  // Stops the contexts and joins the threads; handlers still queued are
  // destroyed without running.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(size_t i) { return *contexts_[i]; }
  // The next context, round-robin.
  boost::asio::io_context& Next();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace http
