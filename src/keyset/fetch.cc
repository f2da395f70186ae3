// Fetching the key set document: the URL check, the redirect policy and one
// fetch.
#include <string>

#include "base/ip.h"
#include "base/quote.h"
#include "keyset/document.h"
#include "keyset/internal.h"
#include "keyset/set.h"

namespace keyset {
namespace {

const base::Error kTooManyRedirects = base::Error::New("stopped after 5 redirects");
const base::Error kDowngrade = base::Error::New("redirect away from HTTPS");

// Counts the first request too: with 5 requests made, the next redirect is refused, so a fetch
// follows at most 4.
constexpr size_t kMaxRequests = 5;

// An unparsable URL gives an empty scheme, which noDowngrade treats as not HTTPS.
std::string schemeOf(const std::string& url) {
  base::Result<http::URL> u = http::ParseURL(url);
  return u.ok() ? u->scheme : std::string();
}

}  // namespace

base::Result<http::URL> checkURL(std::string_view url) {
  base::Result<http::URL> u = http::ParseURL(url);
  if (!u.ok()) return u.error();
  // A text such as "off" parses but has no scheme, so it passes both tests and gets the fixed
  // message below.
  if (u->scheme == "https" && !u->host.empty()) return u;
  if (u->scheme == "http" && isLocal(u->Hostname())) return u;
  return base::Error::New(base::Quote(url) + ": want an https:// URL (http:// only for localhost)");
}

bool isLocal(std::string_view host) {
  // An address literal is decided by its value alone; names are then compared byte for byte, so
  // "LOCALHOST" is not local.
  if (base::Result<base::Addr> addr = base::ParseAddr(host); addr.ok()) {
    return addr->IsLoopback();
  }
  constexpr std::string_view kDomain = ".localhost";
  return host == "localhost" ||
         (host.size() >= kDomain.size() && host.substr(host.size() - kDomain.size()) == kDomain);
}

base::Error noDowngrade(const http::ClientRequest& next,
                        const std::vector<http::ClientRequest>& via) {
  if (via.size() >= kMaxRequests) return kTooManyRedirects;
  // Looking at the first request is enough: in a chain begun on HTTPS, each later hop had to pass
  // this same test.
  if (!via.empty() && schemeOf(via.front().url) == "https" && schemeOf(next.url) != "https") {
    return kDowngrade;
  }
  return {};
}

base::Result<Set::fetchResult> Set::fetch(const base::ContextPtr& ctx) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = cfg_.URL;
  req.header.Set("User-Agent", cfg_.UserAgent);
  req.header.Set("Accept", "application/json");
  // One byte more than allowed, to tell a document at the limit from a
  // larger one.
  req.body_limit = kMaxDocument + 1;

  base::Result<http::ClientResponse> resp = client_.Do(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  // The status is tested before body_err, so a refusal is reported by its status even when its
  // body broke off.
  if (resp->status != 200) {
    return base::Error::New(cfg_.URL + " answered " + resp->status_text);
  }
  if (resp->body_err) return base::Wrap("reading " + cfg_.URL + ": ", resp->body_err);
  if (resp->body.size() > kMaxDocument) {
    return base::Error::New(cfg_.URL + ": key set over " + std::to_string(kMaxDocument) + " bytes");
  }
  base::Result<token::KeyMap> keys = Parse(resp->body);
  if (!keys.ok()) return base::Wrap(cfg_.URL + ": ", keys.error());
  // The raw text travels with the keys because Refresh hands it to saveCache.
  return fetchResult{std::move(resp->body), std::move(keys).value()};
}

}  // namespace keyset
