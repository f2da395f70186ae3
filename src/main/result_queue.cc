/*
 * Put and the context's stop callback change state under one mutex and wake Wait, which rechecks
 * both conditions.
 */
#include "main/result_queue.h"

#include <utility>

namespace tarvelo {

void ResultQueue::Put(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.size() >= capacity_) return;
  entries_.push_back(std::move(err));
  cv_.notify_all();
}

std::optional<base::Error> ResultQueue::Wait(const base::ContextPtr& ctx) {
  uint64_t id = ctx->OnStop([this] {
    // Without the lock, this wake-up could fall between Wait's check and its sleep and be lost.
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  });
  std::optional<base::Error> out;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stopped_ || !entries_.empty(); });
    if (!entries_.empty()) {
      out = std::move(entries_.front());
      entries_.pop_front();
    }
  }
  // The callback holds this queue's address, so it must not stay registered.
  ctx->Remove(id);
  return out;
}

}  // namespace tarvelo
