// The command line and the environment: the options record, the repeatable
// option type, parsing, the environment fallback and the usage text.
//
// Every option can also come from the environment variable "TARVELO_" + its
// name in upper case with "-" as "_" (--ip-rate: TARVELO_IP_RATE). The command
// line wins: a variable is read only for an option that the command line did
// not set. Repeatable options split a variable's value at ",", " " and line
// feeds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "flag/flag_set.h"

namespace tarvelo {

// The parsed options; read-only once parseFlags returns.
struct Options {
  std::string domain;
  std::string account;
  std::string cert;
  std::string key;
  bool behind_proxy = false;
  std::string listen;
  std::string https_listen;
  std::string http_listen;
  std::string cert_cache_dir;
  std::string acme_dir;
  std::string keys_url;
  ListFlag public_keys;
  ListFlag allow_cidrs;
  int64_t max_download = 0;
  int64_t max_upload = 0;
  int64_t ip_concurrent = 0;
  double ip_rate = 0;
  int64_t ip_burst = 0;
  int64_t ip_bytes_hour = 0;
  base::Duration stall_timeout{0};
  std::string log_level;
  bool show_version = false;
};

// Reads an environment variable; an absent variable reads as empty.
using Getenv = std::function<std::string(const std::string& name)>;
// The process environment.
Getenv processEnv();

// The provider's pages, from the build configuration.
std::string defaultKeysURL();        // https://HOST/.well-known/jwks.json
std::string installationGuideURL();  // https://HOST/provedores/servidor-de-medicao

// Parses the arguments (without the program name) into *opts, then fills the
// options that they did not set from the environment. Messages and the usage
// go to out. Returns the first command-line error (already printed, with the
// usage), kErrHelp after printing the usage for -h/--help, or else the error
// of applyEnv. *opts holds the defaults and whatever was parsed so far.
base::Error parseFlags(const std::vector<std::string>& args, const Getenv& getenv,
                       const FlagSet::Output& out, Options* opts);

// Sets every option of fs that the command line did not set from its
// environment variable, in byte order of the option names; absent and empty
// variables are skipped. Returns one error joining every failure, each as
// "VARIABLE: value error".
base::Error applyEnv(FlagSet& fs, const Getenv& getenv);

// The default certificate cache directory: $XDG_CACHE_HOME, else
// $HOME/.cache, joined with "tarvelo/autocert"; "autocert" when neither
// variable is set.
std::string defaultCacheDir(const Getenv& getenv);

// Writes the usage text (header, option listing, installation guide) to the
// output of fs.
void printUsage(FlagSet& fs);

}  // namespace tarvelo
