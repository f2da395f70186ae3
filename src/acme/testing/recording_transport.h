// A transport that records every exchange (and passes it to `next`, or fails
// it when there is none), for tests that watch what the manager sends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.h"

namespace acme::testing {

struct Exchange {
  std::string method;
  std::string url;
  int status = 0;  // 0: the exchange failed
  std::string content_type;
  std::string body;
};

class RecordingTransport final : public http::Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<http::Transport> next) : next_(std::move(next)) {}

  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr& ctx,
                                               const http::ClientRequest& req) override {
    base::Result<http::ClientResponse> resp =
        next_ ? next_->RoundTrip(ctx, req) : base::Error::New("connection refused");
    Exchange e{req.method, req.url, 0, "", ""};
    if (resp.ok()) {
      e.status = resp->status;
      e.content_type = std::string(resp->header.Get("Content-Type"));
      e.body = resp->body;
    }
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(e));
    return resp;
  }

  std::vector<Exchange> Log() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  std::shared_ptr<http::Transport> next_;
  mutable std::mutex mu_;
  std::vector<Exchange> log_;
};

}  // namespace acme::testing
