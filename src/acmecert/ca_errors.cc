#include "acmecert/ca_errors.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json.h"

namespace acmecert {

namespace {

namespace bj = boost::json;

// A challenge as far as it is read.
struct Challenge {
  std::string type;
  std::string status;
  std::optional<std::string> detail;  // present when the error object is
};

// Decodes {"challenges":[{"type","status","error":{"detail"}}]}: member names
// match without regard to letter case, null counts as absent, and any member
// of the wrong JSON type makes the whole answer undecodable.
std::optional<std::vector<Challenge>> decodeChallenges(const bj::value& doc) {
  std::vector<Challenge> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  const bj::value* list = base::json::Find(doc.get_object(), "challenges");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const bj::value& item : list->get_array()) {
    if (item.is_null()) continue;
    if (!item.is_object()) return std::nullopt;
    const bj::object& obj = item.get_object();
    Challenge ch;
    using base::json::FieldError;
    if (base::json::GetString(obj, "type", &ch.type) != FieldError::kNone ||
        base::json::GetString(obj, "status", &ch.status) != FieldError::kNone) {
      return std::nullopt;
    }
    const bj::value* err = base::json::Find(obj, "error");
    if (err && !err->is_null()) {
      if (!err->is_object()) return std::nullopt;
      std::string detail;
      if (base::json::GetString(err->get_object(), "detail", &detail) != FieldError::kNone) {
        return std::nullopt;
      }
      ch.detail = std::move(detail);
    }
    out.push_back(std::move(ch));
  }
  return out;
}

}  // namespace

CAErrors::CAErrors(std::shared_ptr<http::Transport> next) : next_(std::move(next)) {}

base::Result<http::ClientResponse> CAErrors::RoundTrip(const base::ContextPtr& ctx,
                                                       const http::ClientRequest& req) {
  base::Result<http::ClientResponse> res = next_->RoundTrip(ctx, req);
  if (!res.ok()) return res;
  std::string_view type = res->header.Get("Content-Type");
  if (!type.starts_with("application/json")) return res;
  // The body is read in full before it is inspected; a failure while it
  // arrived is the exchange's failure.
  if (res->body_err) return res->body_err;
  inspect(res->body);
  return res;
}

void CAErrors::inspect(std::string_view body) {
  base::Result<bj::value> doc = base::json::Parse(body);
  if (!doc.ok()) return;
  std::optional<std::vector<Challenge>> challenges = decodeChallenges(*doc);
  if (!challenges) return;
  std::lock_guard lock(mu_);
  for (const Challenge& ch : *challenges) {
    if (ch.status != "invalid" || !ch.detail || ch.detail->empty()) continue;
    std::string reason = ch.type + ": " + *ch.detail;
    if (std::find(reasons_.begin(), reasons_.end(), reason) == reasons_.end()) {
      reasons_.push_back(std::move(reason));
    }
  }
}

std::string CAErrors::take() {
  std::vector<std::string> reasons;
  {
    std::lock_guard lock(mu_);
    reasons.swap(reasons_);
  }
  std::string joined;
  for (size_t i = 0; i < reasons.size(); i++) {
    if (i > 0) joined += "; ";
    joined += reasons[i];
  }
  return joined;
}

std::string TakeReasons(CAErrors* errs) { return errs ? errs->take() : std::string(); }

}  // namespace acmecert
