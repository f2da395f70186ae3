// The command line and the environment, seen from outside the process:
// standard output, standard error and exit status compared exactly.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "e2e/instance.h"
#include "e2e/process.h"

namespace {

using e2e::Env;

// Two different public keys in base64. The tests put a kid and a colon in front, as in "dev:" +
// kKey, and need the second one where a list variable carries two elements.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kKey2 = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

// from must not be empty: an empty string is found at every position, so the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // expanded again. With s "aa", from "a" and to "aa", i goes 0, 2, 4 and the result is "aaaa".
  for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) {
    s.replace(i, from.size(), to);
  }
  return s;
}

// The usage text, written out as the operator reads it.
std::string usage(const std::string& cache_dir) {
  // Compared byte for byte, so the spaces and the tab before each description and the final
  // newline all count. The names between @ signs mark values that come from the build
  // configuration or from the caller; @HOST@ occurs three times, which is why every occurrence is
  // replaced.
  std::string text = R"(Usage: tarvelo --domain @EXAMPLE@ [flags]

Every flag can also be set with an environment variable, e.g. --ip-rate as TARVELO_IP_RATE.
Repeatable flags take a comma-separated list there.

  -account string
    	provider account id on @HOST@; only that account's tokens are accepted (default: any account)
  -acme-directory string
    	ACME directory URL (for development, e.g. a Pebble test server) (default "@ACME@")
  -allow-cidr value
    	only clients in this range may measure (repeatable; default: anyone with a valid token)
  -behind-proxy
    	serve plain HTTP on --listen and trust X-Forwarded-For / X-Real-IP
  -cert string
    	TLS certificate file (PEM); disables Let's Encrypt
  -cert-cache-dir string
    	directory where Let's Encrypt certificates and the last fetched signing keys are stored (default "@CACHE@")
  -domain string
    	public hostname of this server; tokens are bound to it (required)
  -http-listen string
    	HTTP listen address for Let's Encrypt validation and redirects (default ":80")
  -https-listen string
    	HTTPS listen address (default ":443")
  -ip-burst int
    	request burst per client (default 600)
  -ip-bytes-per-hour int
    	bytes per hour per client, downloads plus uploads; also the burst (default 50000000000)
  -ip-concurrency int
    	concurrent requests per client (IPv4 address or IPv6 /64) (default 16)
  -ip-rate float
    	sustained requests per second per client (default 20)
  -key string
    	TLS private key file (PEM), used with --cert
  -keys-url string
    	signing key set (JWKS) to fetch; "off" trusts only --public-key (for development) (default "https://@HOST@/.well-known/jwks.json")
  -listen string
    	listen address with --behind-proxy (default ":8080")
  -log-level string
    	debug, info, warn or error (default "info")
  -max-download-bytes int
    	largest download size (default 100000000)
  -max-upload-bytes int
    	largest upload size (default 100000000)
  -public-key value
    	extra token public key kid:base64, always trusted (repeatable, for development)
  -stall-timeout duration
    	drop a transfer that makes no progress for this long (default 30s)
  -version
    	print the version and exit

Guia de instalação: https://@HOST@/provedores/servidor-de-medicao
)";
  text = replaceAll(text, "@EXAMPLE@", build_config::kExampleDomain);
  text = replaceAll(text, "@HOST@", build_config::kProviderHost);
  text = replaceAll(text, "@ACME@", build_config::kAcmeDirectory);
  // The directory goes in last, so that a path which happens to contain one of the other markers
  // is left as it is.
  return replaceAll(text, "@CACHE@", cache_dir);
}

// The directory that follows from HOME=/home/op, which runExitCases sets by default. The two must
// change together.
const std::string kUsage = usage("/home/op/.cache/tarvelo/autocert");

// What a command-line error prints: the parser's message and the usage, then
// the fatal error line with the same message.
std::string parserError(const std::string& msg) {
  // Only errors found while reading the command line take this form. Errors in variables, and
  // those of the checks after parsing, print the "tarvelo: " line without the usage, so their
  // cases spell out the text.
  return msg + "\n" + kUsage + "tarvelo: " + msg + "\n";
}

// The cases fill this by position. out and err have the same type, so swapping them still
// compiles; new fields belong at the end.
struct ExitCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::string out;
  std::string err;
  int code;
};

