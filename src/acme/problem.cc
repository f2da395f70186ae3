/*
 * Reads problem documents out of JSON and renders them as text, with ParseProblem falling back to
 * the response's own status wherever the body gives none.
 */
#include "acme/problem.h"

#include "base/json.h"

namespace acme {

std::optional<Problem> ProblemFromJSON(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& obj = v.get_object();
  Problem p;
  base::json::GetString(obj, "type", &p.type);
  base::json::GetString(obj, "detail", &p.detail);
  int64_t status = 0;
  // Only 1 to 999 is accepted, so the cast to int fits. With 1000 or -1 the status stays 0, which
  // ParseProblem takes as not given and replaces, say with the response's 403.
  if (base::json::GetInt64(obj, "status", &status) == base::json::FieldError::kNone && status > 0 &&
      status < 1000) {
    p.status = static_cast<int>(status);
  }
  if (p.type.empty() && p.detail.empty()) return std::nullopt;
  return p;
}

Problem ParseProblem(const http::ClientResponse& resp) {
  auto v = base::json::Parse(resp.body);
  if (v.ok()) {
    if (auto p = ProblemFromJSON(*v)) {
      if (p->status == 0) p->status = resp.status;
      return *p;
    }
  }
  Problem p;
  p.status = resp.status;
  return p;
}

std::string ProblemText(const Problem& p) {
  if (p.type.empty() && p.detail.empty()) {
    return "status " + std::to_string(p.status);
  }
  if (p.type.empty()) return p.detail;
  if (p.detail.empty()) return p.type;
  return p.type + ": " + p.detail;
}

}  // namespace acme
