// A deadline for one direction (reading or writing) of a connection.
//
// The server runs each read or write of a connection between Begin() and
// End(); an operation that is still blocked when the deadline passes is
// cancelled through the slot that Begin() hands out, and End() then reports
// that the deadline ended it. Moving the deadline is cheap: the timer is armed
// lazily and, when it fires early because the deadline moved later, it is
// armed again for the new time. A transfer that moves its deadline before
// every chunk therefore costs no timer operations while it makes progress.
//
// Not thread-safe: every call runs on the connection's strand.
#pragma once

#include <time.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace http {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNone = Clock::time_point::max();

  // ex must be an io_context's executor (std::invalid_argument otherwise).
  explicit Deadline(const boost::asio::any_io_executor& ex);

  // The clock's time to within one of its ticks (a few milliseconds), for a
  // fifth of the cost of a precise reading: deadlines are set and checked
  // with it. A deadline set from it falls at most a tick early, Passed() and
  // Begin() see it at most a tick late, and the timer still cancels an
  // operation at the precise time.
  static Clock::time_point CoarseNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return Clock::time_point(std::chrono::seconds(ts.tv_sec) +
                             std::chrono::nanoseconds(ts.tv_nsec));
  }

  // kNone removes the deadline.
  void Set(Clock::time_point at) { at_ = at; }
  Clock::time_point Get() const { return at_; }
  bool IsSet() const { return at_ != kNone; }
  bool Passed() const { return at_ != kNone && CoarseNow() >= at_; }

  // Starts an operation; false when the deadline has already passed (the
  // operation must then fail at once). `owner` is kept alive by the timer.
  bool Begin(const std::shared_ptr<void>& owner);
  // The slot to bind to the operation that Begin() started.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // Ends the operation; true when the deadline cancelled it.
  bool End() {
    pending_ = false;
    return fired_;
  }
  // Cancels the timer (at the end of the connection).
  void Stop();

 private:
  void arm(const std::shared_ptr<void>& owner);
  void onTimer(uint64_t gen, std::shared_ptr<void> owner);

  // On the context's own executor rather than a type-erased one: 48 bytes
  // fewer here and in the wait of an armed timer, whose handler runs on the
  // same executor (a socket's reads do not: they complete into coroutines,
  // which run on a type-erased one).
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                                  boost::asio::io_context::executor_type>;
  static boost::asio::io_context::executor_type contextOf(const boost::asio::any_io_executor& ex);

  Timer timer_;
  boost::asio::cancellation_signal signal_;
  Clock::time_point at_ = kNone;
  Clock::time_point armed_at_ = kNone;
  bool armed_ = false;
  bool pending_ = false;
  bool fired_ = false;
  uint64_t gen_ = 0;
};

}  // namespace http
