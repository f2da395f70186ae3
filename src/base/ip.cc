/*
 * Parses, prints, masks and compares IP addresses, address and port pairs, and prefixes. Both
 * families share one 16-byte array, with IPv4 in the last four bytes, so the bit loops serve both
 * by starting at bit 96 for IPv4; the kind, not the bytes, tells the families apart. ParseAddrPort
 * cuts its text with splitHostPort and, like ParsePrefix, leaves the address to ParseAddr, which
 * uses parseV4 or inet_pton. Bad text comes back as an Error that quotes the input.
 */
#include "base/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace base {

namespace {

// Four decimal numbers up to 255 with dots between them, none with a
// leading zero: what inet_pton takes for AF_INET. Read here, without a copy
// ended by NUL, as every request behind a proxy reads one.
bool parseV4(std::string_view s, std::array<uint8_t, 4>* out) {
  size_t i = 0;
  for (size_t k = 0; k < 4; k++) {
    if (k > 0) {
      if (i == s.size() || s[i] != '.') return false;
      i++;
    }
    size_t start = i;
    unsigned v = 0;
    // Stops after three digits, so v stays below 1000. In "1234.1.1.1" the group reads 123 and the
    // '4' then fails the check for a dot.
    for (; i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9'; i++) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    // An empty group ("1..2.3") has i == start; "0" passes but "01" does not. Groups already read
    // stay in *out on failure.
    if (i == start || v > 255 || (s[start] == '0' && i - start > 1)) return false;
    (*out)[k] = static_cast<uint8_t>(v);
  }
  return i == s.size();
}

// RFC 5952: lower-case hexadecimal groups without leading zeros, the first
// longest run of two or more zero groups written as "::". (inet_ntop would
// write some addresses such as ::a:b in the deprecated dotted form.)
std::string FormatV6(const std::array<uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint16_t w[8];
  // The bytes are in network order: 0x20, 0x01 gives the group 0x2001.
  for (int i = 0; i < 8; i++) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    // The strict comparison keeps the first of two equally long runs. For 2001:0:0:1:0:0:0:1 the
    // run at 4 (length 3) replaces the one at 1 (length 2), giving "2001:0:0:1::1".
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      s += "::";
      // The loop's own i++ takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    // The group right after "::" needs no further colon. With no run, best + best_len is -1 and
    // matches no group.
    if (i > 0 && i != best + best_len) s.push_back(':');
    bool started = false;
    for (int sh = 12; sh >= 0; sh -= 4) {
      int d = (w[i] >> sh) & 15;
      // Leading zeros are skipped, but the last digit is kept so that a zero group still prints
      // "0".
      if (d == 0 && !started && sh > 0) continue;
      started = true;
      s.push_back(kHex[d]);
    }
  }
  return s;
}

}  // namespace

Addr Addr::V4(std::array<uint8_t, 4> b) {
  Addr a;
  a.kind_ = Kind::k4;
  a.b_[10] = 0xff;
  a.b_[11] = 0xff;
  std::memcpy(&a.b_[12], b.data(), 4);
  return a;
}

Addr Addr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  Addr a;
  a.kind_ = Kind::k6;
  a.b_ = b;
  a.zone_ = std::move(zone);
  return a;
}

// False for a plain IPv4 address, although its stored bytes have the mapped form.
bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; i++) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

Addr Addr::WithoutZone() const {
  Addr a = *this;
  a.zone_.clear();
  return a;
}

bool Addr::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; i++) {
      if (b_[i] != 0) return false;
    }
    return b_[15] == 1;
  }
  return false;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN + 1];
  if (Is4()) {
    inet_ntop(AF_INET, &b_[12], buf, sizeof buf);
    return buf;
  }
  if (Is6()) {
    std::string s;
    if (Is4In6()) {
      inet_ntop(AF_INET, &b_[12], buf, sizeof buf);
      s = "::ffff:";
      s += buf;
    } else {
      s = FormatV6(b_);
    }
    if (!zone_.empty()) s += "%" + zone_;
    return s;
  }
  return "invalid IP";
}

Result<Addr> ParseAddr(std::string_view s) {
  auto fail = [&](const char* why) {
    return Error::New("ParseAddr(\"" + std::string(s) + "\"): " + why);
  };
  if (s.empty()) return fail("unable to parse IP");
  if (s.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b{};
    if (!parseV4(s, &b)) return fail("unable to parse IP");
    return Addr::V4(b);
  }
  std::string_view host = s;
  std::string zone;
  // The first '%' ends the address; later ones belong to the zone.
  size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    host = s.substr(0, pct);
    zone = std::string(s.substr(pct + 1));
    if (zone.empty()) return fail("zone must be a non-empty string");
  }
  // 45 characters is the longest IPv6 text, INET6_ADDRSTRLEN less its NUL, so longer input is
  // refused before it is copied.
  if (host.size() > 45) return fail("unable to parse IP");
  // inet_pton needs a NUL at the end, which a view does not promise.
  std::string str(host);
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, str.c_str(), b.data()) != 1) return fail("unable to parse IP");
  return Addr::V6(b, zone);
}

