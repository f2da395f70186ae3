// Host policies: which names the certificate manager may obtain certificates
// for and answer challenges about.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace acme {

// Empty error: the host is allowed; otherwise the reason it is not (the
// challenge handler sends the reason's text with its 403).
using HostPolicy = std::function<base::Error(std::string_view host)>;

// Allows exactly the given names (compared byte for byte; give them in lower
// case without a trailing dot). Refuses others with
// "acme: host %q not configured".
HostPolicy AllowHosts(std::vector<std::string> hosts);

// Wraps policy so that a port after the name does not matter: a name that
// splits as host:port ("example.com:80", "[::1]:80") is asked about by its
// host alone, any other name unchanged.
HostPolicy IgnorePort(HostPolicy policy);

}  // namespace acme
