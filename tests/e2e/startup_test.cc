// Start-up seen from outside the process: every check that it makes before
// serving, in its fixed order, and the "starting" record.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "build_config.h"
#include "e2e/instance.h"
#include "e2e/process.h"

namespace {

using e2e::Env;

// Base64 keys that differ in length by one byte. The refusals in KeysAndAllowList report 31 bytes
// for kKey31 and 33 for kKey33 against the 32 wanted, and kKey is the one that is accepted.
// Serving also starts its servers with kKey, so it must stay a well-formed key.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kKey31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
const std::string kKey33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

// One command line that must be refused. The text in err has no line break at its end, because
// expectRefused adds it along with the program name before comparing the whole of standard error.
struct Refusal {
  std::string name;
  std::vector<std::string> args;
  std::string err;  // after "tarvelo: "
};

// Each case must end at once with status 1, nothing on standard output, and
// exactly "tarvelo: ERR" on standard error.
void expectRefused(const std::vector<Refusal>& cases, const Env& extra_env = {}) {
  // The checks in this loop are EXPECTs, so a wrong message in one case still lets the later ones
  // run, and SCOPED_TRACE puts the name of the case into the failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = {{"HOME", "/home/op"}};
    env.insert(extra_env.begin(), extra_env.end());
    e2e::Outcome o = e2e::Run(c.args, env);
    // An empty standard output also shows that the refusal came before the "starting" record,
    // which a serving process writes there.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "tarvelo: " + c.err + "\n");
    EXPECT_EQ(o.status, e2e::Exited(1));
  }
}

// The second and third command lines hold values that the other tests see refused (an unknown
// level, a zero stall timeout, a proxy together with a certificate), and none of the three has a
// domain. The version must still be printed with status 0, so it has to be handled before any of
// these values is judged.
TEST(StartupProcessTest, VersionComesBeforeEveryCheck) {
  // The first element spells out its type because the type of the whole list is deduced from it;
  // the bare braces after it could not supply one.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--version"},
        {"--version", "--log-level", "nope"},
        {"--version", "--stall-timeout", "0s", "--behind-proxy", "--cert", "c"}}) {
    e2e::Outcome o = e2e::Run(args, {});
    EXPECT_EQ(o.out, std::string(build_config::kVersion) + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, e2e::Exited(0));
  }
}

TEST(StartupProcessTest, LogLevel) {
  // The level is judged before the domain. The first case gives neither a valid level nor a domain
  // and gets the level error. The last three use the same order the other way round: they leave
  // the domain out on purpose, so "--domain is required" proves that WARN, Error-2 and debug were
  // accepted.
  expectRefused({
      {"unknown name before the domain check",
       {"--log-level", "nope"},
       "--log-level: slog: level string \"nope\": unknown name"},
      {"empty",
       {"--log-level", "", "--domain", "x"},
       "--log-level: slog: level string \"\": unknown name"},
      {"bad offset",
       {"--log-level", "info+x", "--domain", "x"},
       "--log-level: slog: level string \"info+x\": strconv.Atoi: parsing \"+x\": invalid "
       "syntax"},
      {"not trimmed",
       {"--log-level", " info", "--domain", "x"},
       "--log-level: slog: level string \" info\": unknown name"},
      // Accepted levels get as far as the next check.
      {"upper case", {"--log-level", "WARN"}, "--domain is required"},
      {"mixed case with offset", {"--log-level", "Error-2"}, "--domain is required"},
      {"debug", {"--log-level=debug"}, "--domain is required"},
  });
}

