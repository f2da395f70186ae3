/*
 * Turns raw request text into typed values. Input that does not fit yields nullopt rather than an
 * error, so the caller chooses the status and message. The path pieces are views into the caller's
 * string and must not outlive it, while addresses and claims are returned as values of their own.
 */
#include "api/request_parts.h"

#include <limits>
#include <vector>

#include "base/text.h"
#include "token/base64.h"
#include "token/verifier.h"

namespace api {

std::optional<PathParts> splitPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  // The first slash ends the token, so a further one stays in the action and fails the comparison:
  // "/v1/a/b/__down" splits into "a" and "b/__down".
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  PathParts parts{rest.substr(0, slash), rest.substr(slash + 1)};
  if (parts.token.empty()) return std::nullopt;
  if (parts.action != "__down" && parts.action != "__up") return std::nullopt;
  return parts;
}

namespace {

// A decimal integer with an optional sign, within int64.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum is representable.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Division truncates toward zero, so this bound is the smallest v for which v * 10 - d still
    // fits. With v at -922337203685477580, digit 8 reaches the minimum exactly and digit 9 is
    // refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // Without a minus sign, 9223372036854775808 has accumulated to the minimum, whose negation
    // would overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace

std::optional<int64_t> bytesParam(std::string_view raw_query) {
  constexpr std::string_view kName = "bytes=";
  while (true) {
    size_t amp = raw_query.find('&');
    // Without another "&", amp is npos and the piece is the whole remainder.
    std::string_view piece = raw_query.substr(0, amp);
    if (piece.starts_with(kName)) {
      std::optional<int64_t> v = parseInt64(piece.substr(kName.size()));
      if (!v || *v < 0) return std::nullopt;
      return v;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    raw_query.remove_prefix(amp + 1);
  }
}

std::optional<base::Addr> forwardedFor(const http::Header& header) {
  const http::FieldList& fields = header.Fields();
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (!http::NameEquals(it->name, "X-Forwarded-For")) continue;
    std::string_view line = it->value;
    size_t comma = line.rfind(',');
    std::string_view last =
        base::TrimSpace(comma == std::string_view::npos ? line : line.substr(comma + 1));
    if (last.empty()) continue;
    base::Result<base::Addr> addr = base::ParseAddr(last);
    if (!addr.ok()) return std::nullopt;
    return addr->Unmap();
  }
  return std::nullopt;
}

std::optional<token::Claims> unverifiedClaims(std::string_view tok) {
  if (tok.size() > token::kMaxTokenLen) return std::nullopt;
  // A token without a dot is taken whole, since find then gives npos.
  std::string_view segment = tok.substr(0, tok.find('.'));
  std::optional<std::vector<uint8_t>> json = token::DecodeRawURLStrict(segment);
  if (!json) return std::nullopt;
  base::Result<token::Claims> claims = token::DecodeClaims(
      std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!claims.ok()) return std::nullopt;
  return std::move(claims).value();
}

}  // namespace api
