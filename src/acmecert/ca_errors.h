// CAErrors: records why the certificate authority rejected validation
// challenges.
//
// CAErrors is an HTTP transport that wraps another one and passes every
// exchange through unchanged. On the side it reads the authority's JSON
// answers ("Content-Type" beginning with "application/json") and records, for
// every challenge whose status is "invalid" and whose error carries a detail,
// the reason "TYPE: DETAIL", in the order first seen and without duplicates.
// The certificate issuer collects the reasons with take().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace acmecert {

class CAErrors : public http::Transport {
 public:
  // next performs the exchanges; it must not be null.
  explicit CAErrors(std::shared_ptr<http::Transport> next);

  // Passes the exchange to the wrapped transport. An error of the wrapped
  // transport is returned unchanged; a JSON answer whose body failed to
  // arrive completely fails with that read error. Otherwise the response is
  // returned exactly as received.
  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr& ctx,
                                               const http::ClientRequest& req) override;

  // All recorded reasons joined by "; " in recorded order; empties the list.
  // "" when nothing is recorded.
  std::string take();

  const std::shared_ptr<http::Transport>& Next() const { return next_; }

 private:
  // Records the reasons of one JSON answer; answers that do not decode as an
  // object with a "challenges" array record nothing.
  void inspect(std::string_view body);

  const std::shared_ptr<http::Transport> next_;
  std::mutex mu_;
  std::vector<std::string> reasons_;  // guarded by mu_
};

// take() of errs, or "" when errs is null.
std::string TakeReasons(CAErrors* errs);

}  // namespace acmecert
