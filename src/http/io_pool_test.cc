/*
 * Drives the pool from the test thread: handlers are posted to its contexts and report what they
 * saw through promises. One test checks that a context keeps to a single thread and index, the
 * other that a throwing handler reaches the log callback and leaves the thread running. Waiting on
 * the futures puts the checks after the handlers.
 */
#include "http/io_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace http {
namespace {

TEST(IoPoolTest, EachContextHasOneThreadThatKnowsIt) {
  IoPool pool(3);
  EXPECT_EQ(IoPool::Current(), nullptr);
  EXPECT_EQ(IoPool::CurrentIndex(), IoPool::kNotPoolThread);
  for (size_t i = 0; i < pool.size(); i++) {
    // Several handlers on one context all see the same thread and index.
    std::vector<std::future<std::pair<size_t, std::thread::id>>> seen;
    for (int k = 0; k < 4; k++) {
      // Shared ownership keeps the promise alive until its handler has run, past the end of this
      // loop step.
      auto p = std::make_shared<std::promise<std::pair<size_t, std::thread::id>>>();
      seen.push_back(p->get_future());
      boost::asio::post(pool.context(i), [p, &pool, i] {
        EXPECT_EQ(IoPool::Current(), &pool);
        EXPECT_TRUE(IoPool::RunningIn(pool.context(i)));
        // The modulus wraps to a different context: of three, i = 2 is compared with context 0.
        EXPECT_FALSE(IoPool::RunningIn(pool.context((i + 1) % pool.size())));
        p->set_value({IoPool::CurrentIndex(), std::this_thread::get_id()});
      });
    }
    auto first = seen[0].get();
    EXPECT_EQ(first.first, i);
    for (size_t k = 1; k < seen.size(); k++) EXPECT_EQ(seen[k].get(), first);
  }
}

TEST(IoPoolTest, HandlerExceptionIsLoggedAndTheThreadServesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  IoPool pool(1, [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  boost::asio::post(pool.context(0), [] { throw std::runtime_error("boom"); });
  boost::asio::post(pool.context(0), [] { throw 42; });
  std::promise<size_t> after;
  // Posted last to a context with one thread, so by the time its value arrives both throwing
  // handlers have run.
  boost::asio::post(pool.context(0), [&] { after.set_value(IoPool::CurrentIndex()); });
  auto f = after.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 0u);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "http: I/O thread 0: handler failed: boom",
                       "http: I/O thread 0: handler failed: unknown exception",
                   }));
}

}  // namespace
}  // namespace http
