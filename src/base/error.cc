/*
 * Builds errors as shared immutable nodes, whose address serves as the identity. Wrap and Join
 * both end in WithCauses, so causes hang below their wrapper and Is searches them depth first. An
 * empty error has no node.
 */
#include "base/error.h"

namespace base {

namespace {
// Text and Causes return references, so an empty error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), {}});
  return e;
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  std::vector<Error> kept;
  for (auto& c : causes) {
    if (c) kept.push_back(std::move(c));
  }
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(kept)});
  return e;
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

Error Wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
  if (!cause) return Error();
  std::string text;
  text.reserve(prefix.size() + cause.Text().size() + suffix.size());
  text.append(prefix).append(cause.Text()).append(suffix);
  return Error::WithCauses(std::move(text), {cause});
}

Error Join(const std::vector<Error>& errs) {
  std::string text;
  std::vector<Error> kept;
  for (const auto& e : errs) {
    if (!e) continue;
    // Tests kept, not text, so a first error with an empty text still gets its own line.
    if (!kept.empty()) text.push_back('\n');
    text.append(e.Text());
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::WithCauses(std::move(text), std::move(kept));
}

const Error& ErrEmptyResult() {
  // One static object, since each New makes a new identity and Is would not match a second one.
  static const Error err = Error::New("base: Result built from an empty error");
  return err;
}

bool Is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err == target) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace base
