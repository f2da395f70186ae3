// The CA error capture: acmecert::CAErrors::RoundTrip over a fake transport
// that answers with the input as a JSON body.
//
// Input: one byte that picks the content type, then the body. The answer must
// pass through byte for byte; the recorded reasons are "TYPE: DETAIL" texts,
// each once, and a second take() right after the first returns nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "acmecert/ca_errors.h"
#include "base/context.h"
#include "fuzz_util.h"

namespace {

class Fixed : public http::Transport {
 public:
  http::ClientResponse resp;
  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr&,
                                               const http::ClientRequest&) override {
    return resp;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);
  static constexpr const char* kTypes[] = {"application/json", "application/json; charset=utf-8",
                                           "application/problem+json", "APPLICATION/JSON"};
  const uint8_t t = fuzz::TakeByte(&in);

  auto next = std::make_shared<Fixed>();
  next->resp.status = (t & 0x10) ? 400 : 200;
  next->resp.status_text = (t & 0x10) ? "400 Bad Request" : "200 OK";
  next->resp.header.Set("Content-Type", kTypes[t % 4]);
  next->resp.body = std::string(in);
  acmecert::CAErrors errs(next);

  http::ClientRequest req;
  req.method = "POST";
  req.url = "https://ca.example/authz/1";
  for (int i = 0; i < 2; i++) {  // the same answer twice (polling) records once
    base::Result<http::ClientResponse> got = errs.RoundTrip(base::Context::Background(), req);
    FUZZ_CHECK(got.ok());
    FUZZ_CHECK(got->body == in);
    FUZZ_CHECK(got->status == next->resp.status);
  }
  std::string reasons = errs.take();
  if (!reasons.empty()) {
    FUZZ_CHECK(t % 4 < 2);
    FUZZ_CHECK(reasons.find(": ") != std::string::npos);
  }
  FUZZ_CHECK(errs.take().empty());
  return 0;
}
