/*
 * Keeps a settable time behind a mutex, which the function from Fn also takes.
 */
#include "testing/clock.h"

namespace testkit {

base::Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(base::Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

base::Clock FakeClock::Fn() {
  return [this] { return Now(); };
}

}  // namespace testkit
