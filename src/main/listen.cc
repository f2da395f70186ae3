/*
 * Opens listeners and resolves listen ports; listen errors are wrapped with the option and
 * address, port errors are not.
 */
#include "main/listen.h"

#include <string>

#include "base/ip.h"

namespace tarvelo {

base::Result<http::Listener> listen(std::string_view option, std::string_view address,
                                    std::string_view hint) {
  auto ln = http::Listen(address);
  if (ln.ok()) return std::move(ln).value();
  std::string prefix = std::string(option) + " " + std::string(address) + ": ";
  if (base::Is(ln.error(), http::kAddrInUse)) {
    // Here alone the hint is appended; for --listen with :8080 the text starts "--listen :8080: ".
    return base::Wrap(prefix, ln.error(), "; " + std::string(hint));
  }
  return base::Wrap(prefix, ln.error());
}

base::Result<uint16_t> listenPort(std::string_view address) {
  auto split = base::SplitHostPort(address);
  if (!split.ok()) return split.error();
  return http::LookupPort(split->second);
}

}  // namespace tarvelo