// The order fixed here is domain, proxy against certificate, certificate with key, transfer sizes,
// client limits, stall timeout, then keys. Cases that break two rules at once pin it, since only
// the earlier message may appear. For example, --behind-proxy with --cert and no --key breaks the
// second and third rules and must report the second. Moving a check in the server changes which
// message an operator sees and fails these cases.
TEST(StartupProcessTest, ChecksInOrder) {
  // Some values pass a careless check. NaN is neither negative nor zero, so a test for "rate <= 0"
  // would let it through; the rate has to be proved greater than zero. A certificate path of one
  // space counts as given. A domain of " . " is empty once the spaces and one final dot are gone.
  // The values 0x0 and a bare 0 for the timeout must parse as zero, because the message is about
  // the range and not the syntax.
  expectRefused({
      {"no domain", {}, "--domain is required"},
      {"only white space", {"--domain", " \t\xc2\xa0\n"}, "--domain is required"},
      {"only a dot", {"--domain", "."}, "--domain is required"},
      {"dot and spaces", {"--domain", " . "}, "--domain is required"},
      {"domain before everything else",
       {"--behind-proxy", "--cert", "c", "--stall-timeout", "0s"},
       "--domain is required"},
      {"proxy and certificate",
       {"--domain", "x", "--behind-proxy", "--cert", "c", "--key", "k"},
       "--behind-proxy and --cert are mutually exclusive"},
      {"proxy and certificate without key",
       {"--domain", "x", "--behind-proxy", "--cert", "c"},
       "--behind-proxy and --cert are mutually exclusive"},
      {"proxy and key alone",
       {"--domain", "x", "--behind-proxy", "--key", "k"},
       "--cert and --key must be used together"},
      {"certificate alone",
       {"--domain", "x", "--cert", "c"},
       "--cert and --key must be used together"},
      {"certificate of spaces counts",
       {"--domain", "x", "--behind-proxy", "--cert", " "},
       "--behind-proxy and --cert are mutually exclusive"},
      {"negative download",
       {"--domain", "x", "--max-download-bytes", "-1"},
       "--max-download-bytes and --max-upload-bytes must not be negative"},
      {"negative upload before limits",
       {"--domain", "x", "--max-upload-bytes", "-1", "--ip-rate", "0"},
       "--max-download-bytes and --max-upload-bytes must not be negative"},
      {"zero concurrency",
       {"--domain", "x", "--ip-concurrency", "0"},
       "--ip-concurrency, --ip-rate, --ip-burst and --ip-bytes-per-hour must be positive"},
      {"zero rate",
       {"--domain", "x", "--ip-rate", "0"},
       "--ip-concurrency, --ip-rate, --ip-burst and --ip-bytes-per-hour must be positive"},
      {"negative rate",
       {"--domain", "x", "--ip-rate", "-0.5"},
       "--ip-concurrency, --ip-rate, --ip-burst and --ip-bytes-per-hour must be positive"},
      {"rate not a number",
       {"--domain", "x", "--ip-rate", "NaN"},
       "--ip-concurrency, --ip-rate, --ip-burst and --ip-bytes-per-hour must be positive"},
      {"zero burst",
       {"--domain", "x", "--ip-burst", "0"},
       "--ip-concurrency, --ip-rate, --ip-burst and --ip-bytes-per-hour must be positive"},
      {"zero bytes per hour",
       {"--domain", "x", "--ip-bytes-per-hour", "0x0"},
       "--ip-concurrency, --ip-rate, --ip-burst and --ip-bytes-per-hour must be positive"},
      {"limits before the stall timeout",
       {"--domain", "x", "--ip-burst", "-1", "--stall-timeout", "0s"},
       "--ip-concurrency, --ip-rate, --ip-burst and --ip-bytes-per-hour must be positive"},
      {"zero stall timeout",
       {"--domain", "x", "--stall-timeout", "0s"},
       "--stall-timeout must be positive"},
      {"negative stall timeout",
       {"--domain", "x", "--stall-timeout", "-1s"},
       "--stall-timeout must be positive"},
      {"checks before the keys",
       {"--domain", "x", "--stall-timeout", "0", "--public-key", "bad", "--keys-url", ""},
       "--stall-timeout must be positive"},
  });
}

