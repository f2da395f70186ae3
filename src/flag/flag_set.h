// A set of command-line options with the grammar of Go's flag package.
//
//   -name=value  --name=value  -name value  --name value
//   -name / --name alone sets a boolean option to true; a boolean takes a
//   value only in the -name=value form.
//
// Parsing stops before the first argument that does not begin with "-", before
// a lone "-", and after "--"; the rest is left in Args(). "-h", "-help",
// "--h" and "--help" (when not registered) print the usage and return
// kErrHelp. Any other problem prints its message and the usage to the output
// and returns the message as the error:
//   flag provided but not defined: -NAME
//   bad flag syntax: ARG
//   flag needs an argument: -NAME
//   invalid boolean value "VALUE" for -NAME: ERR
//   invalid value "VALUE" for flag -NAME: ERR
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "flag/flag_values.h"

namespace tarvelo {

// Returned by Parse when help was requested ("flag: help requested").
extern const base::Error kErrHelp;

class FlagSet {
 public:
  // Receives text for the user (messages, usage); the caller decides where
  // it goes (standard error for the program).
  using Output = std::function<void(std::string_view)>;

  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;  // the value's text at registration
    FlagValue* value;
    std::unique_ptr<FlagValue> owned;  // the built-in values belong to the set
  };

  FlagSet(std::string name, Output output);

  // Registers an option of a caller's own type; value must outlive the set.
  // The value's current text becomes the default.
  void Var(FlagValue* value, std::string name, std::string usage);
  // Registers an option of a built-in type bound to *p, set to def now.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void DurationVar(base::Duration* p, std::string name, base::Duration def, std::string usage);

  // Replaces the usage printer (called on help and on every parse error).
  // The default prints "Usage of NAME:" and the option listing.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  base::Error Parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // Every option, in byte order of the names.
  void VisitAll(const std::function<void(Flag&)>& fn);
  // The options that the arguments set, in byte order of the names.
  void Visit(const std::function<void(Flag&)>& fn);

  // The option listing: per option "  -NAME TYPE" and "    \tUSAGE" with
  // " (default ...)" when the default is not the type's zero value.
  void PrintDefaults();

  const std::string& name() const { return name_; }
  const Output& output() const { return output_; }

 private:
  // Parses one option; false when parsing is over (error or no option left).
  bool parseOne(base::Error* err);
  base::Error failf(const std::string& msg);
  void usage();
  void add(FlagValue* value, std::unique_ptr<FlagValue> owned, std::string name, std::string usage);

  std::string name_;
  Output output_;
  std::function<void()> usage_;
  std::map<std::string, Flag> formal_;  // byte order of names
  std::set<std::string> actual_;
  std::vector<std::string> args_;
};

}  // namespace tarvelo
