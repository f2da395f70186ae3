/*
 * Converts claims between JSON text and the Claims struct. Decoding parses into a temporary tree
 * and copies the members out through typed getters, so a parse error, a non-object or a wrongly
 * typed member gives an error and not a half-filled Claims. Encoding inserts the members in a
 * fixed order and serializes them.
 */
#include "token/claims.h"

#include "base/json.h"

namespace token {

namespace bj = boost::json;
using base::json::FieldError;

base::Result<Claims> DecodeClaims(std::string_view json) {
  // Claims are small: their parse tree lives on the stack unless a document
  // is unusually large, so that a full token check allocates little.
  unsigned char buffer[4096];
  // Must be declared before the parsed value, which uses its memory until destroyed; a tree that
  // outgrows the buffer continues on the heap.
  bj::monotonic_resource arena(buffer, sizeof buffer);
  bj::parse_options options;
  options.max_depth = 64;
  boost::system::error_code ec;
  bj::value parsed = bj::parse(bj::string_view(json.data(), json.size()), ec, &arena, options);
  if (ec) return base::Error::New("claims: invalid JSON: " + ec.message());
  if (!parsed.is_object()) return base::Error::New("claims: not a JSON object");
  const bj::object& obj = parsed.get_object();
  Claims c;
  if (base::json::GetInt64(obj, "v", &c.V) != FieldError::kNone ||
      base::json::GetString(obj, "kid", &c.Kid) != FieldError::kNone ||
      base::json::GetString(obj, "host", &c.Host) != FieldError::kNone ||
      base::json::GetInt64(obj, "exp", &c.Exp) != FieldError::kNone ||
      base::json::GetString(obj, "account", &c.Account) != FieldError::kNone) {
    return base::Error::New("claims: member of the wrong type");
  }
  return c;
}

std::string EncodeClaims(const Claims& claims) {
  bj::object obj;
  obj["v"] = claims.V;
  obj["kid"] = claims.Kid;
  obj["host"] = claims.Host;
  obj["exp"] = claims.Exp;
  // Decoding leaves Account empty when the member is absent, so omitting it loses nothing on a
  // round trip.
  if (!claims.Account.empty()) obj["account"] = claims.Account;
  return base::json::Serialize(obj);
}

}  // namespace token
