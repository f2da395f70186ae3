/*
 * Turns the command line and the TARVELO_ environment variables into an Options value. parseFlags
 * binds each flag to a field with its default, parses the arguments, and then has applyEnv fill in
 * flags that the command line left alone. Precedence is therefore argument, then variable, then
 * default. Environment lookups go through the Getenv function passed in, so a caller can supply
 * values other than those processEnv reads.
 */
#include "main/options.h"

#include <stdlib.h>

#include "build_config.h"

namespace tarvelo {

namespace {

constexpr char kEnvPrefix[] = "TARVELO_";

// Upper-cases a to z by hand, so the locale plays no part: "ip-rate" becomes TARVELO_IP_RATE.
std::string envName(std::string_view option) {
  std::string name = kEnvPrefix;
  for (char c : option) {
    if (c == '-') {
      name.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      name.push_back(c);
    }
  }
  return name;
}

// The fields of a repeatable option's variable: split at ",", " " and line
// feed; empty fields are dropped.
std::vector<std::string> envFields(std::string_view v) {
  std::vector<std::string> fields;
  size_t start = 0;
  // Runs one step past the end so that the last field is closed like the others. For "a, b" the
  // comma closes "a", the space finds i equal to start and adds nothing, and the end closes "b".
  for (size_t i = 0; i <= v.size(); i++) {
    if (i == v.size() || v[i] == ',' || v[i] == ' ' || v[i] == '\n') {
      if (i > start) fields.emplace_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

// A slash-separated path in its shortest equivalent form: no empty or "."
// elements, ".." resolved lexically ("/a/../b" is "/b").
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view e = p.substr(start, i - start);
    start = i + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it unless that is itself a kept "..". With nothing to
      // remove, it stays in a relative path and is dropped at the root: "a/../../b" gives "../b",
      // while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // Reached for an empty path or one that cancels out, such as "a/..".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

Getenv processEnv() {
  return [](const std::string& name) {
    const char* v = ::getenv(name.c_str());
    // A std::string must not be built from a null pointer; an unset variable thus looks the same
    // as an empty one.
    return std::string(v ? v : "");
  };
}

std::string defaultKeysURL() {
  return std::string("https://") + build_config::kProviderHost + "/.well-known/jwks.json";
}

std::string installationGuideURL() {
  return std::string("https://") + build_config::kProviderHost + "/provedores/servidor-de-medicao";
}

std::string defaultCacheDir(const Getenv& getenv) {
  std::string dir = getenv("XDG_CACHE_HOME");
  if (dir.empty()) {
    dir = getenv("HOME");
    // With neither variable set the result is a relative path, so it depends on the working
    // directory.
    if (dir.empty()) return "autocert";
    dir += "/.cache";
  }
  return cleanPath(dir + "/tarvelo/autocert");
}

void printUsage(FlagSet& fs) {
  fs.output()(std::string("Usage: tarvelo --domain ") + build_config::kExampleDomain +
              " [flags]\n\nEvery flag can also be set with an environment variable, e.g. "
              "--ip-rate as " +
              kEnvPrefix + "IP_RATE.\nRepeatable flags take a comma-separated list there.\n\n");
  fs.PrintDefaults();
  fs.output()("\nGuia de instala\xc3\xa7\xc3\xa3o: " + installationGuideURL() + "\n");
}

base::Error applyEnv(FlagSet& fs, const Getenv& getenv) {
  std::vector<base::Error> errs;
  std::vector<std::string> set;
  // Collected before any variable is applied, so a flag given as an argument is skipped below.
  // That holds for repeatable flags too: their variable is ignored, not merged with the arguments.
  fs.Visit([&](FlagSet::Flag& f) { set.push_back(f.name); });
  fs.VisitAll([&](FlagSet::Flag& f) {
    for (const auto& name : set) {
      if (name == f.name) return;
    }
    const std::string env = envName(f.name);
    const std::string v = getenv(env);
    // An empty variable counts as unset, so a default cannot be blanked out this way.
    if (v.empty()) return;
    std::vector<std::string> values;
    // Only list flags are split; a comma or space in another flag's variable stays part of its
    // value.
    if (dynamic_cast<ListFlag*>(f.value) != nullptr) {
      values = envFields(v);
    } else {
      values.push_back(v);
    }
    for (const auto& value : values) {
      // A bad value does not end the walk: its error is kept under the variable's name, and the
      // remaining flags are still tried, so one run reports them all.
      if (base::Error err = f.value->Set(value)) errs.push_back(base::Wrap(env + ": ", err));
    }
  });
  return base::Join(errs);
}

base::Error parseFlags(const std::vector<std::string>& args, const Getenv& getenv,
                       const FlagSet::Output& out, Options* o) {
  *o = Options();
  const std::string host = build_config::kProviderHost;
  FlagSet fs("tarvelo", out);
  fs.StringVar(&o->domain, "domain", "",
               "public hostname of this server; tokens are bound to it (required)");
  fs.StringVar(&o->account, "account", "",
               "provider account id on " + host +
                   "; only that account's tokens are accepted (default: any account)");
  fs.StringVar(&o->cert, "cert", "", "TLS certificate file (PEM); disables Let's Encrypt");
  fs.StringVar(&o->key, "key", "", "TLS private key file (PEM), used with --cert");
  fs.BoolVar(&o->behind_proxy, "behind-proxy", false,
             "serve plain HTTP on --listen and trust X-Forwarded-For / X-Real-IP");
  fs.StringVar(&o->listen, "listen", ":8080", "listen address with --behind-proxy");
  fs.StringVar(&o->https_listen, "https-listen", ":443", "HTTPS listen address");
  fs.StringVar(&o->http_listen, "http-listen", ":80",
               "HTTP listen address for Let's Encrypt validation and redirects");
  // The default is worked out through getenv before parsing, so it already reflects the
  // environment when usage is printed.
  fs.StringVar(&o->cert_cache_dir, "cert-cache-dir", defaultCacheDir(getenv),
               "directory where Let's Encrypt certificates and the last fetched signing keys are "
               "stored");
  fs.StringVar(&o->acme_dir, "acme-directory", build_config::kAcmeDirectory,
               "ACME directory URL (for development, e.g. a Pebble test server)");
  fs.StringVar(&o->keys_url, "keys-url", defaultKeysURL(),
               "signing key set (JWKS) to fetch; \"off\" trusts only --public-key (for "
               "development)");
  fs.Var(&o->public_keys, "public-key",
         "extra token public key kid:base64, always trusted (repeatable, for development)");
  fs.Var(&o->allow_cidrs, "allow-cidr",
         "only clients in this range may measure (repeatable; default: anyone with a valid "
         "token)");
  fs.Int64Var(&o->max_download, "max-download-bytes", 100000000, "largest download size");
  fs.Int64Var(&o->max_upload, "max-upload-bytes", 100000000, "largest upload size");
  fs.Int64Var(&o->ip_concurrent, "ip-concurrency", 16,
              "concurrent requests per client (IPv4 address or IPv6 /64)");
  fs.Float64Var(&o->ip_rate, "ip-rate", 20, "sustained requests per second per client");
  fs.Int64Var(&o->ip_burst, "ip-burst", 600, "request burst per client");
  // The default does not fit in 32 bits; it equals 500 transfers of the default largest size (500
  // x 100000000).
  fs.Int64Var(&o->ip_bytes_hour, "ip-bytes-per-hour", 50000000000,
              "bytes per hour per client, downloads plus uploads; also the burst");
  fs.DurationVar(&o->stall_timeout, "stall-timeout", 30 * base::kSecond,
                 "drop a transfer that makes no progress for this long");
  fs.StringVar(&o->log_level, "log-level", "info", "debug, info, warn or error");
  fs.BoolVar(&o->show_version, "version", false, "print the version and exit");
  // Captures fs by reference, which works because the flag set lives until this function returns.
  fs.SetUsage([&fs] { printUsage(fs); });

  // Parsing has to come first, since applyEnv relies on knowing which flags were given; on a parse
  // error the variables are not applied.
  if (base::Error err = fs.Parse(args)) return err;
  return applyEnv(fs, getenv);
}

}  // namespace tarvelo
