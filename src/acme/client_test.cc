/*
 * Checks how Retry-After values are read and how the ACME client handles refusals, without a
 * network. The client tests pass a stub transport through the configuration, call the client once,
 * then compare the exact error text with the number of requests the stub saw. Each test keeps its
 * own shared pointer to the stub, so the counters can be read after the call.
 */
#include "acme/client.h"

#include <gtest/gtest.h>

#include "acme/testing/recording_transport.h"
#include "base/rfc3339.h"

namespace acme {
namespace {

TEST(ParseRetryAfter, SecondsAndDates) {
  base::Time now = *base::ParseRFC3339("2026-03-01T12:00:00Z");
  // An unreadable value must give nullopt, which differs from a wait of zero: "0" and a date
  // already past both give zero seconds. A date 30 seconds after the fixed noon gives 30.
  struct Case {
    std::string value;
    std::optional<base::Duration> want;
  } cases[] = {
      {"5", std::chrono::seconds(5)},
      {" 120 ", std::chrono::seconds(120)},
      {"0", std::chrono::seconds(0)},
      {"Sun, 01 Mar 2026 12:00:30 GMT", std::chrono::seconds(30)},
      {"Sun, 01 Mar 2026 11:00:00 GMT", std::chrono::seconds(0)},       // past
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::hours(24 * 365)},  // capped
      {"Mon, 01 Jan 0001 00:00:00 GMT", std::chrono::seconds(0)},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  }
}

// A CA that answers its directory and nonces, and refuses every signed
// request with the given problem.
class RefusingCA final : public http::Transport {
 public:
  explicit RefusingCA(std::string problem_type) : type_(std::move(problem_type)) {}
  // Chooses the answer by method alone and ignores the URL, so any request that is neither GET nor
  // HEAD counts as a signed one and is refused.
  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr&,
                                               const http::ClientRequest& req) override {
    http::ClientResponse resp;
    // Refusals carry a new nonce too (n1, n2, ...), which a badNonce retry needs for signing
    // again.
    resp.header.Set("Replay-Nonce", "n" + std::to_string(++nonce_));
    if (req.method == "GET") {
      resp.status = 200;
      resp.header.Set("Content-Type", "application/json");
      resp.body = R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct",)"
                  R"("newOrder":"https://ca/order"})";
    } else if (req.method == "HEAD") {
      resp.status = 200;
    } else {
      ++posts;
      resp.status = 400;
      resp.header.Set("Content-Type", "application/problem+json");
      // The type is spliced in without JSON escaping, so it must hold no quotes or backslashes.
      resp.body = R"({"type":")" + type_ + R"(","detail":"refused","status":400})";
    }
    return resp;
  }
  int posts = 0;

 private:
  std::string type_;
  int nonce_ = 0;
};

ClientConfig config(std::shared_ptr<http::Transport> t) {
  ClientConfig cfg;
  cfg.http.transport = std::move(t);
  cfg.directory_url = "https://ca/dir";
  cfg.account_key = *GenerateP256Key();
  cfg.max_bad_nonce_retries = 3;
  return cfg;
}

TEST(Client, BadNonceRetriesAreBounded) {
  auto ca = std::make_shared<RefusingCA>(std::string(kBadNonce));
  Client client(config(ca));
  auto r = client.Register(base::Context::Background(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "new account: urn:ietf:params:acme:error:badNonce: refused");
  EXPECT_EQ(ca->posts, 4);  // the first try and three retries
}

TEST(Client, ProblemsBecomeErrorsWithoutRetry) {
  auto ca = std::make_shared<RefusingCA>("urn:ietf:params:acme:error:rateLimited");
  Client client(config(ca));
  auto r = client.Register(base::Context::Background(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "new account: urn:ietf:params:acme:error:rateLimited: refused");
  EXPECT_EQ(ca->posts, 1);
}

TEST(Client, RequestsBeforeRegistrationAreRefused) {
  // There is no transport behind the recorder; the empty log below shows that the call fails
  // before anything is sent.
  auto rec = std::make_shared<testing::RecordingTransport>(nullptr);
  Client client(config(rec));
  auto r = client.GetOrder(base::Context::Background(), "https://ca/order/1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "order: account not registered");
  EXPECT_TRUE(rec->Log().empty());
}

}  // namespace
}  // namespace acme
