// The parts of a measurement request that the API parses itself:
// bytesParam (the raw query), forwardedFor (the "X-Forwarded-For" lines),
// splitPath, and the IP address texts underneath.
//
// Input: the text, used whole as a query and a path, and split at line feeds
// into header lines. bytesParam is compared with a plain restatement of its
// rule; addresses must survive a round trip through their text form and are
// never returned IPv4-mapped.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/request_parts.h"
#include "base/ip.h"
#include "fuzz_util.h"
#include "http/header.h"

namespace {

// The first "&"-piece that begins with "bytes=" decides: an optional sign
// and digits, within int64, not negative.
std::optional<int64_t> wantBytes(std::string_view q) {
  for (std::string_view piece : fuzz::Split(q, '&')) {
    if (!piece.starts_with("bytes=")) continue;
    std::string_view v = piece.substr(6);
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    if (neg) {
      if (v.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
      return 0;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

void checkAddrText(std::string_view s) {
  base::Result<base::Addr> a = base::ParseAddr(s);
  if (!a.ok()) return;
  FUZZ_CHECK(a->IsValid());
  base::Result<base::Addr> again = base::ParseAddr(a->String());
  FUZZ_CHECK(again.ok() && *again == *a);
  FUZZ_CHECK(!a->Unmap().Is4In6());

  // A zone may hold any character, but brackets cannot stand in "[v6%zone]:port".
  if (a->Zone().find_first_of("[]") != std::string::npos) return;
  base::Result<base::AddrPort> ap = base::ParseAddrPort(base::JoinHostPort(a->String(), "80"));
  FUZZ_CHECK(ap.ok() && ap->addr == *a && ap->port == 80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);

  std::optional<int64_t> got = api::bytesParam(in);
  FUZZ_CHECK(got == wantBytes(in));

  std::vector<std::string_view> lines = fuzz::Split(in, '\n');
  http::Header header;
  for (std::string_view line : lines) header.Add("X-Forwarded-For", line);
  std::optional<base::Addr> fwd = api::forwardedFor(header);
  if (fwd) {
    FUZZ_CHECK(fwd->IsValid() && !fwd->Is4In6());
  }
  for (std::string_view line : lines) checkAddrText(line);

  if (std::optional<api::PathParts> p = api::splitPath(in)) {
    FUZZ_CHECK(!p->token.empty());
    FUZZ_CHECK(p->action == "__down" || p->action == "__up");
    FUZZ_CHECK(in == "/v1/" + std::string(p->token) + "/" + std::string(p->action));
  }

  base::Result<base::AddrPort> ap = base::ParseAddrPort(in);
  if (ap.ok()) FUZZ_CHECK(ap->addr.IsValid());
  base::Result<base::Prefix> pre = base::ParsePrefix(in);
  if (pre.ok()) {
    base::Result<base::Prefix> again = base::ParsePrefix(pre->String());
    FUZZ_CHECK(again.ok() && *again == *pre);
    FUZZ_CHECK(pre->Masked().Contains(pre->addr()));
  }
  return 0;
}