// These checks run in the order --public-key, --keys-url, --allow-cidr, and within one repeated
// option the first bad value is reported. Two cases combine a faulty key or URL with a faulty
// prefix to hold that order.
TEST(StartupProcessTest, KeysAndAllowList) {
  // A line without a usable kid:base64 form is quoted as typed, spaces included, while later key
  // errors name only the trimmed key id. That trimming makes " k " a duplicate of "k", yet a space
  // inside "my key" is refused. For the missing pad, 43 characters remain of 44: ten full groups
  // of four cover positions 0 to 39, so the error points at byte 40, where the incomplete group
  // starts.
  expectRefused({
      {"no colon",
       {"--domain", "x", "--public-key", "nocolon"},
       "--public-key: key \"nocolon\": want kid:base64"},
      {"space in the key id, untrimmed line quoted",
       {"--domain", "x", "--public-key", " my key:" + kKey + " "},
       "--public-key: key \" my key:" + kKey + " \": want kid:base64"},
      {"tab in the key id",
       {"--domain", "x", "--public-key", "a\tb:" + kKey},
       "--public-key: key \"a\\tb:" + kKey + "\": want kid:base64"},
      {"empty key id",
       {"--domain", "x", "--public-key", ":" + kKey},
       "--public-key: key \":" + kKey + "\": want kid:base64"},
      {"missing pad character",
       {"--domain", "x", "--public-key", "k:" + kKey.substr(0, 43)},
       "--public-key: key \"k\": illegal base64 data at input byte 40"},
      {"31 bytes",
       {"--domain", "x", "--public-key", "k:" + kKey31},
       "--public-key: key \"k\": got 31 bytes, want 32"},
      {"33 bytes",
       {"--domain", "x", "--public-key", "k:" + kKey33},
       "--public-key: key \"k\": got 33 bytes, want 32"},
      {"duplicate key id",
       {"--domain", "x", "--public-key", "k:" + kKey, "--public-key", " k : " + kKey},
       "--public-key: key \"k\": duplicate kid"},
      {"first bad key wins",
       {"--domain", "x", "--public-key", "one", "--public-key", "two"},
       "--public-key: key \"one\": want kid:base64"},
      {"key error before the allow list",
       {"--domain", "x", "--allow-cidr", "bad", "--public-key", "bad"},
       "--public-key: key \"bad\": want kid:base64"},
      {"empty keys URL",
       {"--domain", "x", "--keys-url", ""},
       "--keys-url is empty; use \"off\" to turn fetching off"},
      {"keys URL of spaces",
       {"--domain", "x", "--keys-url", " \t "},
       "--keys-url is empty; use \"off\" to turn fetching off"},
      {"off without keys",
       {"--domain", "x", "--keys-url", "off"},
       "--keys-url off trusts only --public-key: pass --public-key kid:base64"},
      {"off with spaces without keys",
       {"--domain", "x", "--keys-url", " off\n"},
       "--keys-url off trusts only --public-key: pass --public-key kid:base64"},
      {"keys URL before the allow list",
       {"--domain", "x", "--keys-url", "", "--allow-cidr", "x"},
       "--keys-url is empty; use \"off\" to turn fetching off"},
      {"bare address",
       {"--domain", "x", "--allow-cidr", "10.0.0.1"},
       "--allow-cidr: netip.ParsePrefix(\"10.0.0.1\"): no '/'"},
      {"prefix too long",
       {"--domain", "x", "--allow-cidr", "::1/129"},
       "--allow-cidr: netip.ParsePrefix(\"::1/129\"): bad bits after slash: \"129\""},
      {"zone",
       {"--domain", "x", "--allow-cidr", "fe80::1%eth0/64"},
       "--allow-cidr: netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a "
       "prefix"},
      {"first bad prefix, trimmed",
       {"--domain", "x", "--allow-cidr", "10.0.0.0/8", "--allow-cidr", " 300.0.0.0/8 "},
       "--allow-cidr: netip.ParsePrefix(\"300.0.0.0/8\"): ParseAddr(\"300.0.0.0\"): unable to "
       "parse IP"},
  });
}

