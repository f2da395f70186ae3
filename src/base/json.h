// Lenient JSON reading helpers over Boost.JSON.
//
// JSON that the program reads is decoded leniently: unknown members are
// ignored, member names match without regard to letter case (an exact match
// preferred), values are compared exactly, a null member counts as absent, and
// an integer field takes only an integer literal in range.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {

namespace bj = boost::json;

// Parses a whole JSON text (one value, surrounding white space allowed).
Result<bj::value> Parse(std::string_view text);

// The member named `name`: an exact match if there is one, else the first
// member whose name equals it under case folding; null when absent.
const bj::value* Find(const bj::object& obj, std::string_view name);

// Kinds of a leniently decoded field.
enum class FieldError { kNone, kWrongType };

// Reads a string member into *out (absent or null: untouched).
FieldError GetString(const bj::object& obj, std::string_view name, std::string* out);
// Reads an integer member (a JSON integer literal within int64) into *out.
FieldError GetInt64(const bj::object& obj, std::string_view name, int64_t* out);
// Reads a boolean member.
FieldError GetBool(const bj::object& obj, std::string_view name, bool* out);

// The value as an int64 if it is an integer literal within range.
std::optional<int64_t> AsInt64(const bj::value& v);

// Compact serialisation (members in insertion order, no trailing newline).
std::string Serialize(const bj::value& v);

}  // namespace base::json
