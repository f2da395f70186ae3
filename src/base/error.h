// Error values: the failure vocabulary shared by every package.
//
// An Error is either empty (no error) or carries a text, an identity and the
// errors it wraps. Errors are cheap to copy (shared, immutable). Two errors are
// the same error when they share an identity: Is(err, target) is true when err
// or any error it wraps (transitively) is target.
//
//   const base::Error kMalformed = base::Error::New("malformed token");
//   base::Error e = base::Wrap("--keys-url: ", cause);   // "--keys-url: <cause>"
//   if (base::Is(e, kMalformed)) ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity.
  static Error New(std::string text);
  // An error whose text is `text` and which wraps `causes` (each stays
  // recognisable through Is). Empty causes are dropped.
  static Error WithCauses(std::string text, std::vector<Error> causes);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when an error
  // The text; empty for no error.
  const std::string& Text() const;
  // The directly wrapped errors.
  const std::vector<Error>& Causes() const;

  // Identity comparison (not text comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  std::shared_ptr<const Node> node_;
};

// "prefix + cause.Text() + suffix", wrapping cause (Go's fmt.Errorf with %w).
// An empty cause gives an empty result.
Error Wrap(std::string_view prefix, const Error& cause, std::string_view suffix = {});

// Joins errors: the text is the non-empty errors' texts separated by line
// feeds; every one of them stays recognisable. No non-empty error: empty.
Error Join(const std::vector<Error>& errs);

// Whether err is target or wraps it (transitively).
bool Is(const Error& err, const Error& target);

// What a Result built from an empty Error holds instead: "base: Result built
// from an empty error". A Result has a value or an error, never neither.
const Error& ErrEmptyResult();

// A value or an error. A caller with a third answer ("nothing, and no
// failure") says so in T, with an optional or a status of its own.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err)                              // NOLINT: implicit by design
      : err_(err ? std::move(err) : ErrEmptyResult()) {}

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base