// A temporary home for one serving process.
struct Serving {
  // Tests declare Serving before the Process that uses it, so the directory object is destroyed
  // after the process object.
  e2e::TempDir home;
  Env env() const { return {{"HOME", home.path()}}; }
  // Options that keep the server on loopback and off the network.
  std::vector<std::string> local(std::vector<std::string> args) const {
    // Port 0 lets the system pick a free port, so servers do not collide. The key is required,
    // because --keys-url off without any --public-key is refused. Its id "dev" is therefore taken:
    // a case that adds a key with the same id would be refused as a duplicate.
    std::vector<std::string> all = {
        "--behind-proxy", "--listen", "127.0.0.1:0",  "--cert-cache-dir", home.path() + "/cache",
        "--keys-url",     "off",      "--public-key", "dev:" + kKey};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// Starts a real server for each case and compares its "starting" record as exact text, so member
// order and escaping count as well as the values. Each server is then stopped and must exit
// cleanly before the next one starts.
TEST(StartupProcessTest, StartingRecord) {
  // The expected line without its time, as built by StartingRecord from the domain, the allow list
  // as JSON text ("null" when there is none) and, where given, the account, already escaped for
  // JSON.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // The domain is trimmed, put in lower case and loses one final dot: "example.com.." becomes
  // "example.com.". Both steps cover characters beyond ASCII. The allow list keeps its spaces,
  // host bits and duplicates. Accepted limits mark the edges of the refusals in ChecksInOrder:
  // zero transfer sizes and +Inf pass, negative sizes and NaN do not. Reusing the key id of
  // kBootstrapKeyLine is no duplicate, unlike repeating an id within the options. In slog's
  // numbering DEBUG is -4, so DEBUG+4 equals INFO.
  const std::vector<Case> cases = {
      {"domain normalised",
       {"--domain", " \tSpeed.Example.COM. "},
       e2e::StartingRecord("speed.example.com", "null")},
      {"only one trailing dot removed",
       {"--domain", "example.com.."},
       e2e::StartingRecord("example.com.", "null")},
      {"Unicode space and case",
       {"--domain", "\xc2\xa0\xc3\x89XAMPLE.com\xe3\x80\x80"},
       e2e::StartingRecord("\xc3\xa9xample.com", "null")},
      {"account trimmed",
       {"--domain", "x", "--account", "  acct 7 \n"},
       e2e::StartingRecord("x", "null", "acct 7")},
      {"allow list shown as written, masked for use",
       {"--domain", "x", "--allow-cidr", "10.1.2.3/8", "--allow-cidr", " 2001:db8::1/32 ",
        "--allow-cidr", "10.1.2.3/8"},
       e2e::StartingRecord("x", R"(["10.1.2.3/8"," 2001:db8::1/32 ","10.1.2.3/8"])")},
      {"JSON escaping in the record",
       {"--domain", "x", "--account", "<a&b> \"q\"\\"},
       e2e::StartingRecord("x", "null", R"(<a&b> \"q\"\\)")},
      {"zero transfer sizes, small rate, shortest stall timeout",
       {"--domain", "x", "--max-download-bytes", "0", "--max-upload-bytes", "0", "--ip-rate",
        "0.001", "--stall-timeout", "1ns"},
       e2e::StartingRecord("x", "null")},
      {"infinite rate", {"--domain", "x", "--ip-rate", "+Inf"}, e2e::StartingRecord("x", "null")},
      {"keys URL off with spaces",
       {"--domain", "x", "--keys-url", " off "},
       e2e::StartingRecord("x", "null")},
      {"extra key with the bootstrap key id, any kid characters",
       {"--domain", "x", "--public-key",
        std::string(build_config::kBootstrapKeyLine)
                .substr(0, std::string(build_config::kBootstrapKeyLine).find(':')) +
            ":" + kKey,
        "--public-key", "\tkey-2.v1 : " + kKey + " \r"},
       e2e::StartingRecord("x", "null")},
      {"level with an offset",
       {"--domain", "x", "--log-level", "DEBUG+4"},
       e2e::StartingRecord("x", "null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serving s;
    e2e::Process p = e2e::Process::Start(s.local(c.args), s.env());
    // Matches the raw line rather than a parsed record, because the comparison below needs the
    // exact text that was written.
    auto line = p.WaitForLine([](std::string_view l) {
      return l.find("\"msg\":\"starting\"") != std::string_view::npos;
    });
    // Must be an ASSERT, as the optional is dereferenced below; a failure ends the whole test, not
    // just this case. Both outputs are shown because a refused start explains itself on standard
    // error.
    ASSERT_TRUE(line.has_value()) << "stdout: " << p.Stdout() << "\nstderr: " << p.Stderr();
    EXPECT_EQ(e2e::WithoutTime(*line), c.want);
    // The record is the first line, and the time is RFC 3339.
    auto first = p.StdoutLines();
    ASSERT_FALSE(first.empty());
    // Guards against anything being printed ahead of the record, which the wait above would have
    // skipped without notice.
    EXPECT_EQ(first[0], *line);
    auto rec = p.WaitForLog("starting");
    ASSERT_TRUE(rec.has_value());
    std::string t(rec->at("time").as_string());
    EXPECT_TRUE(base::ParseRFC3339(t).ok()) << t;
    // The signal can arrive right after the record is written, so the server must already handle
    // it by then. With the default action the process would be ended by the signal and the status
    // would not be Exited(0).
    p.Signal(SIGTERM);
    auto status = p.Wait();
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, e2e::Exited(0));
    // Read only after the process has ended, so that messages from its shutdown count too.
    EXPECT_EQ(p.Stderr(), "");
  }
}

// SIGINT has to end the server just as SIGTERM does in StartingRecord. Waiting for the record
// first matters: a signal sent during early start-up could meet the default action and kill the
// process.
TEST(StartupProcessTest, InterruptEndsServingWithStatusZero) {
  Serving s;
  e2e::Process p = e2e::Process::Start(s.local({"--domain", "x"}), s.env());
  ASSERT_TRUE(p.WaitForLog("starting").has_value()) << p.Stderr();
  p.Signal(SIGINT);
  auto status = p.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, e2e::Exited(0));
  EXPECT_EQ(p.Stderr(), "");
}

}  // namespace
