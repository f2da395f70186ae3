// Text forms shared by log records, messages and files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace base {

// A double-quoted string with backslash escapes, as printed by a "%q" in a
// message: \a \b \f \n \r \t \v \\ \" for those characters, printable
// Unicode unchanged, other runes as \xHH (bytes below 0x80 and invalid
// UTF-8), \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);

// The compact duration text: "30m0s", "29m42s", "1h0m0s", "0s", "-2s",
// "1.5s", "300ms", "1µs", "2ns".
std::string FormatDuration(Duration d);

// Parses a duration text: an optional sign, then one or more decimal numbers
// (with an optional fraction) each followed by a unit "ns", "us", "µs", "μs",
// "ms", "s", "m" or "h"; a bare "0" is zero. Errors: "time: invalid duration
// %q", "time: missing unit in duration %q", "time: unknown unit %q in
// duration %q".
Result<Duration> ParseDuration(std::string_view s);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped (none when
// the fraction is zero). Utc: "...Z"; local: the local zone's offset ("Z"
// when it is zero).
std::string FormatRFC3339Utc(const Time& t);
std::string FormatRFC3339Local(const Time& t);

// Parses an RFC 3339 date-time ("2006-01-02T15:04:05Z" or with a numeric
// offset, optional fraction of up to nine digits). The result has no
// monotonic reading.
Result<Time> ParseRFC3339(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Whether r is Unicode white space.
bool IsSpace(char32_t r);

// Lower-cases every rune (Unicode simple mapping; ASCII fast path).
std::string ToLower(std::string_view s);
// Whether a and b are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Decodes one UTF-8 rune at s[i]; sets size (1 for an invalid byte, which
// yields U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
void AppendRune(std::string* out, char32_t r);

}  // namespace base
