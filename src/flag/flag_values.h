// Values of command-line options: the value syntax shared by the command line
// and the environment, and the typed option values that hold them.
//
// The syntax is that of Go's flag package, which operators and scripts
// already know:
//   bool      1 t T TRUE true True / 0 f F FALSE false False
//   int64     optional sign; decimal, 0x/0X hexadecimal, 0o/0O or a bare
//             leading 0 octal, 0b/0B binary; single underscores between digits
//   float64   decimal or hexadecimal (0x1.8p3) floating point, inf, infinity,
//             nan in any letter case; underscores between digits
//   duration  base::ParseDuration ("30s", "1m30s", "-2h", "0")
// A text that does not match gives kErrParse ("parse error"); a number beyond
// the type's range gives kErrRange ("value out of range").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tarvelo {

extern const base::Error kErrParse;  // "parse error"
extern const base::Error kErrRange;  // "value out of range"

base::Result<bool> ParseBool(std::string_view s);
base::Result<int64_t> ParseInt64(std::string_view s);
base::Result<double> ParseFloat64(std::string_view s);

// The value of one option, as the option parser sees it.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses text and stores it (a repeatable value appends). On an error the
  // value is unchanged.
  virtual base::Error Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // The text of the type's zero value; a default equal to it is not listed.
  virtual std::string ZeroString() const { return ""; }
  // The word after the option's name in the usage listing ("" for none).
  virtual std::string TypeWord() const { return "value"; }
  // A boolean option may be written alone, meaning true.
  virtual bool IsBool() const { return false; }
  // Whether the usage listing shows the default double-quoted.
  virtual bool QuoteDefault() const { return false; }
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string TypeWord() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string ZeroString() const override { return "false"; }
  std::string TypeWord() const override { return ""; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

class Int64Value : public FlagValue {
 public:
  explicit Int64Value(int64_t* p) : p_(p) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string ZeroString() const override { return "0"; }
  std::string TypeWord() const override { return "int"; }

 private:
  int64_t* p_;
};

class Float64Value : public FlagValue {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override;
  std::string ZeroString() const override { return "0"; }
  std::string TypeWord() const override { return "float"; }

 private:
  double* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(base::Duration* p) : p_(p) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override;
  std::string ZeroString() const override { return "0s"; }
  std::string TypeWord() const override { return "duration"; }

 private:
  base::Duration* p_;
};

// A repeatable option: every occurrence appends one element, unchanged (a
// comma on the command line does not separate values).
class ListFlag : public FlagValue {
 public:
  base::Error Set(std::string_view text) override;
  // The elements joined with ",".
  std::string String() const override;

  const std::vector<std::string>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::string> items_;
};

}  // namespace tarvelo
