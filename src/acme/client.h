// Client: the ACME protocol (RFC 8555) as the certificate manager uses it.
//
// Every exchange goes through the given http::Client, so a wrapping transport
// sees them all. Requests are signed with the account key (JWS ES256, "jwk"
// for new-account, the account URL as "kid" afterwards); nonces are kept from
// every answer's Replay-Nonce and fetched with HEAD newNonce when none is
// left; a request refused with badNonce is signed again with the nonce of
// that answer, up to max_bad_nonce_retries times. The CA's problem documents
// become errors "TYPE: DETAIL". Safe for concurrent use.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/key.h"
#include "acme/problem.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/client.h"

namespace acme {

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::string terms_of_service;
};

struct Challenge {
  std::string type;  // "tls-alpn-01", "http-01", ...
  std::string url;
  std::string token;
  std::string status;  // "pending", "processing", "valid", "invalid"
  std::optional<Problem> error;
};

struct Authorization {
  std::string url;
  std::string status;  // "pending", "valid", "invalid", "deactivated", ...
  std::string identifier;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::optional<Problem> error;
};

// The moment (steady clock) by which an order must be done, the polls of its
// authorizations and of the order itself included.
using OrderDeadline = std::chrono::steady_clock::time_point;

struct ClientConfig {
  http::Client http;
  std::string directory_url;
  KeyPtr account_key;
  std::string user_agent;
  int max_bad_nonce_retries = 15;
  // Polling waits start at poll_interval and double up to max_poll_interval;
  // a Retry-After of the CA is honoured up to max_poll_interval.
  base::Duration poll_interval = std::chrono::milliseconds(100);
  base::Duration max_poll_interval = std::chrono::seconds(5);
};

class Client {
 public:
  explicit Client(ClientConfig cfg);

  // The directory, fetched once (again after a failure).
  base::Result<Directory> GetDirectory(const base::ContextPtr& ctx);
  // Creates the account of the key (with the terms of service agreed when
  // agree_tos) or finds the existing one; remembers and returns its URL.
  base::Result<std::string> Register(const base::ContextPtr& ctx, bool agree_tos);
  // A new order for one DNS name.
  base::Result<Order> NewOrder(const base::ContextPtr& ctx, std::string_view domain);
  base::Result<Order> GetOrder(const base::ContextPtr& ctx, const std::string& url);
  base::Result<Authorization> GetAuthorization(const base::ContextPtr& ctx, const std::string& url);
  // Tells the CA that the challenge is ready for validation.
  base::Result<Challenge> Accept(const base::ContextPtr& ctx, const Challenge& challenge);
  // Deactivates an authorization (RFC 8555 section 7.5.2).
  base::Error Deactivate(const base::ContextPtr& ctx, const std::string& authz_url);
  // Polls until the authorization is no longer pending, or the deadline.
  base::Result<Authorization> WaitAuthorization(const base::ContextPtr& ctx, const std::string& url,
                                                OrderDeadline deadline);
  // Polls until the order is neither pending nor processing, or the deadline.
  base::Result<Order> WaitOrder(const base::ContextPtr& ctx, const std::string& url,
                                OrderDeadline deadline);
  // Sends the CSR (DER) to the order's finalize URL.
  base::Result<Order> Finalize(const base::ContextPtr& ctx, const Order& order,
                               std::string_view csr_der);
  // Downloads the certificate chain: DER certificates, leaf first.
  base::Result<std::vector<std::string>> FetchCertificate(const base::ContextPtr& ctx,
                                                          const std::string& url);
  // The key authorization of a challenge token for the account key.
  base::Result<std::string> KeyAuthorization(std::string_view token) const;

 private:
  struct Response {
    http::ClientResponse http;
    base::Duration retry_after{0};  // zero when none
  };
  base::Result<Response> post(const base::ContextPtr& ctx, const std::string& url,
                              std::string_view payload, bool use_jwk, std::string_view accept = {});
  base::Result<std::string> nonce(const base::ContextPtr& ctx);
  void keepNonce(const http::ClientResponse& resp);
  std::string kid();
  // Sleeps until the next poll: the CA's Retry-After when given, else *wait
  // (then doubled); never past the deadline. Error when the deadline has
  // passed or ctx ended.
  base::Error pollWait(const base::ContextPtr& ctx, base::Duration retry_after,
                       base::Duration* wait, OrderDeadline deadline, std::string_view what);

  ClientConfig cfg_;
  std::mutex mu_;  // guards the members below
  std::optional<Directory> dir_;
  std::deque<std::string> nonces_;
  std::string kid_;
};

// The wait a Retry-After field asks for: delay-seconds or an HTTP date
// (relative to now); nothing when absent or unreadable.
std::optional<base::Duration> ParseRetryAfter(std::string_view value, base::Time now);

}  // namespace acme