// Uses EXPECT, not ASSERT, so that one failing case does not hide the ones after it; the trace
// names the case in each failure.
void runExitCases(const std::vector<ExitCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    // The child inherits no HOME from the test, and the usage text depends on it. The check is for
    // presence, not for a value, so a case can pass HOME as "" to get a process without a home
    // directory.
    if (!env.contains("HOME")) env["HOME"] = "/home/op";
    e2e::Outcome o = e2e::Run(c.args, env);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // Also requires a normal exit: a process ended by a signal has exited false and matches no
    // code.
    EXPECT_EQ(o.status, e2e::Exited(c.code));
  }
}

// Help goes to standard error but ends with status 0. It is answered while the command line is
// being read, before any variable is parsed, so the bad TARVELO_IP_RATE goes unreported.
TEST(OptionsProcessTest, DefaultsAndUsage) {
  // The XDG case also gets the default HOME, which shows that XDG_CACHE_HOME wins; its trailing
  // slash is not doubled in the path. With HOME empty and no XDG_CACHE_HOME, the default falls
  // back to the relative "autocert".
  runExitCases({
      {"no arguments, no variables", {}, {}, "", "tarvelo: --domain is required\n", 1},
      {"--help", {"--help"}, {}, "", kUsage, 0},
      {"-h", {"-h"}, {}, "", kUsage, 0},
      {"-help", {"-help"}, {}, "", kUsage, 0},
      {"--h", {"--h"}, {}, "", kUsage, 0},
      {"help after a valid option", {"--domain", "x", "--help"}, {}, "", kUsage, 0},
      {"help with a bad variable", {"--help"}, {{"TARVELO_IP_RATE", "abc"}}, "", kUsage, 0},
      {"XDG cache directory in the usage",
       {"--help"},
       {{"XDG_CACHE_HOME", "/var/cache/op/"}},
       "",
       usage("/var/cache/op/tarvelo/autocert"),
       0},
      {"no per-user cache directory", {"--help"}, {{"HOME", ""}}, "", usage("autocert"), 0},
  });
}

// Unlike help, the version goes to standard output and is answered only after the variables are
// parsed, so a bad TARVELO_IP_RATE turns it into an error. It comes before the check for --domain,
// which none of these cases pass.
TEST(OptionsProcessTest, VersionRequests) {
  const std::string version = std::string(build_config::kVersion) + "\n";
  // In the last case parsing stops at "word", so --version is not acted on. No domain is given
  // there either, yet the message is about --log-level: the level is checked before the domain.
  runExitCases({
      {"--version", {"--version"}, {}, version, "", 0},
      {"-version", {"-version"}, {}, version, "", 0},
      {"--version=true", {"--version=true"}, {}, version, "", 0},
      {"TARVELO_VERSION", {}, {{"TARVELO_VERSION", "1"}}, version, "", 0},
      {"command line false beats variable",
       {"--version=false"},
       {{"TARVELO_VERSION", "true"}},
       "",
       "tarvelo: --domain is required\n",
       1},
      {"version with a bad variable",
       {"--version"},
       {{"TARVELO_IP_RATE", "abc"}},
       "",
       "tarvelo: TARVELO_IP_RATE: parse error\n",
       1},
      {"version after a non-option is not seen",
       {"--log-level", "nope", "word", "--version"},
       {},
       "",
       "tarvelo: --log-level: slog: level string \"nope\": unknown name\n",
       1},
  });
}

