/*
 * Keeps a table of named options and parses arguments against it. Registration binds each name to
 * a FlagValue and records its default text. Parse copies the arguments and calls parseOne until it
 * reports the end, removing what it consumes from the front, so args_ ends up as the remainder.
 * Errors in the arguments go through failf, which prints the message and then the usage before
 * returning the error.
 */
#include "flag/flag_set.h"

#include "base/quote.h"

namespace tarvelo {

const base::Error kErrHelp = base::Error::New("flag: help requested");

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::add(FlagValue* value, std::unique_ptr<FlagValue> owned, std::string name,
                  std::string usage) {
  // The default is whatever the value reads as now, which is why the typed methods store def in *p
  // before calling this.
  std::string def = value->String();
  // A separate copy, since name is moved from in the next statement. Registering a name again
  // replaces the earlier entry and destroys a value the set owned.
  std::string key = name;
  formal_[key] = Flag{std::move(name), std::move(usage), std::move(def), value, std::move(owned)};
}

void FlagSet::Var(FlagValue* value, std::string name, std::string usage) {
  add(value, nullptr, std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  auto v = std::make_unique<StringValue>(p);
  // Taken before the call because v is moved in the same argument list, where evaluation order is
  // not fixed. The object itself stays at this address.
  FlagValue* raw = v.get();
  add(raw, std::move(v), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  auto v = std::make_unique<BoolValue>(p);
  FlagValue* raw = v.get();
  add(raw, std::move(v), std::move(name), std::move(usage));
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  auto v = std::make_unique<Int64Value>(p);
  FlagValue* raw = v.get();
  add(raw, std::move(v), std::move(name), std::move(usage));
}

void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  *p = def;
  auto v = std::make_unique<Float64Value>(p);
  FlagValue* raw = v.get();
  add(raw, std::move(v), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(base::Duration* p, std::string name, base::Duration def,
                          std::string usage) {
  *p = def;
  auto v = std::make_unique<DurationValue>(p);
  FlagValue* raw = v.get();
  add(raw, std::move(v), std::move(name), std::move(usage));
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  for (auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) {
  // The lookup cannot fail: a name enters actual_ only after it was found in formal_.
  for (const auto& name : actual_) fn(formal_.at(name));
}

void FlagSet::PrintDefaults() {
  VisitAll([this](Flag& f) {
    std::string b = "  -" + f.name;
    std::string word = f.value->TypeWord();
    if (!word.empty()) b += " " + word;
    // A one-letter boolean keeps its help on the same line.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : f.usage) {
      b.push_back(c);
      if (c == '\n') b += "    \t";
    }
    // The comparison is between texts, so a default equal to the type's zero text is not shown.
    if (f.def_value != f.value->ZeroString()) {
      b += " (default ";
      b += f.value->QuoteDefault() ? base::Quote(f.def_value) : f.def_value;
      b += ")";
    }
    b += "\n";
    output_(b);
  });
}

void FlagSet::usage() {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    output_("Usage:\n");
  } else {
    output_("Usage of " + name_ + ":\n");
  }
  PrintDefaults();
}

base::Error FlagSet::failf(const std::string& msg) {
  output_(msg + "\n");
  usage();
  return base::Error::New(msg);
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  base::Error err;
  while (parseOne(&err)) {
  }
  return err;
}

bool FlagSet::parseOne(base::Error* err) {
  if (args_.empty()) return false;
  // A copy, because the erase below destroys the element while s is still needed.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses forms such as "---x" and "-=x". The argument has not been removed yet, so it is still
  // the first in Args().
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = failf("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=" only: "-a=b=c" gives name "a" and value "b=c". An empty value, as in
  // "-a=", still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  // Registered names are looked up first, so a program can define its own "h" or "help".
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      usage();
      *err = kErrHelp;
      return false;
    }
    *err = failf("flag provided but not defined: -" + name);
    return false;
  }
  FlagValue& v = *it->second.value;
  // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends the
  // options.
  if (v.IsBool()) {
    if (has_value) {
      if (base::Error e = v.Set(value)) {
        *err = failf("invalid boolean value " + base::Quote(value) + " for -" + name + ": " +
                     e.Text());
        return false;
      }
    } else if (base::Error e = v.Set("true")) {
      *err = failf("invalid boolean flag " + name + ": " + e.Text());
      return false;
    }
  } else {
    // The next argument is taken as it is, even if it begins with "-", so "-n -5" passes "-5" to
    // the value.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *err = failf("flag needs an argument: -" + name);
      return false;
    }
    if (base::Error e = v.Set(value)) {
      *err = failf("invalid value " + base::Quote(value) + " for flag -" + name + ": " + e.Text());
      return false;
    }
  }
  // Reached only when Set succeeded. A repeated option is set again, so the value handles each
  // occurrence in order, but its name is kept once.
  actual_.insert(name);
  return true;
}

}  // namespace tarvelo
