// Durations as text: the compact form of options, messages and log records.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace base {

// The compact duration text: "30m0s", "29m42s", "1h0m0s", "0s", "-2s",
// "1.5s", "300ms", "1µs", "2ns".
std::string FormatDuration(Duration d);

// Parses a duration text: an optional sign, then one or more decimal numbers
// (with an optional fraction) each followed by a unit "ns", "us", "µs", "μs",
// "ms", "s", "m" or "h"; a bare "0" is zero. Errors: "time: invalid duration
// %q", "time: missing unit in duration %q", "time: unknown unit %q in
// duration %q".
Result<Duration> ParseDuration(std::string_view s);

}  // namespace base
