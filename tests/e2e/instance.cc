/*
 * Starts the program under test as a child process and turns what it prints into data that tests
 * can check. Start launches it, blocks until enough "listening" records appear, then reads the
 * bound addresses from them, so port and URL work only on an instance that Start returned. Log
 * checks go through the process's standard output, read as one JSON object per line. The argument
 * builders and the shared signing keys fit together: the key whose public line goes on the command
 * line is the one that signs the tokens.
 */
#include "e2e/instance.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <map>
#include <mutex>

#include "build_config.h"

namespace e2e {

std::unique_ptr<Instance> Instance::Start(std::vector<std::string> args, Env env, size_t servers) {
  std::unique_ptr<Instance> t(new Instance(Process::Start(std::move(args), std::move(env))));
  if (!WaitForLogs(t->p_, "listening", servers)) {
    ADD_FAILURE() << "no " << servers << " \"listening\" records; stdout:\n"
                  << t->p_.Stdout() << "stderr:\n"
                  << t->p_.Stderr();
    // Returning destroys t and its process, so the output is put into the failure message first.
    return nullptr;
  }
  for (const auto& rec : Records(t->p_, "listening")) t->addrs_.push_back(Str(rec, "addr"));
  return t;
}

uint16_t Instance::port(size_t i) const {
  const std::string& a = addrs_.at(i);
  // Splitting at the last colon keeps IPv6 addresses working: "[::1]:8080" gives 8080. An index
  // past the last record makes at() throw, and an address without a number makes stoi throw.
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

std::string Instance::URL(size_t i) const { return "http://127.0.0.1:" + std::to_string(port(i)); }

std::optional<ExitStatus> Instance::Stop() {
  p_.Signal(SIGTERM);
  return p_.Wait();
}

std::vector<boost::json::object> Records(const Process& p) {
  std::vector<boost::json::object> out;
  for (const std::string& line : p.StdoutLines()) {
    // With an error code, parse reports bad input instead of throwing, so lines that aren't JSON
    // objects are skipped.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::vector<boost::json::object> Records(const Process& p, std::string_view msg) {
  std::vector<boost::json::object> out;
  for (auto& rec : Records(p)) {
    if (Str(rec, "msg") == msg) out.push_back(std::move(rec));
  }
  return out;
}

std::vector<std::string> Messages(const Process& p) {
  std::vector<std::string> out;
  for (const auto& rec : Records(p)) out.push_back(Str(rec, "msg"));
  return out;
}

bool WaitForLogs(Process& p, std::string_view msg, size_t n, Duration timeout) {
  // Serializing msg escapes quotes and backslashes as JSON output does. The two patterns cover
  // "msg" followed by another member and "msg" as the last one; both expect no spaces around the
  // colon.
  const std::string needle = "\"msg\":" + boost::json::serialize(boost::json::string(msg)) + ",";
  const std::string last = "\"msg\":" + boost::json::serialize(boost::json::string(msg)) + "}";
  size_t seen = 0;
  return p
      .WaitForLine(
          [&](std::string_view line) {
            if (line.find(needle) != std::string_view::npos ||
                line.find(last) != std::string_view::npos) {
              ++seen;
            }
            return seen >= n;
          },
          timeout)
      .has_value();
}

std::string Str(const boost::json::object& rec, std::string_view key) {
  const auto* v = rec.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

std::string StartingRecord(const std::string& domain, const std::string& allow,
                           const std::string& account, bool proxy) {
  // Domain and account are inserted unescaped, so they must not need JSON escaping; allow is
  // already JSON text.
  return std::string(R"({"time":"T","level":"INFO","msg":"starting","version":")") +
         build_config::kVersion + R"(","domain":")" + domain + R"(","account":")" + account +
         R"(","allow_cidrs":)" + allow + R"(,"behind_proxy":)" + (proxy ? "true" : "false") + "}";
}

const token::testkit::SigningKey& TestKey(const std::string& kid) {
  static std::mutex mu;
  // The map is never deleted, and std::map nodes don't move on insertion, so returned references
  // stay valid after the lock is released and more keys are added.
  static auto* keys = new std::map<std::string, token::testkit::SigningKey>();
  std::lock_guard lock(mu);
  auto it = keys->find(kid);
  if (it == keys->end()) {
    it = keys->emplace(kid, token::testkit::SigningKey::Generate(kid)).first;
  }
  return it->second;
}

std::string Mint(const token::testkit::SigningKey& key, const std::string& host,
                 const std::string& account, int64_t ttl) {
  // A negative ttl gives an already expired token: -3600 expired an hour ago.
  return key.Mint({.V = 1,
                   .Kid = key.Kid(),
                   .Host = host,
                   .Exp = std::time(nullptr) + ttl,
                   .Account = account});
}

std::vector<std::string> BaseArgs(const TempDir& dir, const std::string& domain,
                                  const token::testkit::SigningKey& key,
                                  const std::vector<std::string>& more) {
  std::vector<std::string> args = {
      "--domain",     domain,        "--keys-url",       "off",
      "--public-key", key.KeyLine(), "--cert-cache-dir", dir.path() + "/cache"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> AcmeArgs(const std::string& domain, const std::string& directory_url,
                                  uint16_t https_port, uint16_t http_port,
                                  const std::string& cache_dir) {
  // Tokens for this instance must be signed with TestKey("dev").
  return {"--domain",         domain,
          "--https-listen",   "127.0.0.1:" + std::to_string(https_port),
          "--http-listen",    "127.0.0.1:" + std::to_string(http_port),
          "--acme-directory", directory_url,
          "--cert-cache-dir", cache_dir,
          "--keys-url",       "off",
          "--public-key",     TestKey("dev").KeyLine()};
}

std::vector<std::string> ProxyArgs(const TempDir& dir, const std::string& domain,
                                   const token::testkit::SigningKey& key,
                                   const std::vector<std::string>& more) {
  // Port 0 lets the system pick a free port, which Instance::port later reads from the log.
  std::vector<std::string> args = {"--behind-proxy", "--listen", "127.0.0.1:0"};
  args.insert(args.end(), more.begin(), more.end());
  return BaseArgs(dir, domain, key, args);
}

}  // namespace e2e
