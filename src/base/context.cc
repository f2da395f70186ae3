/*
 * Ends a context once and runs its stop callbacks outside the mutex. Stop takes the whole callback
 * map and sets running_ in one locked step, so OnStop either gets into the map before that or runs
 * fn itself, and Remove can't miss a batch in progress. A child registers a callback with its
 * parent and removes it in its destructor.
 */
#include "base/context.h"

#include <thread>
#include <vector>

namespace base {

std::shared_ptr<Context> Context::Background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::WithParent(const std::shared_ptr<Context>& parent) {
  auto ctx = std::shared_ptr<Context>(new Context());
  // A strong capture would keep the child alive in the parent's map until the parent ends.
  std::weak_ptr<Context> weak = ctx;
  ctx->parent_ = parent;
  ctx->parent_cb_ = parent->OnStop([weak] {
    if (auto c = weak.lock()) c->Stop();
  });
  return ctx;
}

Context::~Context() {
  if (parent_) parent_->Remove(parent_cb_);
}

void Context::Stop() {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    cbs.swap(callbacks_);
    running_ = true;
    runner_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) fn();
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

bool Context::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

bool Context::SleepFor(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stopped_; });
}

void Context::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

uint64_t Context::OnStop(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so a later Remove(0) erases nothing.
  return 0;
}

void Context::Remove(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  callbacks_.erase(id);
  // A callback may be running on the stopping thread right now: wait for it,
  // so the caller may free what the callback uses once Remove returns.
  if (running_ && runner_ != std::this_thread::get_id()) {
    // This waits for the whole batch, not just this id. The stopping thread must not wait here, as
    // running_ is cleared only after its own callback returns.
    cv_.wait(lock, [this] { return !running_; });
  }
}

}  // namespace base
