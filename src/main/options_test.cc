/*
 * Checks how option values come together from built-in defaults, arguments and environment
 * variables. Most tests go through parse, which runs parseFlags on an in-memory map of variables
 * and hands back the options, the error and the printed text for comparison. The default cache
 * directory and the repeatable option type are also tested directly, without parsing. Expected
 * error texts are compared whole, so a change of wording or order in the parser shows up here.
 */
#include "main/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "build_config.h"

namespace tarvelo {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda owns a copy of the map, so the returned function stays usable after the caller's map
// is gone. A name missing from the map reads as an empty string, as Getenv requires.
Getenv envOf(Env env) {
  return [env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

struct Parsed {
  Options opts;
  base::Error err;
  std::string out;
};

// The default map holds HOME so that the cache directory has a predictable value. A test that
// passes its own map replaces the default entirely, HOME included. The options are returned even
// when err is set, which lets tests see what was applied beside a failure.
Parsed parse(std::vector<std::string> args, Env env = {{"HOME", "/home/op"}}) {
  Parsed p;
  p.err = parseFlags(
      args, envOf(env), [&](std::string_view t) { p.out += t; }, &p.opts);
  return p;
}

TEST(OptionsTest, Defaults) {
  Parsed p = parse({});
  ASSERT_TRUE(p.err.ok()) << p.err.Text();
  const Options& o = p.opts;
  EXPECT_EQ(o.domain, "");
  EXPECT_EQ(o.account, "");
  EXPECT_EQ(o.cert, "");
  EXPECT_EQ(o.key, "");
  EXPECT_FALSE(o.behind_proxy);
  EXPECT_EQ(o.listen, ":8080");
  EXPECT_EQ(o.https_listen, ":443");
  EXPECT_EQ(o.http_listen, ":80");
  // The default map has no XDG_CACHE_HOME, so the path is built from HOME.
  EXPECT_EQ(o.cert_cache_dir, "/home/op/.cache/tarvelo/autocert");
  EXPECT_EQ(o.acme_dir, build_config::kAcmeDirectory);
  EXPECT_EQ(o.keys_url,
            std::string("https://") + build_config::kProviderHost + "/.well-known/jwks.json");
  EXPECT_TRUE(o.public_keys.empty());
  EXPECT_TRUE(o.allow_cidrs.empty());
  EXPECT_EQ(o.max_download, 100000000);
  EXPECT_EQ(o.max_upload, 100000000);
  EXPECT_EQ(o.ip_concurrent, 16);
  EXPECT_EQ(o.ip_rate, 20);
  EXPECT_EQ(o.ip_burst, 600);
  // This default is above 4294967295, so the value must stay 64 bits wide from the flag definition
  // to the field.
  EXPECT_EQ(o.ip_bytes_hour, 50000000000);
  EXPECT_EQ(o.stall_timeout, 30 * base::kSecond);
  EXPECT_EQ(o.log_level, "info");
  EXPECT_FALSE(o.show_version);
  EXPECT_EQ(p.out, "");
}

// The values differ from the defaults, so an option whose variable is not read fails its check.
// The numbers also pin the integer syntax: "0x10" is hexadecimal 16, "010" is octal 8, and "1_000"
// is 1000 with the underscore ignored.
TEST(OptionsTest, EveryOptionFromItsVariable) {
  Parsed p = parse({}, {{"TARVELO_DOMAIN", " Speed.Example.COM. "},
                        {"TARVELO_ACCOUNT", "acct"},
                        {"TARVELO_CERT", "c.pem"},
                        {"TARVELO_KEY", "k.pem"},
                        {"TARVELO_BEHIND_PROXY", "1"},
                        {"TARVELO_LISTEN", "127.0.0.1:1"},
                        {"TARVELO_HTTPS_LISTEN", ":2"},
                        {"TARVELO_HTTP_LISTEN", ":3"},
                        {"TARVELO_CERT_CACHE_DIR", "/var/cache/x"},
                        {"TARVELO_ACME_DIRECTORY", "https://localhost:14000/dir"},
                        {"TARVELO_KEYS_URL", "off"},
                        {"TARVELO_PUBLIC_KEY", "a:x b:y"},
                        {"TARVELO_ALLOW_CIDR", "10.0.0.0/8"},
                        {"TARVELO_MAX_DOWNLOAD_BYTES", "0"},
                        {"TARVELO_MAX_UPLOAD_BYTES", "0x10"},
                        {"TARVELO_IP_CONCURRENCY", "2"},
                        {"TARVELO_IP_RATE", "0.5"},
                        {"TARVELO_IP_BURST", "010"},
                        {"TARVELO_IP_BYTES_PER_HOUR", "1_000"},
                        {"TARVELO_STALL_TIMEOUT", "1m30s"},
                        {"TARVELO_LOG_LEVEL", "debug"},
                        {"TARVELO_VERSION", "true"}});
  ASSERT_TRUE(p.err.ok()) << p.err.Text();
  const Options& o = p.opts;
  EXPECT_EQ(o.domain, " Speed.Example.COM. ");  // untrimmed
  EXPECT_EQ(o.account, "acct");
  EXPECT_EQ(o.cert, "c.pem");
  EXPECT_EQ(o.key, "k.pem");
  EXPECT_TRUE(o.behind_proxy);
  EXPECT_EQ(o.listen, "127.0.0.1:1");
  EXPECT_EQ(o.https_listen, ":2");
  EXPECT_EQ(o.http_listen, ":3");
  EXPECT_EQ(o.cert_cache_dir, "/var/cache/x");
  EXPECT_EQ(o.acme_dir, "https://localhost:14000/dir");
  EXPECT_EQ(o.keys_url, "off");
  EXPECT_EQ(o.public_keys.items(), (std::vector<std::string>{"a:x", "b:y"}));
  EXPECT_EQ(o.allow_cidrs.items(), (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(o.max_download, 0);
  EXPECT_EQ(o.max_upload, 16);
  EXPECT_EQ(o.ip_concurrent, 2);
  EXPECT_EQ(o.ip_rate, 0.5);
  EXPECT_EQ(o.ip_burst, 8);
  EXPECT_EQ(o.ip_bytes_hour, 1000);
  // "1m30s" adds up to 60 + 30 seconds.
  EXPECT_EQ(o.stall_timeout, 90 * base::kSecond);
  EXPECT_EQ(o.log_level, "debug");
  EXPECT_TRUE(o.show_version);
}

TEST(OptionsTest, ListSplitting) {
  // Runs of separators produce no empty items: " ,a, \n,b,, " gives just "a" and "b", and a value
  // made of separators alone gives an empty list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a b", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {" ,a, \n,b,, ", {"a", "b"}},
      {", \n,", {}},
      {"a\tb\r", {"a\tb\r"}},  // tab and carriage return do not separate
      {"10.0.0.0/8,192.168.0.0/16", {"10.0.0.0/8", "192.168.0.0/16"}},
  };
  for (const auto& [value, want] : cases) {
    Parsed p = parse({}, {{"TARVELO_ALLOW_CIDR", value}});
    ASSERT_TRUE(p.err.ok());
    EXPECT_EQ(p.opts.allow_cidrs.items(), want) << value;
  }
  // On the command line a comma is part of the one value.
  Parsed p = parse({"--allow-cidr", "10.0.0.0/8,192.168.0.0/16", "-allow-cidr=a b"});
  // Repeating the option appends one item per occurrence, in order, whether it is written with one
  // dash or two and with "=" or a separate argument.
  EXPECT_EQ(p.opts.allow_cidrs.items(),
            (std::vector<std::string>{"10.0.0.0/8,192.168.0.0/16", "a b"}));
}

TEST(OptionsTest, CommandLineWins) {
  // A variable is not read at all for an option that the command line set,
  // even when it holds a bad value, and not even for a repeatable option.
  Parsed p = parse({"--ip-rate", "5", "--allow-cidr", "1.2.3.4/32", "--domain=x"},
                   {{"TARVELO_IP_RATE", "abc"},
                    {"TARVELO_ALLOW_CIDR", "10.0.0.0/8"},
                    {"TARVELO_DOMAIN", "y"},
                    {"TARVELO_IP_BURST", "7"}});
  // "abc" is no valid rate, so success here proves that TARVELO_IP_RATE was left unread.
  ASSERT_TRUE(p.err.ok()) << p.err.Text();
  EXPECT_EQ(p.opts.ip_rate, 5);
  EXPECT_EQ(p.opts.allow_cidrs.items(), (std::vector<std::string>{"1.2.3.4/32"}));
  EXPECT_EQ(p.opts.domain, "x");
  EXPECT_EQ(p.opts.ip_burst, 7);
  // Set to its default value still counts as set.
  Parsed d = parse({"--ip-rate=20"}, {{"TARVELO_IP_RATE", "abc"}});
  // What counts is that the option was given, not that its value changed; otherwise "abc" would be
  // parsed and fail.
  EXPECT_TRUE(d.err.ok());
}

TEST(OptionsTest, EnvironmentErrors) {
  struct Case {
    Env env;
    std::string err;
  };
  // Failures are joined in order of the option names, so ip-burst comes before ip-rate. Numbers
  // are not trimmed, hence the error for " 20". 99999999999999999999 is well formed but exceeds
  // the int64_t maximum of 9223372036854775807, so it is reported as out of range, while "30"
  // fails as a duration because it has no unit.
  const std::vector<Case> cases = {
      {{{"TARVELO_IP_RATE", ""}}, ""},  // empty: ignored, the default stays
      {{{"TARVELO_IP_RATE", " 20"}}, "TARVELO_IP_RATE: parse error"},
      {{{"TARVELO_IP_RATE", "abc"}, {"TARVELO_IP_BURST", "x"}},
       "TARVELO_IP_BURST: parse error\nTARVELO_IP_RATE: parse error"},
      {{{"TARVELO_MAX_UPLOAD_BYTES", "99999999999999999999"},
        {"TARVELO_BEHIND_PROXY", "yes"},
        {"TARVELO_STALL_TIMEOUT", "30"},
        {"TARVELO_VERSION", "on"}},
       "TARVELO_BEHIND_PROXY: parse error\n"
       "TARVELO_MAX_UPLOAD_BYTES: value out of range\n"
       "TARVELO_STALL_TIMEOUT: parse error\n"
       "TARVELO_VERSION: parse error"},
      {{{"tarvelo_ip_rate", "abc"}}, ""},  // names are upper case only
  };
  for (const auto& c : cases) {
    Parsed p = parse({}, c.env);
    EXPECT_EQ(p.err.Text(), c.err);
    EXPECT_EQ(p.out, "");  // no usage for environment errors
  }
  Parsed p = parse({}, {{"TARVELO_IP_RATE", "abc"}, {"TARVELO_IP_BURST", "5"}});
  EXPECT_EQ(p.opts.ip_burst, 5);  // the other variables are still applied
  // A value that fails to parse leaves the default in place.
  EXPECT_EQ(p.opts.ip_rate, 20);
}

TEST(OptionsTest, CommandLineErrorSkipsTheEnvironment) {
  Parsed p = parse({"--nosuch"}, {{"TARVELO_IP_RATE", "abc"}, {"TARVELO_DOMAIN", "x"}});
  EXPECT_EQ(p.err.Text(), "flag provided but not defined: -nosuch");
  // TARVELO_DOMAIN holds "x", so an empty domain shows that the environment was not applied after
  // the failure.
  EXPECT_EQ(p.opts.domain, "");
  Parsed h = parse({"--help"}, {{"TARVELO_IP_RATE", "abc"}});
  // The bad rate in the environment must not replace or hide the help result.
  EXPECT_TRUE(base::Is(h.err, kErrHelp));
}

TEST(OptionsTest, DefaultCacheDir) {
  // The base path is cleaned as text: "/a/./b/../c//" becomes "/a/c" before the suffix is joined.
  // An empty XDG_CACHE_HOME counts as unset and falls through to HOME, while a relative one is
  // used as it stands.
  const std::vector<std::pair<Env, std::string>> cases = {
      {{{"XDG_CACHE_HOME", "/xdg"}, {"HOME", "/home/op"}}, "/xdg/tarvelo/autocert"},
      {{{"XDG_CACHE_HOME", "/xdg/"}}, "/xdg/tarvelo/autocert"},
      {{{"XDG_CACHE_HOME", "/a/./b/../c//"}}, "/a/c/tarvelo/autocert"},
      {{{"XDG_CACHE_HOME", "rel"}}, "rel/tarvelo/autocert"},
      {{{"HOME", "/home/op"}}, "/home/op/.cache/tarvelo/autocert"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/"}}, "/.cache/tarvelo/autocert"},
      {{{"HOME", "//srv//op/"}}, "/srv/op/.cache/tarvelo/autocert"},
      {{}, "autocert"},
  };
  for (const auto& [env, want] : cases) {
    EXPECT_EQ(defaultCacheDir(envOf(env)), want);
  }
}

TEST(OptionsTest, ListFlag) {
  // Set stores its argument untouched, commas, blanks and empty text included; splitting belongs
  // to the environment path.
  ListFlag l;
  EXPECT_EQ(l.String(), "");
  EXPECT_TRUE(l.Set("a,b").ok());
  EXPECT_TRUE(l.Set("").ok());
  EXPECT_TRUE(l.Set(" c ").ok());
  EXPECT_EQ(l.items(), (std::vector<std::string>{"a,b", "", " c "}));
  // String joins the items with commas and no quoting, so the three items cannot be told apart
  // again from this text.
  EXPECT_EQ(l.String(), "a,b,, c ");
}

}  // namespace
}  // namespace tarvelo
