#include "http/deadline.h"

#include <boost/asio/error.hpp>
#include <stdexcept>

namespace http {

Deadline::Deadline(const boost::asio::any_io_executor& ex) : timer_(contextOf(ex)) {}

boost::asio::io_context::executor_type Deadline::contextOf(const boost::asio::any_io_executor& ex) {
  const auto* own = ex.target<boost::asio::io_context::executor_type>();
  if (own == nullptr) throw std::invalid_argument("http: a deadline needs an io_context executor");
  return *own;
}

bool Deadline::Begin(const std::shared_ptr<void>& owner) {
  fired_ = false;
  if (at_ == kNone) {
    pending_ = true;
    return true;
  }
  if (CoarseNow() >= at_) return false;
  if (!armed_ || armed_at_ > at_) arm(owner);
  pending_ = true;
  return true;
}

void Deadline::Stop() {
  at_ = kNone;
  if (armed_) {
    ++gen_;
    armed_ = false;
    timer_.cancel();
  }
}

void Deadline::arm(const std::shared_ptr<void>& owner) {
  armed_ = true;
  armed_at_ = at_;
  uint64_t gen = ++gen_;
  timer_.expires_at(at_);  // cancels an earlier wait, whose handler is then stale
  timer_.async_wait([this, gen, owner](const boost::system::error_code&) { onTimer(gen, owner); });
}

void Deadline::onTimer(uint64_t gen, std::shared_ptr<void> owner) {
  if (gen != gen_) return;  // re-armed or stopped since
  armed_ = false;
  if (at_ == kNone) return;
  if (Clock::now() < at_) {
    // The deadline moved later while the timer waited. (The precise clock:
    // the timer fired by it, and the coarse one may not have reached at_.)
    if (pending_) arm(owner);
    return;
  }
  if (pending_ && !fired_) {
    fired_ = true;
    // Terminal cancellation passes through composed operations too; the
    // connection treats an interrupted write as fatal anyway.
    signal_.emit(boost::asio::cancellation_type::all);
  }
}

}  // namespace http
