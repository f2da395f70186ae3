/*
 * Serves plain HTTP: a path under the challenge prefix passes the host policy and then the token
 * lookup, and other requests are redirected to HTTPS or refused by method. The policy comes first,
 * so a refused host gets the same answer whether or not the token exists. Each branch writes one
 * complete response through writeText and returns.
 */
#include "acme/http_handler.h"

#include "base/ip.h"
#include "http/url.h"

namespace acme {

namespace {

boost::asio::awaitable<void> writeText(http::ResponseWriter& w, int status,
                                       std::string_view content_type, std::string body) {
  w.header().Set("Content-Type", content_type);
  // Keeps browsers from guessing another type for an error text, which may quote the Host field.
  if (status >= 400) w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // body is a by-value parameter, so the coroutine frame keeps its bytes alive until the write has
  // finished.
  co_await w.Write(std::span<const char>(body.data(), body.size()));
}

boost::asio::awaitable<void> plainError(http::ResponseWriter& w, int status,
                                        std::string_view text) {
  co_await writeText(w, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

// The request's path and query as sent ("/x?y=1").
std::string requestURI(const http::Request& r) {
  if (!r.target.empty() && r.target.front() == '/') return r.target;
  std::string uri;
  if (auto u = http::ParseURL(r.target); u.ok() && u->has_authority) {
    uri = u->path;
    if (!u->raw_query.empty()) uri += "?" + u->raw_query;
  } else {
    uri = r.path;
    if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  }
  // The result is appended straight to the host, so it must begin with a slash, even when the path
  // is empty.
  if (uri.empty() || uri.front() != '/') uri.insert(uri.begin(), '/');
  return uri;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  // A single pass over the input, so the & of an inserted entity is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

ChallengeHandler::ChallengeHandler(HostPolicy policy, TokenLookup lookup)
    : policy_(std::move(policy)), lookup_(std::move(lookup)) {}

boost::asio::awaitable<void> ChallengeHandler::ServeHTTP(http::ResponseWriter& w,
                                                         http::Request& r) {
  if (r.path.starts_with(kChallengePathPrefix)) {
    // Without a policy each host is refused, so a forgotten policy does not open the challenge
    // path.
    base::Error refused = policy_ ? policy_(r.host) : base::Error::New("acme: no host policy");
    if (refused) {
      co_await plainError(w, 403, refused.Text());
      co_return;
    }
    std::optional<std::string> answer;
    // With no lookup set, answer stays empty and the request ends as 404, like an unknown token.
    if (lookup_) answer = lookup_(std::string_view(r.path).substr(kChallengePathPrefix.size()));
    if (!answer) {
      co_await plainError(w, 404, "acme: no pending challenge for this token");
      co_return;
    }
    co_await writeText(w, 200, "text/plain", std::move(*answer));
    co_return;
  }

  if (r.method != "GET" && r.method != "HEAD") {
    co_await plainError(w, 400, "Use HTTPS");
    co_return;
  }
  std::string host = r.host;
  // A Host without a port does not split and gets none added; "[::1]:80" becomes "[::1]:443", with
  // JoinHostPort restoring the brackets.
  if (auto split = base::SplitHostPort(host); split.ok()) {
    host = base::JoinHostPort(split->first, "443");
  }
  std::string target = "https://" + host + requestURI(r);
  w.header().Set("Location", target);
  co_await writeText(w, 302, "text/html; charset=utf-8",
                     "<a href=\"" + htmlEscape(target) + "\">Found</a>.\n\n");
}

}  // namespace acme
