#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ContextTest, SleepForEndsWithTheTimerWhenNotStopped) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx->Stopped());
  EXPECT_FALSE(ctx->SleepFor(kMillisecond));
  EXPECT_FALSE(ctx->SleepFor(Duration(0)));
}

TEST(ContextTest, StopWakesSleepersAndWaiters) {
  auto ctx = Context::Background();
  auto sleeper = std::async(std::launch::async, [&] { return ctx->SleepFor(kHour); });
  auto waiter = std::async(std::launch::async, [&] { ctx->Wait(); });
  ctx->Stop();
  EXPECT_TRUE(sleeper.get());
  waiter.get();
  EXPECT_TRUE(ctx->Stopped());
  EXPECT_TRUE(ctx->SleepFor(kHour));  // at once once stopped
  ctx->Wait();
}

TEST(ContextTest, OnStopRunsOnceInOrder) {
  auto ctx = Context::Background();
  std::vector<int> ran;
  ctx->OnStop([&] { ran.push_back(1); });
  uint64_t removed = ctx->OnStop([&] { ran.push_back(2); });
  ctx->OnStop([&] { ran.push_back(3); });
  ctx->Remove(removed);
  ctx->Stop();
  ctx->Stop();  // idempotent
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  // Registered after the end: runs at once.
  ctx->OnStop([&] { ran.push_back(4); });
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
  ctx->Remove(12345);  // unknown id: nothing happens
}

// Remove waits for a callback that is running on the stopping thread, so the
// caller may free what the callback uses once Remove returns.
TEST(ContextTest, RemoveWaitsForRunningCallback) {
  auto ctx = Context::Background();
  std::promise<void> started, release;
  auto release_f = release.get_future();
  std::atomic<bool> finished{false};
  uint64_t id = ctx->OnStop([&] {
    started.set_value();
    release_f.wait();
    finished = true;
  });
  std::thread stopper([&] { ctx->Stop(); });
  started.get_future().wait();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    ctx->Remove(id);
    EXPECT_TRUE(finished.load());
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(removed.load());  // still blocked by the running callback
  release.set_value();
  remover.join();
  stopper.join();
  EXPECT_TRUE(removed.load());
}

// A stop callback that destroys a child context: the child's destructor
// unregisters from the parent on the stopping thread itself.
TEST(ContextTest, ChildDestroyedByParentsCallbackDoesNotDeadlock) {
  auto parent = Context::Background();
  auto child = Context::WithParent(parent);
  parent->OnStop([&] { child.reset(); });
  parent->Stop();
  EXPECT_EQ(child, nullptr);
}

TEST(ContextTest, ChildEndsWithParent) {
  auto parent = Context::Background();
  auto child = Context::WithParent(parent);
  auto grandchild = Context::WithParent(child);
  child->Stop();
  EXPECT_TRUE(grandchild->Stopped());
  EXPECT_FALSE(parent->Stopped());

  auto second = Context::WithParent(parent);
  bool ran = false;
  second->OnStop([&] { ran = true; });
  parent->Stop();
  EXPECT_TRUE(second->Stopped());
  EXPECT_TRUE(ran);

  // A child of an ended parent is ended from the start.
  auto late = Context::WithParent(parent);
  EXPECT_TRUE(late->Stopped());
}

TEST(ContextTest, ConcurrentStopAndRegister) {
  auto ctx = Context::Background();
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) ctx->OnStop([&] { ran++; });
    });
  }
  threads.emplace_back([&] { ctx->Stop(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ran.load(), 4000);  // each exactly once, before or after the stop
}

}  // namespace
}  // namespace base
