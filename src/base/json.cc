/*
 * Turns JSON text into Boost.JSON values and reads typed fields out of an object. The typed
 * readers look a member up through Find and write their output only once the type has matched, so
 * a caller sets its default beforehand. A parse failure comes back as an error result, not as an
 * exception.
 */
#include "base/json.h"

#include "base/unicode.h"

namespace base::json {

Result<bj::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  bj::parse_options opt;
  // Nesting beyond 64 levels becomes a parse error.
  opt.max_depth = 64;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, opt);
  if (ec) return Error::New("invalid JSON: " + ec.message());
  return v;
}

const bj::value* Find(const bj::object& obj, std::string_view name) {
  const bj::value* folded = nullptr;
  for (const auto& kv : obj) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (k == name) return &kv.value();
    // Keep the first folded match but go on, since an exact one may still follow.
    if (!folded && EqualFold(k, name)) folded = &kv.value();
  }
  return folded;
}

std::optional<int64_t> AsInt64(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  // The parser stores 9223372036854775808 as uint64, so it falls through to nullopt, as a double
  // such as 1.0 does.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

FieldError GetString(const bj::object& obj, std::string_view name, std::string* out) {
  const bj::value* v = Find(obj, name);
  if (!v || v->is_null()) return FieldError::kNone;
  if (!v->is_string()) return FieldError::kWrongType;
  *out = std::string(v->get_string().data(), v->get_string().size());
  return FieldError::kNone;
}

FieldError GetInt64(const bj::object& obj, std::string_view name, int64_t* out) {
  const bj::value* v = Find(obj, name);
  if (!v || v->is_null()) return FieldError::kNone;
  auto i = AsInt64(*v);
  if (!i) return FieldError::kWrongType;
  *out = *i;
  return FieldError::kNone;
}

FieldError GetBool(const bj::object& obj, std::string_view name, bool* out) {
  const bj::value* v = Find(obj, name);
  if (!v || v->is_null()) return FieldError::kNone;
  if (!v->is_bool()) return FieldError::kWrongType;
  *out = v->get_bool();
  return FieldError::kNone;
}

std::string Serialize(const bj::value& v) { return bj::serialize(v); }

}  // namespace base::json
