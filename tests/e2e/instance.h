// A serving tarvelo process and its log records.
//
//   auto t = e2e::Instance::Start({"--behind-proxy", "--listen", "127.0.0.1:0", ...}, env);
//   ASSERT_TRUE(t) << "...";
//   e2e::Curl({"http://127.0.0.1:" + std::to_string(t->port()) + "/health"});
//   EXPECT_EQ(t->Stop(), e2e::Exited(0));
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/process.h"
#include "token/testing.h"

namespace e2e {

class Instance {
 public:
  // Starts tarvelo with args and env and waits until it has announced
  // `servers` "listening" records. Null (after a test failure naming the
  // process's output) when it ends or takes too long.
  static std::unique_ptr<Instance> Start(std::vector<std::string> args, Env env,
                                         size_t servers = 1);

  Process& process() { return p_; }
  // The bound addresses of the "listening" records, in their order.
  const std::vector<std::string>& addrs() const { return addrs_; }
  uint16_t port(size_t i = 0) const;
  // "http://127.0.0.1:PORT" of the i-th server.
  std::string URL(size_t i = 0) const;

  // SIGTERM, then the exit status (nullopt when it is still running after
  // the fixture's time limit).
  std::optional<ExitStatus> Stop();

 private:
  explicit Instance(Process p) : p_(std::move(p)) {}
  Process p_;
  std::vector<std::string> addrs_;
};

// The JSON records of standard output so far, and those with a given
// message.
std::vector<boost::json::object> Records(const Process& p);
std::vector<boost::json::object> Records(const Process& p, std::string_view msg);
// The messages of the records so far, in order.
std::vector<std::string> Messages(const Process& p);
// Waits until n records with msg have been written.
bool WaitForLogs(Process& p, std::string_view msg, size_t n, Duration timeout = kDefaultTimeout);
// A string member of a record ("" when absent or not a string).
std::string Str(const boost::json::object& rec, std::string_view key);

// The "starting" record of an instance for domain with the allowed client
// networks allow (JSON text: "null" or a list) and account, as WithoutTime
// shows it.
std::string StartingRecord(const std::string& domain, const std::string& allow,
                           const std::string& account = "", bool proxy = true);

// The signing key of the tests that goes by kid, made on first use and kept
// for the life of the process.
const token::testkit::SigningKey& TestKey(const std::string& kid);
// A token of key for host and account, valid for ttl seconds from now.
std::string Mint(const token::testkit::SigningKey& key, const std::string& host,
                 const std::string& account = "", int64_t ttl = 600);

// The options an instance of a test starts with: its domain, key set
// fetching off with key as the one signing key, and the certificate
// directory dir/cache; then more.
std::vector<std::string> BaseArgs(const TempDir& dir, const std::string& domain,
                                  const token::testkit::SigningKey& key,
                                  const std::vector<std::string>& more = {});
// The options of an instance that gets its certificates for domain from the
// ACME directory at directory_url, with HTTPS on 127.0.0.1:https_port, HTTP
// on 127.0.0.1:http_port, the certificate directory cache_dir, and key set
// fetching off.
std::vector<std::string> AcmeArgs(const std::string& domain, const std::string& directory_url,
                                  uint16_t https_port, uint16_t http_port,
                                  const std::string& cache_dir);
// BaseArgs of an instance behind a proxy, listening on 127.0.0.1:0; then
// more.
std::vector<std::string> ProxyArgs(const TempDir& dir, const std::string& domain,
                                   const token::testkit::SigningKey& key,
                                   const std::vector<std::string>& more = {});

}  // namespace e2e
