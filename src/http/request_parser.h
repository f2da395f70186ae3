// The HTTP/1.1 request parser of the server: Beast's parser, delivering the
// request line and header fields straight into a Request and the data of a
// chunked body into a caller's buffer. Internal to the server.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstring>
#include <span>
#include <string_view>

#include "http/handler.h"

namespace http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // The parser writes the method, the target and the header fields of req.
  explicit RequestParser(Request* req) : req_(req) {}

  int version() const { return version_; }
  int host_fields() const { return host_fields_; }

  // Where the data of chunked body chunks goes; body_got() counts the bytes.
  void SetBodyTarget(std::span<char> buf) {
    target_ = buf;
    got_ = 0;
  }
  size_t body_got() const { return got_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override {
    req_->method.assign(method.data(), method.size());
    req_->target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code&) override {
    if (header_done_) return;  // trailer fields of a chunked body are dropped
    if (f == boost::beast::http::field::host) host_fields_++;
    req_->header.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    size_t n = std::min(body.size(), target_.size() - got_);
    if (n > 0) std::memcpy(target_.data() + got_, body.data(), n);
    got_ += n;
    return n;
  }
  void on_finish_impl(error_code&) override {}

  Request* req_;
  int version_ = 11;
  int host_fields_ = 0;
  bool header_done_ = false;
  std::span<char> target_;
  size_t got_ = 0;
};

}  // namespace http
