/*
 * Turns the text of a key set into a map from key id to public key. Parse checks the outer shape
 * and hands each array element to usableKey, which decides alone whether it counts. A wrong outer
 * shape fails the whole document, whereas an unsuitable element is just skipped, so one foreign
 * key does not block the others. A successful result is never an empty map.
 */
#include "keyset/document.h"

#include <algorithm>

#include "base/json.h"
#include "token/base64.h"

namespace keyset {

namespace bj = boost::json;

const base::Error kNoUsableKey = base::Error::New("no usable Ed25519 key in the set");

namespace {

const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::array:
      return "an array";
    case bj::kind::object:
      return "an object";
    case bj::kind::string:
      return "a string";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::null:
      return "null";
    // Boost.JSON has three number kinds, signed, unsigned and double, and all of them end here.
    default:
      return "a number";
  }
}

// The key of one element, if the element is a usable Ed25519 key.
bool usableKey(const bj::value& element, std::string* kid, token::PublicKey* key) {
  // Has to come first: get_object requires that the value is an object.
  if (!element.is_object()) return false;
  const bj::object& obj = element.get_object();
  std::string kty, crv, x;
  using base::json::FieldError;
  if (base::json::GetString(obj, "kty", &kty) != FieldError::kNone ||
      base::json::GetString(obj, "crv", &crv) != FieldError::kNone ||
      base::json::GetString(obj, "kid", kid) != FieldError::kNone ||
      base::json::GetString(obj, "x", &x) != FieldError::kNone) {
    return false;
  }
  if (kty != "OKP" || crv != "Ed25519" || kid->empty()) return false;
  // The decoder writes straight into the key's fixed storage, so the length must be right
  // beforehand. 43 characters carry 258 bits, which makes 32 whole bytes.
  if (token::RawDecodedLen(x.size()) != token::kPublicKeySize) return false;
  return token::DecodeRawURLStrict(x, key->data());
}

}  // namespace

base::Result<token::KeyMap> Parse(std::string_view document) {
  auto parsed = base::json::Parse(document);
  if (!parsed.ok()) return base::Wrap("key set: ", parsed.error());
  if (!parsed->is_object()) {
    return base::Wrap("key set: ", base::Error::New(std::string("document is ") +
                                                    kindName(*parsed) + ", want an object"));
  }
  token::KeyMap keys;
  const bj::value* list = base::json::Find(parsed->get_object(), "keys");
  // An absent or null "keys" is no shape error; it ends in kNoUsableKey below, like an empty
  // array.
  if (list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return base::Wrap("key set: ", base::Error::New(std::string("member \"keys\" is ") +
                                                      kindName(*list) + ", want an array"));
    }
    for (const bj::value& element : list->get_array()) {
      // Fresh for each element, as usableKey may have filled kid before it refuses.
      std::string kid;
      token::PublicKey key;
      if (!usableKey(element, &kid, &key)) continue;
      keys.try_emplace(std::move(kid), key);  // the first of equal key ids wins
    }
  }
  if (keys.empty()) return kNoUsableKey;
  return keys;
}

}  // namespace keyset
