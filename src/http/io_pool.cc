#include "http/io_pool.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <string>

#include "base/cpus.h"

namespace http {

namespace {

// The pool and context that the calling thread runs, if any.
thread_local const IoPool* current_pool = nullptr;
thread_local const boost::asio::io_context* current_context = nullptr;
thread_local size_t current_index = IoPool::kNotPoolThread;

}  // namespace

IoPool::IoPool(int threads, std::function<void(std::string_view line)> error_log)
    : error_log_(std::move(error_log)) {
  if (threads <= 0) threads = base::UsableCPUs();
  for (int i = 0; i < threads; i++) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
    // Set up the context's reactor now (it needs descriptors of its own), not
    // on the first connection, which may arrive when descriptors run out.
    boost::asio::steady_timer warm(*contexts_.back());
  }
  for (int i = 0; i < threads; i++) {
    threads_.emplace_back([this, i] { runContext(static_cast<size_t>(i)); });
  }
}

IoPool::~IoPool() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  contexts_.clear();
}

void IoPool::runContext(size_t i) {
  boost::asio::io_context& ctx = *contexts_[i];
  current_pool = this;
  current_context = &ctx;
  current_index = i;
  for (;;) {
    std::string failure;
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    // The handler that threw is gone; the others stay queued: keep serving.
    log("http: I/O thread " + std::to_string(i) + ": handler failed: " + failure);
  }
}

void IoPool::log(std::string_view line) const {
  if (error_log_) {
    error_log_(line);
    return;
  }
  std::string s(line);
  s.push_back('\n');
  ssize_t rc = ::write(2, s.data(), s.size());
  (void)rc;
}

boost::asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

const IoPool* IoPool::Current() { return current_pool; }

size_t IoPool::CurrentIndex() { return current_index; }

bool IoPool::RunningIn(const boost::asio::execution_context& ctx) {
  return current_context != nullptr &&
         static_cast<const boost::asio::execution_context*>(current_context) == &ctx;
}

}  // namespace http
