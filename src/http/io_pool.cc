#include "http/io_pool.h"

#include <boost/asio/steady_timer.hpp>

namespace http {

IoPool::IoPool(int threads) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;
  for (int i = 0; i < threads; i++) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
    // Set up the context's reactor now (it needs descriptors of its own), not
    // on the first connection, which may arrive when descriptors run out.
    boost::asio::steady_timer warm(*contexts_.back());
  }
  for (int i = 0; i < threads; i++) {
    threads_.emplace_back([ctx = contexts_[i].get()] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          // Handlers catch their own failures; keep the thread serving.
        }
      }
    });
  }
}

IoPool::~IoPool() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  contexts_.clear();
}

boost::asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace http