// The messages name the option with one dash however it was typed, and an unknown option loses its
// "=value". Booleans have their own wording, "invalid boolean value ... for -name", where the
// other types say "invalid value ... for flag -name".
TEST(OptionsProcessTest, ParserMessages) {
  // Range and syntax errors are told apart. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, and 1e400 is beyond the largest double. "08" is a syntax error because
  // the leading zero selects octal. In quoted values the tab becomes \t and the control byte \x01,
  // while the two UTF-8 bytes of the accented letter stay as they are.
  runExitCases({
      {"undefined option",
       {"--nosuch"},
       {},
       "",
       parserError("flag provided but not defined: -nosuch"),
       1},
      {"undefined option with value",
       {"-nosuch=1", "--domain", "x"},
       {},
       "",
       parserError("flag provided but not defined: -nosuch"),
       1},
      {"option names are case-sensitive",
       {"--Domain", "x"},
       {},
       "",
       parserError("flag provided but not defined: -Domain"),
       1},
      {"three dashes", {"---domain", "x"}, {}, "", parserError("bad flag syntax: ---domain"), 1},
      {"empty name", {"-=x"}, {}, "", parserError("bad flag syntax: -=x"), 1},
      {"missing value", {"--domain"}, {}, "", parserError("flag needs an argument: -domain"), 1},
      {"missing value after others",
       {"--domain", "x", "--ip-rate"},
       {},
       "",
       parserError("flag needs an argument: -ip-rate"),
       1},
      {"bad boolean",
       {"--behind-proxy=yes"},
       {},
       "",
       parserError("invalid boolean value \"yes\" for -behind-proxy: parse error"),
       1},
      {"bad version boolean",
       {"--version=2"},
       {},
       "",
       parserError("invalid boolean value \"2\" for -version: parse error"),
       1},
      {"bad float",
       {"--ip-rate", "abc"},
       {},
       "",
       parserError("invalid value \"abc\" for flag -ip-rate: parse error"),
       1},
      {"float out of range",
       {"--ip-rate=1e400"},
       {},
       "",
       parserError("invalid value \"1e400\" for flag -ip-rate: value out of range"),
       1},
      {"integer out of range",
       {"--max-upload-bytes", "9223372036854775808"},
       {},
       "",
       parserError(
           "invalid value \"9223372036854775808\" for flag -max-upload-bytes: value out of range"),
       1},
      {"eight is no octal digit",
       {"--ip-burst", "08"},
       {},
       "",
       parserError("invalid value \"08\" for flag -ip-burst: parse error"),
       1},
      {"integer with spaces",
       {"--ip-burst", " 8"},
       {},
       "",
       parserError("invalid value \" 8\" for flag -ip-burst: parse error"),
       1},
      {"duration without unit",
       {"--stall-timeout", "30"},
       {},
       "",
       parserError("invalid value \"30\" for flag -stall-timeout: parse error"),
       1},
      {"value quoted with escapes",
       {"--ip-concurrency", "1\t\xc3\xa9\x01"},
       {},
       "",
       parserError("invalid value \"1\\t\xc3\xa9\\x01\" for flag -ip-concurrency: parse error"),
       1},
      {"first error only",
       {"--nosuch", "--alsonot"},
       {},
       "",
       parserError("flag provided but not defined: -nosuch"),
       1},
      {"command-line error hides environment errors",
       {"--nosuch"},
       {{"TARVELO_IP_RATE", "abc"}},
       "",
       parserError("flag provided but not defined: -nosuch"),
       1},
  });
}

// Bad variables are collected and reported together, one per line, with "tarvelo: " on the first
// line only. The order is that of the option names: ip-burst comes before ip-rate although the
// case lists them the other way round. The checks after parsing do not run then: the case with
// five bad variables has no domain, and nothing is said about it.
TEST(OptionsProcessTest, EnvironmentErrors) {
  // For the list variables the error proves how the text was split. Two keys under the same kid
  // "a" give "duplicate kid" only if they became two elements; separators alone give none, as if
  // no key had been passed; a tab does not separate, so it turns up inside the rejected element.
  // On the command line a comma does not split, and the address parser gets everything before the
  // last slash.
  runExitCases({
      {"leading space",
       {"--domain", "x"},
       {{"TARVELO_IP_RATE", " 20"}},
       "",
       "tarvelo: TARVELO_IP_RATE: parse error\n",
       1},
      {"two bad variables in byte order of the option names",
       {"--domain", "x"},
       {{"TARVELO_IP_RATE", "abc"}, {"TARVELO_IP_BURST", "1.5"}},
       "",
       "tarvelo: TARVELO_IP_BURST: parse error\nTARVELO_IP_RATE: parse error\n",
       1},
      {"every kind of value error",
       {},
       {{"TARVELO_VERSION", "yes"},
        {"TARVELO_BEHIND_PROXY", "on"},
        {"TARVELO_MAX_DOWNLOAD_BYTES", "1e9"},
        {"TARVELO_IP_BYTES_PER_HOUR", "99999999999999999999"},
        {"TARVELO_STALL_TIMEOUT", "30"}},
       "",
       "tarvelo: TARVELO_BEHIND_PROXY: parse error\n"
       "TARVELO_IP_BYTES_PER_HOUR: value out of range\n"
       "TARVELO_MAX_DOWNLOAD_BYTES: parse error\n"
       "TARVELO_STALL_TIMEOUT: parse error\n"
       "TARVELO_VERSION: parse error\n",
       1},
      {"variables fill in what the command line left out",
       {"--domain", "x"},
       {{"TARVELO_STALL_TIMEOUT", "0s"}},
       "",
       "tarvelo: --stall-timeout must be positive\n",
       1},
      {"the domain from its variable",
       {},
       {{"TARVELO_DOMAIN", "  "}},
       "",
       "tarvelo: --domain is required\n",
       1},
      {"a command-line comma is part of the value",
       {"--domain", "x", "--allow-cidr", "10.0.0.0/8,192.168.0.0/16"},
       {},
       "",
       "tarvelo: --allow-cidr: netip.ParsePrefix(\"10.0.0.0/8,192.168.0.0/16\"): "
       "ParseAddr(\"10.0.0.0/8,192.168.0.0\"): unable to parse IP\n",
       1},
      {"list variable split into two elements",
       {"--domain", "x", "--keys-url", "off"},
       {{"TARVELO_PUBLIC_KEY", "a:" + kKey + " ,\n a:" + kKey2}},
       "",
       "tarvelo: --public-key: key \"a\": duplicate kid\n",
       1},
      {"list variable of separators only is empty",
       {"--domain", "x", "--keys-url", "off"},
       {{"TARVELO_PUBLIC_KEY", " ,\n, "}},
       "",
       "tarvelo: --keys-url off trusts only --public-key: pass --public-key kid:base64\n",
       1},
      {"tab stays inside a list element",
       {"--domain", "x", "--keys-url", "off"},
       {{"TARVELO_PUBLIC_KEY", "a\tb:" + kKey}},
       "",
       "tarvelo: --public-key: key \"a\\tb:" + kKey + "\": want kid:base64\n",
       1},
      {"command line ignores the list variable entirely",
       {"--domain", "x", "--allow-cidr", "bad"},
       {{"TARVELO_ALLOW_CIDR", "10.0.0.0/8"}},
       "",
       "tarvelo: --allow-cidr: netip.ParsePrefix(\"bad\"): no '/'\n",
       1},
  });
}