namespace {

// SplitHostPort over views into s: why it fails, or null.
const char* splitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == s.size()) return "missing port in address";
    // The last colon must directly follow the bracket. "[::1]:80" has end 4 and colon 5; "[::1]80"
    // lacks a port, and "[::1]:80:90" has too many colons.
    if (end + 1 != colon) {
      if (s[end + 1] == ':') return "too many colons in address";
      return "missing port in address";
    }
    *host = s.substr(1, end - 1);
  } else {
    *host = s.substr(0, colon);
    // An IPv6 host without brackets, as in "::1:80", ends here, since its port could not be told
    // from its last group.
    if (host->find(':') != std::string_view::npos) return "too many colons in address";
  }
  *port = s.substr(colon + 1);
  // Every '[' before ']': a stray '[' anywhere is reported first.
  if (host->find('[') != std::string_view::npos || port->find('[') != std::string_view::npos) {
    return "unexpected '[' in address";
  }
  if (host->find(']') != std::string_view::npos || port->find(']') != std::string_view::npos) {
    return "unexpected ']' in address";
  }
  return nullptr;
}

}  // namespace

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // Views, not copies: the server reads every client's address this way.
  std::string_view host, port;
  if (const char* why = splitHostPort(s, &host, &port)) {
    return Error::New("address " + std::string(s) + ": " + why);
  }
  bool bracketed = !s.empty() && s[0] == '[';
  auto a = ParseAddr(host);
  if (!a.ok()) return a.error();
  if (a->Is6() && !bracketed) return Error::New("invalid ip:port \"" + std::string(s) + "\"");
  if (a->Is4() && bracketed) return Error::New("invalid ip:port \"" + std::string(s) + "\"");
  auto badPort = [&] {
    return Error::New("invalid port \"" + std::string(port) + "\" parsing \"" + std::string(s) +
                      "\"");
  };
  // Five digits give at most 99999, so p cannot overflow before the range check. Leading zeros are
  // accepted: "00080" is port 80.
  if (port.empty() || port.size() > 5) return badPort();
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return badPort();
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return badPort();
  return AddrPort{*a, static_cast<uint16_t>(p)};
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> b = addr_.Bytes16();
  int total = addr_.BitLen();
  int offset = addr_.Is4() ? 96 : 0;
  for (int i = bits_; i < total; i++) {
    int bit = offset + i;
    b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  if (addr_.Is4()) return Prefix(Addr::V4({b[12], b[13], b[14], b[15]}), bits_);
  return Prefix(Addr::V6(b), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid() || !a.Zone().empty()) return false;
  if (a.Is4() != addr_.Is4()) return false;
  const auto& x = a.Bytes16();
  const auto& y = addr_.Bytes16();
  int offset = a.Is4() ? 96 : 0;
  // With length 0 no bit is compared, so the prefix holds every zoneless address of its family.
  for (int i = 0; i < bits_; i++) {
    int bit = offset + i;
    uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((x[bit / 8] & m) != (y[bit / 8] & m)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) {
    return Error::New("netip.ParsePrefix(\"" + std::string(s) + "\"): no '/'");
  }
  auto a = ParseAddr(s.substr(0, slash));
  if (!a.ok()) {
    return Error::New("netip.ParsePrefix(\"" + std::string(s) + "\"): " + a.error().Text());
  }
  if (!a->Zone().empty()) {
    return Error::New("netip.ParsePrefix(\"" + std::string(s) +
                      "\"): IPv6 zones cannot be present in a prefix");
  }
  std::string_view bits = s.substr(slash + 1);
  // A lone "0" is a valid length, but "08" is not.
  bool ok = !bits.empty() && bits.size() <= 3 && !(bits.size() > 1 && bits[0] == '0');
  int n = 0;
  for (size_t i = 0; ok && i < bits.size(); i++) {  // at most three digits
    if (bits[i] < '0' || bits[i] > '9') ok = false;
    n = n * 10 + (bits[i] - '0');
  }
  if (!ok || n > a->BitLen()) {
    return Error::New("netip.ParsePrefix(\"" + std::string(s) + "\"): bad bits after slash: \"" +
                      std::string(bits) + "\"");
  }
  return Prefix(*a, n);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  std::string_view host, port;
  if (const char* why = splitHostPort(s, &host, &port)) {
    return Error::New("address " + std::string(s) + ": " + why);
  }
  // Copied, because the views point into the caller's text.
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Appended piece by piece: g++ 12 at -O3 warns, wrongly, of an overlapping
  // copy in the form "[" + std::string(host) + ...
  const bool brackets = host.find(':') != std::string_view::npos;
  std::string out;
  // Room for two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (brackets) out += '[';
  out += host;
  if (brackets) out += ']';
  out += ':';
  out += port;
  return out;
}

size_t PrefixHash::operator()(const Prefix& p) const {
  const auto& b = p.addr().Bytes16();
  uint64_t h1, h2;
  std::memcpy(&h1, b.data(), 8);
  std::memcpy(&h2, b.data() + 8, 8);
  uint64_t h = h1 * 0x9e3779b97f4a7c15ULL ^ (h2 + 0x632be59bd9b4e019ULL + (h1 << 6));
  h ^= static_cast<uint64_t>(p.Bits()) * 0xff51afd7ed558ccdULL + (p.addr().Is4() ? 1 : 2);
  // Folds the high bits into the low ones, which a table may use alone to pick a bucket.
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

}  // namespace base
