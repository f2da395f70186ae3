// Text forms shared by log records, messages and files: trimming here; each
// other concern has a header of its own (quote.h, duration.h, rfc3339.h,
// unicode.h), included below for callers that use several of them.
#pragma once

#include <string_view>

#include "base/duration.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/unicode.h"

namespace base {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