// A temporary home for one serving process.
struct Serving {
  // Removed with this object, so a Serving must outlive the process started with it. startAndStop
  // ends its process before it returns.
  e2e::TempDir home;
  Env env() const { return {{"HOME", home.path()}}; }
  // Options that keep the server on loopback and off the network.
  std::vector<std::string> local(std::vector<std::string> args) const {
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
    std::vector<std::string> all = {"--behind-proxy", "--listen", "127.0.0.1:0", "--cert-cache-dir",
                                    home.path() + "/cache"};
    // The case's own arguments must come last. Some of them end option parsing with "word", "--"
    // or "-", and fixed options placed behind those would be ignored.
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// Starts the process, which must get through start-up: its "starting" record
// is returned (time replaced), then it is stopped with SIGTERM and must end
// with status 0 and nothing on standard error.
std::string startAndStop(const std::vector<std::string>& args, const Env& env) {
  e2e::Process p = e2e::Process::Start(args, env);
  // A missing record is not reported yet: the process is stopped first, so that its exit status
  // and standard error show up in the failures too.
  auto line = p.WaitForLine(
      [](std::string_view l) { return l.find("\"msg\":\"starting\"") != std::string_view::npos; });
  p.Signal(SIGTERM);
  auto status = p.Wait();
  // If the wait timed out, the destructor of p kills the process on return.
  EXPECT_TRUE(status.has_value()) << "still running after SIGTERM";
  if (status) {
    EXPECT_EQ(*status, e2e::Exited(0));
  }
  // Read after Wait, when the output has been read to its end; earlier it could still be
  // incomplete.
  EXPECT_EQ(p.Stderr(), "");
  if (!line) {
    ADD_FAILURE() << "no \"starting\" record; stdout: " << p.Stdout();
    // The empty string also fails the caller's comparison, while the failure above shows what was
    // printed instead.
    return "";
  }
  return e2e::WithoutTime(*line);
}

// Start-up is the proof here: a rejected value would end the process before its "starting" record,
// and the record shows which domain, ranges and account won.
TEST(OptionsProcessTest, ParsingThatGetsThrough) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string want;
  };
  // With "--keys-url off" the server refuses to start without a public key, so most cases add this
  // one. Written with "=", it is a single argument.
  const std::string off_key = "--public-key=dev:" + kKey;
  // The case that lists keys in TARVELO_PUBLIC_KEY leaves off_key out, because the option on the
  // command line would make the variable be ignored. The case with 010, 0x10 and 1_000_000 expects
  // the same record as the plain ones, so it shows that these spellings are accepted, not which
  // numbers they become.
  const std::vector<Case> cases = {
      {"single and double dashes, -name=value",
       {"-domain", "a.example", "--keys-url=off", "-public-key", "dev:" + kKey},
       {},
       e2e::StartingRecord("a.example", "null")},
      {"list variable split at commas",
       {"--domain", "x", "--keys-url", "off", off_key},
       {{"TARVELO_ALLOW_CIDR", "10.0.0.0/8,192.168.0.0/16"}},
       e2e::StartingRecord("x", R"(["10.0.0.0/8","192.168.0.0/16"])")},
      {"list variable split at runs of separators",
       {"--domain", "x", "--keys-url", "off"},
       {{"TARVELO_PUBLIC_KEY", "a:" + kKey + " ,\n b:" + kKey2},
        {"TARVELO_ALLOW_CIDR", "\n1.2.3.4/32 ,, ::1/128\n"}},
       e2e::StartingRecord("x", R"(["1.2.3.4/32","::1/128"])")},
      {"command line wins, bad variable never read",
       {"--domain", "x", "--keys-url", "off", off_key, "--ip-rate", "5"},
       {{"TARVELO_IP_RATE", "abc"}},
       e2e::StartingRecord("x", "null")},
      {"empty variable ignored",
       {"--domain", "x", "--keys-url", "off", off_key},
       {{"TARVELO_IP_RATE", ""}, {"TARVELO_DOMAIN", "y"}},
       e2e::StartingRecord("x", "null")},
      {"everything from variables",
       {},
       {{"TARVELO_DOMAIN", "env.example"},
        {"TARVELO_KEYS_URL", "off"},
        {"TARVELO_PUBLIC_KEY", "dev:" + kKey},
        {"TARVELO_ACCOUNT", "acct-1"}},
       e2e::StartingRecord("env.example", "null", "acct-1")},
      {"octal and hexadecimal integers",
       {"--domain", "x", "--keys-url", "off", off_key, "--ip-burst", "010", "--ip-concurrency=0x10",
        "--ip-bytes-per-hour", "1_000_000"},
       {},
       e2e::StartingRecord("x", "null")},
      {"words after the options are ignored",
       {"--domain", "x", "--keys-url", "off", off_key, "word", "--version", "--nosuch"},
       {},
       e2e::StartingRecord("x", "null")},
      {"options end at --",
       {"--domain", "x", "--keys-url", "off", off_key, "--", "--version"},
       {},
       e2e::StartingRecord("x", "null")},
      {"options end at a lone -",
       {"--domain", "x", "--keys-url", "off", off_key, "-", "--nosuch"},
       {},
       e2e::StartingRecord("x", "null")},
      {"an option given twice keeps the last value",
       {"--domain", "first", "--keys-url", "off", off_key, "--domain", "second"},
       {},
       e2e::StartingRecord("second", "null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so that no case finds files cached by an earlier one.
    Serving s;
    Env env = s.env();
    // insert keeps entries that exist, so a HOME given in a case would have no effect here, unlike
    // in runExitCases.
    env.insert(c.env.begin(), c.env.end());
    EXPECT_EQ(startAndStop(s.local(c.args), env), c.want);
  }
}

TEST(OptionsProcessTest, BooleanTakesNoSeparateValue) {
  Serving s;
  // Built by hand instead of with local(), which would already pass --behind-proxy, the option
  // under test.
  const std::vector<std::string> base = {
      "--listen", "127.0.0.1:0",  "--cert-cache-dir", s.home.path(), "--keys-url",
      "off",      "--public-key", "dev:" + kKey,      "--domain",    "x"};
  // "false" is not the value of --behind-proxy: the option is set, and parsing
  // stops at "false", so --cert is never seen.
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--behind-proxy", "false", "--cert", "c.pem"});
  EXPECT_EQ(startAndStop(args, s.env()), e2e::StartingRecord("x", "null"));
  // With "=false" it is off; the local certificate authority below is not
  // reachable, so nothing leaves the machine.
  args = base;
  // Without the proxy the server opens an HTTPS and an HTTP listener. Both are moved to free
  // loopback ports, since the defaults :443 and :80 may be taken or need privileges.
  args.insert(args.end(), {"--behind-proxy=false", "--https-listen", "127.0.0.1:0", "--http-listen",
                           "127.0.0.1:0", "--acme-directory", "https://127.0.0.1:9/directory"});
  // The empty account is passed only to reach the last argument, which expects the proxy mode to
  // be off.
  EXPECT_EQ(startAndStop(args, s.env()), e2e::StartingRecord("x", "null", "", false));
}

}  // namespace
