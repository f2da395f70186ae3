/*
 * Builds host policies as closures that own their host list or inner policy, so they outlive the
 * arguments they were made from; they can be nested, IgnorePort handing its inner policy the
 * shortened name.
 */
#include "acme/host_policy.h"

#include <algorithm>

#include "base/ip.h"
#include "base/quote.h"

namespace acme {

HostPolicy AllowHosts(std::vector<std::string> hosts) {
  return [hosts = std::move(hosts)](std::string_view host) -> base::Error {
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return {};
    return base::Error::New("acme: host " + base::Quote(host) + " not configured");
  };
}

HostPolicy IgnorePort(HostPolicy policy) {
  return [policy = std::move(policy)](std::string_view name) -> base::Error {
    auto split = base::SplitHostPort(name);
    // Brackets go along with the port: "[::1]:80" is asked about as "::1".
    if (split.ok()) return policy(split->first);
    return policy(name);
  };
}

}  // namespace acme
