// IP addresses and prefixes.
//
// Addr is an IPv4 or IPv6 address (IPv6 possibly with a zone) or the invalid
// (empty) address. Prefix is an address with a prefix length. Text forms are
// the standard ones: dotted decimal (no leading zeros), RFC 5952 for IPv6
// ("::ffff:1.2.3.4" for IPv4-mapped), "%zone" after an IPv6 address.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Addr {
 public:
  Addr() = default;  // invalid
  static Addr V4(std::array<uint8_t, 4> b);
  static Addr V6(const std::array<uint8_t, 16>& b, std::string zone = {});

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The plain IPv4 address of an IPv4-mapped one (zone dropped); else itself.
  Addr Unmap() const;
  bool IsLoopback() const;
  const std::string& Zone() const { return zone_; }
  Addr WithoutZone() const;
  // 16 bytes; an IPv4 address in the last four (mapped form).
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }
  int BitLen() const { return Is4() ? 32 : (Is6() ? 128 : 0); }

  std::string String() const;  // "invalid IP" for the invalid address

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.kind_ == b.kind_ && a.b_ == b.b_ && a.zone_ == b.zone_;
  }

 private:
  enum class Kind : uint8_t { kInvalid, k4, k6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> b_{};
  std::string zone_;
};

// Parses an address: IPv4 dotted decimal, or IPv6 optionally with "%zone".
// No brackets, no port.
Result<Addr> ParseAddr(std::string_view s);

struct AddrPort {
  Addr addr;
  uint16_t port = 0;
};
// Parses "1.2.3.4:80" or "[::1]:80" (brackets required for IPv6).
Result<AddrPort> ParseAddrPort(std::string_view s);

class Prefix {
 public:
  Prefix() = default;  // invalid
  Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0; }
  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The prefix with every bit beyond the length cleared (and no zone).
  Prefix Masked() const;
  // Same family, no zone on a, and the first Bits() bits equal.
  bool Contains(const Addr& a) const;
  std::string String() const;  // "10.0.0.0/8"; "invalid Prefix" when invalid
  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.addr_ == b.addr_ && a.bits_ == b.bits_;
  }

 private:
  Addr addr_;
  int bits_ = -1;
};

// Parses "addr/bits" (a length is required; no zone).
Result<Prefix> ParsePrefix(std::string_view s);

// Splits "host:port" ("[v6]:port", ":port"); errors name the problem, e.g.
// "address 443: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s);
// Joins host and port, bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

struct PrefixHash {
  size_t operator()(const Prefix& p) const;
};

}  // namespace base
