// ChallengeHandler: the plain-HTTP handler of the certificate manager. It
// answers HTTP-01 challenges and sends every other visitor to HTTPS.
//
//  - Paths under "/.well-known/acme-challenge/": the host policy is asked
//    about the request's Host field (wrap it with IgnorePort when the field
//    may carry a port); refused: 403 with the policy's error text; a token
//    the manager does not hold: 404; otherwise 200 with the key
//    authorization as text/plain.
//  - Any other path, GET or HEAD: 302 to "https://" + Host + path and query,
//    a port in Host replaced by 443.
//  - Any other path and method: 400 "Use HTTPS".
// Error bodies are plain text ending in a line feed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acme/host_policy.h"
#include "http/handler.h"

namespace acme {

inline constexpr std::string_view kChallengePathPrefix = "/.well-known/acme-challenge/";

class ChallengeHandler final : public http::Handler {
 public:
  // The key authorization of a pending HTTP-01 token; nothing when unknown.
  using TokenLookup = std::function<std::optional<std::string>(std::string_view token)>;

  ChallengeHandler(HostPolicy policy, TokenLookup lookup);

  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  HostPolicy policy_;
  TokenLookup lookup_;
};

}  // namespace acme
