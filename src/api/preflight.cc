// The cross-origin preflight and the health report.
#include <string>

#include "api/server.h"

namespace api {

void Server::preflight(http::ResponseWriter& w, const http::Request& r, requestTiming& t) {
  http::Header& h = w.header();
  h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  // The requested names go back as they came, so a request without the field, or with an empty
  // one, gets no Access-Control-Allow-Headers at all.
  if (std::string_view headers = r.header.Get("Access-Control-Request-Headers"); !headers.empty()) {
    h.Set("Access-Control-Allow-Headers", headers);
  }
  // Having a value is what counts: "no" earns the same "true" as "true" does.
  if (!r.header.Get("Access-Control-Request-Private-Network").empty()) {
    h.Set("Access-Control-Allow-Private-Network", "true");
  }
  h.Set("Access-Control-Max-Age", "86400");
  writeHeader(w, t, 204);
}

boost::asio::awaitable<void> Server::health(http::ResponseWriter& w, requestTiming& t) {
  // KeyStatus may be unset; the report then carries an empty keys_status, where calling the empty
  // std::function would throw.
  std::string status = cfg_.KeyStatus ? cfg_.KeyStatus() : std::string();
  std::string body = "{\"service\":\"tarvelo\",\"version\":";
  base::AppendJSONString(&body, cfg_.Version);
  body += ",\"account_bound\":";
  body += cfg_.Account.empty() ? "false" : "true";
  body += ",\"keys_status\":";
  base::AppendJSONString(&body, status);
  body += '}';
  w.header().Set("Content-Type", "application/json");
  writeHeader(w, t, 200);
  co_await w.Write(body);
}

}  // namespace api
