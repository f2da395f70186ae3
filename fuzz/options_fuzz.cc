// The option parser with its environment fallback (tarvelo::parseFlags, which
// calls applyEnv), with a fake environment.
//
// Input: arguments separated by NUL bytes, then a byte 0x01, then environment
// entries NAME=VALUE separated by NUL bytes. A NAME other than HOME and
// XDG_CACHE_HOME gets "TARVELO_" put in front ("IP_RATE=5" is TARVELO_IP_RATE).
// Parsing must end with options, the help request or an error; a command-line
// error prints its message and the usage, an environment error one line per
// failure.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "main/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);
  size_t cut = in.find('\x01');
  std::string_view arg_text = in.substr(0, cut);
  std::string_view env_text = cut == std::string_view::npos ? "" : in.substr(cut + 1);

  std::vector<std::string> args;
  if (!arg_text.empty()) {
    for (std::string_view a : fuzz::Split(arg_text, '\0')) args.emplace_back(a);
  }
  std::map<std::string, std::string> env;
  if (!env_text.empty()) {
    for (std::string_view e : fuzz::Split(env_text, '\0')) {
      size_t eq = e.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(e.substr(0, eq));
      if (name != "HOME" && name != "XDG_CACHE_HOME") name = "TARVELO_" + name;
      env[name] = std::string(e.substr(eq + 1));
    }
  }
  tarvelo::Getenv getenv = [&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  std::string out;
  tarvelo::Options opts;
  base::Error err = tarvelo::parseFlags(
      args, getenv, [&out](std::string_view s) { out += s; }, &opts);

  if (base::Is(err, tarvelo::kErrHelp)) {
    FUZZ_CHECK(out.starts_with("Usage: tarvelo --domain "));
  } else if (err && !out.empty()) {
    // A command-line error: the message, then the usage.
    FUZZ_CHECK(out.starts_with(err.Text() + "\nUsage: tarvelo --domain "));
  } else if (err) {
    // Environment errors: one "TARVELO_NAME: ..." per line.
    for (std::string_view l : fuzz::Split(err.Text(), '\n')) {
      FUZZ_CHECK(l.starts_with("TARVELO_"));
    }
  } else {
    FUZZ_CHECK(out.empty());
    FUZZ_CHECK(!opts.cert_cache_dir.empty());
  }
  return 0;
}
