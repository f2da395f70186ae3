// The client address of a request and the allow list.
#include <string>
#include <vector>

#include "api/request_parts.h"
#include "api/server.h"
#include "base/text.h"

namespace api {

// Settles which address a request is judged by and checks it against the configured prefixes.
// Behind a proxy the forwarded address wins, then X-Real-IP, then the socket peer; without one the
// peer alone counts, whatever the header says. IPv4-mapped IPv6 is unmapped so that IPv4 prefixes
// can match it, and nullopt means that no source parsed.
std::optional<base::Addr> Server::clientIP(const http::Request& r) {
  if (cfg_.BehindProxy) {
    if (std::optional<base::Addr> addr = forwardedFor(r.header)) return addr;
    base::Result<base::Addr> real = base::ParseAddr(base::TrimSpace(r.header.Get("X-Real-IP")));
    if (real.ok()) return real->Unmap();
  }

  base::Result<base::AddrPort> peer = base::ParseAddrPort(r.remote_addr);
  if (!peer.ok()) return std::nullopt;
  base::Addr addr = peer->addr.Unmap();

  // The exchange lets just one of several concurrent requests log, and testing the mode first
  // leaves the flag alone without a proxy.
  if (cfg_.BehindProxy && !warned_no_forwarded_.exchange(true)) {
    std::vector<std::string_view> lines = r.header.Values("X-Forwarded-For");
    std::string forwarded;
    for (size_t i = 0; i < lines.size(); i++) {
      if (i > 0) forwarded += ", ";
      forwarded += lines[i];
    }
    log(base::kWarn, "client address header missing",
        {{"header", "X-Forwarded-For"},
         {"using", addr.String()},
         {"x_forwarded_for", forwarded},
         {"x_real_ip", r.header.Get("X-Real-IP")},
         {"effect",
          "every client counts as this address for the per-client limits and --allow-cidr; make "
          "the proxy send X-Forwarded-For with the client address"}});
  }
  return addr;
}

bool Server::allowed(const base::Addr& addr) const {
  if (cfg_.AllowCIDRs.empty()) return true;
  for (const base::Prefix& p : cfg_.AllowCIDRs) {
    if (p.Contains(addr)) return true;
  }
  return false;
}

}  // namespace api
