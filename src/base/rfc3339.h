// Points in time as RFC 3339 text: log records, files and documents.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace base {

// RFC 3339 with up to nine fraction digits, trailing zeros dropped (none when
// the fraction is zero). Utc: "...Z"; local: the local zone's offset ("Z"
// when it is zero).
std::string FormatRFC3339Utc(const Time& t);
std::string FormatRFC3339Local(const Time& t);

// Parses an RFC 3339 date-time ("2006-01-02T15:04:05Z" or with a numeric
// offset, optional fraction of up to nine digits). The result has no
// monotonic reading.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace base
