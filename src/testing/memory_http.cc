/*
 * Builds a FakeRequest from a target string, runs the handler on it to its end, and turns what
 * FakeResponseWriter recorded into a plain response value.
 */
#include "testing/memory_http.h"

#include <string_view>

namespace testkit {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape that is cut short or not hexadecimal is kept as it stands. "%41" gives 4 * 16 + 1
    // = 65, which is 'A'.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

RecordedResponse Serve(http::Handler& handler, const std::string& method, const std::string& target,
                       const std::string& host, const http::Header& extra) {
  std::string_view t = target;
  std::string_view path_part = t;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t slash = t.find('/', t.find("//") + 2);
    path_part = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = path_part.find('?');
  FakeRequest req(method, percentDecode(path_part.substr(0, q)),
                  q == std::string_view::npos ? "" : std::string(path_part.substr(q + 1)));
  // Replaces the target that FakeRequest built from the decoded path with the caller's own text.
  req.target = target;
  req.host = host;
  req.remote_addr = "127.0.0.1:40000";
  req.header.Set("Host", host);
  for (const auto& f : extra.Fields()) req.header.Add(f.name, f.value);

  FakeResponseWriter w;
  Serve(handler, w, req);
  RecordedResponse resp;
  resp.status = w.status() == 0 ? 200 : w.status();
  resp.header = std::move(w.header());
  if (method != "HEAD") resp.body = std::move(w.body);
  return resp;
}

}  // namespace testkit
