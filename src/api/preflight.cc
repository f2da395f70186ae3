// The cross-origin preflight and the health report.
#include <string>

#include "api/server.h"

namespace api {

void Server::preflight(http::ResponseWriter& w, const http::Request& r, requestTiming& t) {
  http::Header& h = w.header();
  h.Add("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  // Echoes the requested names back unchanged, so no list of accepted headers needs upkeep here.
  if (std::string_view headers = r.header.Get("Access-Control-Request-Headers"); !headers.empty()) {
    h.Add("Access-Control-Allow-Headers", headers);
  }
  if (!r.header.Get("Access-Control-Request-Private-Network").empty()) {
    h.Add("Access-Control-Allow-Private-Network", "true");
  }
  h.Add("Access-Control-Max-Age", "86400");
  writeHeader(w, t, 204);
}

// The constructor calls this while initialising health_bodies_, so it may read only members
// declared before that one, such as cfg_.
std::string Server::healthBody(std::string_view key_status) const {
  std::string body = "{\"service\":\"tarvelo\",\"version\":";
  base::AppendJSONString(&body, cfg_.Version);
  body += ",\"account_bound\":";
  body += cfg_.Account.empty() ? "false" : "true";
  body += ",\"keys_status\":";
  base::AppendJSONString(&body, key_status);
  body += '}';
  return body;
}

std::optional<boost::asio::awaitable<void>> Server::health(http::ResponseWriter& w,
                                                           requestTiming& t) {
  // Without a KeyStatus callback the status is empty, which matches the last entry of
  // kHealthStatuses.
  const std::string status = cfg_.KeyStatus ? cfg_.KeyStatus() : std::string();
  w.header().Add("Content-Type", "application/json");
  writeHeader(w, t, 200);
  for (size_t i = 0; i < kHealthStatuses.size(); i++) {
    // Index i pairs a status with its body, so both arrays must keep the same order.
    if (status == kHealthStatuses[i]) return answerBody(w, health_bodies_[i]);
  }
  // This temporary dies with the statement; answerBody copies it when a coroutine must write it
  // later.
  return answerBody(w, healthBody(status));
}

}  // namespace api
