// The key cache file: the last fetched key set document, read once at
// start-up and rewritten after every successful fetch.
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "keyset/document.h"
#include "keyset/internal.h"
#include "keyset/set.h"

namespace keyset {
namespace {

// A valid JSON text without its insignificant white space, otherwise byte for
// byte unchanged.
std::string compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  // Two flags are enough to follow strings in valid JSON. In "a\" b" the backslash sets escaped,
  // the quote after it is then taken as plain text, and the space stays because the string is
  // still open.
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// A decoded record. After a successful decode keys holds at least one key, as Parse refuses a set
// without any.
struct cacheFile {
  std::string url;
  base::Time fetched_at;
  token::KeyMap keys;
};

// Decodes the cache file leniently: other members are ignored, names match
// without regard to letter case.
base::Result<cacheFile> decodeCache(std::string_view content) {
  namespace json = base::json;
  base::Result<json::bj::value> v = json::Parse(content);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::Error::New("cache file is not a JSON object");
  const json::bj::object& obj = v->as_object();
  cacheFile c;
  if (json::GetString(obj, "url", &c.url) != json::FieldError::kNone) {
    return base::Error::New("url: not a string");
  }
  std::string fetched_at;
  const json::bj::value* fa = json::Find(obj, "fetched_at");
  // Tested ahead of the type, so that an absent or null time gets an error of its own.
  if (fa == nullptr || fa->is_null()) return base::Error::New("fetched_at: missing");
  if (json::GetString(obj, "fetched_at", &fetched_at) != json::FieldError::kNone) {
    return base::Error::New("fetched_at: not a string");
  }
  base::Result<base::Time> t = base::ParseRFC3339(fetched_at);
  if (!t.ok()) return base::Wrap("fetched_at: ", t.error());
  c.fetched_at = *t;
  const json::bj::value* jwks = json::Find(obj, "jwks");
  // The member is turned back into text so that Parse applies its usual rules for usable keys. An
  // absent member goes in as empty text, which leaves the refusal to Parse.
  base::Result<token::KeyMap> keys = Parse(jwks == nullptr ? "" : json::Serialize(*jwks));
  if (!keys.ok()) return keys.error();
  c.keys = std::move(keys).value();
  return c;
}

}  // namespace

base::Error writeCache(const std::string& path, std::string_view url, base::Time fetched_at,
                       std::string_view document) {
  // The parsed value is used only as a check: the document is pasted into the record as text, so
  // an invalid one would spoil the whole file. Pasting also keeps spellings such as 1.50, which
  // serializing the value could change.
  base::Result<base::json::bj::value> doc = base::json::Parse(document);
  if (!doc.ok()) return doc.error();
  std::string enc = "{\"url\":";
  base::AppendJSONString(&enc, url);
  enc += ",\"fetched_at\":";
  base::AppendJSONString(&enc, base::FormatRFC3339Utc(fetched_at));
  enc += ",\"jwks\":";
  enc += compact(document);
  enc += "}";

  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part, and then there is no directory to make.
  if (!dir.empty()) {
    if (base::Error err = base::MakeDirs(dir, 0700)) return err;
  }
  return base::ReplaceFile(path, enc, 0600);
}

// Gives the cached keys or nothing; no failure reaches the caller. A missing file is silent, being
// normal on a first start, an unreadable or undecodable one is a warning, and one from another URL
// is only information.
std::optional<Set::cacheEntry> Set::loadCache() {
  const std::string& path = cfg_.CacheFile;
  if (path.empty()) return std::nullopt;
  bool missing = false;
  base::Result<std::string> content = base::ReadFile(path, &missing);
  if (missing) return std::nullopt;
  // Joins read and decode errors in one result, so that both share the log record below.
  base::Result<cacheFile> c = content.ok() ? decodeCache(*content) : content.error();
  if (!c.ok()) {
    cfg_.Logger->Warn("cached signing keys ignored", {{"cache_file", path}, {"err", c.error()}});
    return std::nullopt;
  }
  // After a change of the configured URL the old source's keys must not be taken over.
  if (c->url != cfg_.URL) {
    cfg_.Logger->Info("cached signing keys ignored",
                      {{"cache_file", path}, {"err", "fetched from " + c->url}});
    return std::nullopt;
  }
  // The time of the fetch is passed on, not that of loading, so a restart does not make old keys
  // look fresh.
  return cacheEntry{std::move(c->keys), c->fetched_at};
}

void Set::saveCache(std::string_view document, base::Time t) {
  if (cfg_.CacheFile.empty()) return;
  base::Error err = writeCache(cfg_.CacheFile, cfg_.URL, t, document);
  // Only the first failure in a row is logged, as cache_warn_ remembers the last outcome. Failure,
  // failure, success, failure gives two warnings.
  if (err && !cache_warn_) {
    cfg_.Logger->Warn("signing keys kept in memory only",
                      {{"cache_file", cfg_.CacheFile},
                       {"err", err},
                       {"effect", "a restart while " + host_ +
                                      " is unreachable falls back to the built-in keys"}});
  }
  cache_warn_ = static_cast<bool>(err);
}

}  // namespace keyset
