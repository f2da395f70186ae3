// The certificate authority's answers as the ACME client reads them
// (acme::Client over a fake transport): the directory, the account, order,
// authorization and challenge objects, problem documents, the certificate
// chain (PEM), and the "Location", "Retry-After" and "Replay-Nonce" fields.
//
// Input: an operation byte, a status byte, header lines "Name: value" up to
// an empty line, and the body. The fake CA answers the directory and nonce
// requests (and the account registration that most operations need first)
// correctly, and the operation's own request with the fuzzed answer; for the
// directory operation the fuzzed answer is the directory itself. Every
// operation must end with a value or an error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "acme/chain.h"
#include "acme/client.h"
#include "acme/key.h"
#include "acme/problem.h"
#include "base/context.h"
#include "fuzz_util.h"

namespace {

constexpr char kDirURL[] = "https://ca.example/dir";

enum Op : uint8_t {
  kDirectory,
  kRegister,
  kNewOrder,
  kGetOrder,
  kGetAuthorization,
  kAccept,
  kFinalize,
  kFetchCertificate,
  kWaitAuthorization,
  kWaitOrder,
  kDeactivate,
  kOps
};

http::ClientResponse fixed(int status, std::string body) {
  http::ClientResponse r;
  r.status = status;
  r.status_text = std::to_string(status);
  r.header.Set("Content-Type", "application/json");
  r.header.Set("Replay-Nonce", "nonce-fixed");
  r.body = std::move(body);
  return r;
}

class FakeCA : public http::Transport {
 public:
  http::ClientResponse answer;  // the fuzzed one
  bool fuzz_directory = false;
  bool fuzz_posts = false;

  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr&,
                                               const http::ClientRequest& req) override {
    http::ClientResponse r;
    if (req.url == kDirURL && req.method == "GET") {
      r = fuzz_directory ? answer
                         : fixed(200, R"({"newNonce":"https://ca.example/nonce",)"
                                      R"("newAccount":"https://ca.example/acct",)"
                                      R"("newOrder":"https://ca.example/order",)"
                                      R"("meta":{"termsOfService":"https://ca.example/tos"}})");
    } else if (req.method == "HEAD") {
      r = fixed(200, "");
    } else if (!fuzz_posts) {
      r = fixed(201, R"({"status":"valid"})");
      r.header.Set("Location", "https://ca.example/acct/1");
    } else {
      r = answer;
    }
    r.url = req.url;
    if (r.body.size() > req.body_limit) {
      r.body.resize(req.body_limit);
      r.truncated = true;
    }
    return r;
  }
};

std::string_view line(std::string_view* in) {
  size_t i = in->find('\n');
  std::string_view l = in->substr(0, i);
  in->remove_prefix(i == std::string_view::npos ? in->size() : i + 1);
  return l;
}

const acme::KeyPtr& accountKey() {
  static acme::KeyPtr key = *acme::GenerateP256Key();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);
  const Op op = static_cast<Op>(fuzz::TakeByte(&in) % kOps);
  static constexpr int kStatuses[] = {200, 201, 204, 301, 400, 403, 404, 429, 500, 503};
  const uint8_t sb = fuzz::TakeByte(&in);
  const int status = sb < 10 ? kStatuses[sb] : sb * 4;

  auto ca = std::make_shared<FakeCA>();
  ca->answer.status = status;
  ca->answer.status_text = std::to_string(status);
  for (std::string_view field; !in.empty() && !(field = line(&in)).empty();) {
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    ca->answer.header.Add(field.substr(0, colon), value);
  }
  ca->answer.body = std::string(in);

  // The parsers that the client applies to such an answer, directly.
  acme::Problem p = acme::ParseProblem(ca->answer);
  FUZZ_CHECK(!acme::ProblemText(p).empty());
  base::Time now = base::Time::FromUnix(fuzz::kNowUnix);
  if (auto ra = acme::ParseRetryAfter(ca->answer.header.Get("Retry-After"), now)) {
    FUZZ_CHECK(ra->count() >= 0);
  }
  if (auto chain = acme::ParsePEMChain(ca->answer.body); chain.ok()) {
    FUZZ_CHECK(!chain->empty());
  }

  acme::ClientConfig cfg;
  cfg.http.transport = ca;
  cfg.directory_url = kDirURL;
  cfg.account_key = accountKey();
  cfg.max_bad_nonce_retries = 2;
  acme::Client client(cfg);
  base::ContextPtr ctx = base::Context::Background();
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);

  if (op == kDirectory) {
    ca->fuzz_directory = true;
    auto d = client.GetDirectory(ctx);
    if (d.ok()) {
      FUZZ_CHECK(!d->new_nonce.empty() && !d->new_account.empty() && !d->new_order.empty());
    }
    return 0;
  }
  if (op != kRegister) FUZZ_CHECK(client.Register(ctx, true).ok());
  ca->fuzz_posts = true;

  acme::Order order;
  order.url = "https://ca.example/order/1";
  order.finalize = "https://ca.example/order/1/finalize";
  acme::Challenge ch;
  ch.type = "http-01";
  ch.url = "https://ca.example/chall/1";

  // clang-format off
  switch (op) {
    case kRegister: {
      auto url = client.Register(ctx, true);
      if (url.ok()) FUZZ_CHECK(!url->empty());
      break;
    }
    case kNewOrder: {
      auto o = client.NewOrder(ctx, "speed.example.com");
      if (o.ok()) FUZZ_CHECK(!o->url.empty());
      break;
    }
    case kGetOrder: client.GetOrder(ctx, order.url); break;
    case kGetAuthorization: client.GetAuthorization(ctx, "https://ca.example/authz/1"); break;
    case kAccept: client.Accept(ctx, ch); break;
    case kFinalize: client.Finalize(ctx, order, "csr"); break;
    case kFetchCertificate: {
      auto chain = client.FetchCertificate(ctx, "https://ca.example/cert/1");
      if (chain.ok()) FUZZ_CHECK(!chain->empty());
      break;
    }
    case kWaitAuthorization: client.WaitAuthorization(ctx, "https://ca.example/authz/1", past); break;
    case kWaitOrder: client.WaitOrder(ctx, order.url, past); break;
    case kDeactivate: client.Deactivate(ctx, "https://ca.example/authz/1"); break;
    default: break;
  }
  // clang-format on
  return 0;
}
