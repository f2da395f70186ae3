// Automatic-certificate mode over time and under strain: a short-lived
// certificate from Pebble renewed while clients keep connecting, issuance
// while Pebble rejects a share of good nonces, and a start that fails on a
// busy HTTP port after the HTTPS listener was opened.
//
// As in acme_test.cc, the process trusts Pebble's API through SSL_CERT_FILE
// and answers TLS-ALPN-01 on Pebble's validation port; curl verifies the
// served chain against Pebble's root and reports the certificates it got.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acme/chain.h"
#include "acme/testing/pebble_fixture.h"
#include "base/rfc3339.h"
#include "base/time.h"
#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/ports.h"
#include "e2e/process.h"
#include "testing/ports.h"
#include "token/testing.h"

namespace {

using e2e::Curl;
using e2e::Reply;
using Clock = std::chrono::steady_clock;

std::string port(uint16_t p) { return std::to_string(p); }

// The leaf of a chain as curl received it.
struct Leaf {
  std::string der;
  std::string serial;  // hexadecimal
  base::Time not_after;
};

std::optional<Leaf> parseLeaf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  if (!x) return std::nullopt;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr), BN_free);
  struct tm tm {};
  if (!bn || ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &tm) != 1) return std::nullopt;
  char* hex = BN_bn2hex(bn.get());
  Leaf leaf{der, hex, base::Time::FromUnix(static_cast<int64_t>(timegm(&tm)))};
  OPENSSL_free(hex);
  return leaf;
}

// The "not_after" of a record, to the second.
int64_t notAfter(const boost::json::object& rec) {
  auto t = base::ParseRFC3339(e2e::Str(rec, "not_after"));
  return t.ok() ? t->Unix() : -1;
}

class CertificateAuthorityTest : public ::testing::Test {
 protected:
  void startPebble(const acme::testing::PebbleOptions& opts) {
    if (!acme::testing::PebbleInstalled()) GTEST_SKIP() << "pebble is not installed";
    auto p = acme::testing::Pebble::Start(opts);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pebble_ = std::move(*p);
  }
  void TearDown() override {
    if (pebble_) pebble_->Stop();
  }

  // The process with HTTPS on Pebble's TLS-ALPN-01 port.
  std::unique_ptr<e2e::Instance> start(const std::string& domain) {
    const char* trust = std::getenv("SSL_CERT_FILE");  // set by Pebble::Start
    return e2e::Instance::Start(e2e::AcmeArgs(domain, pebble_->DirectoryURL(), pebble_->tls_port(),
                                              testkit::FreePort(), cache_dir()),
                                {{"HOME", dir_.path()}, {"SSL_CERT_FILE", trust ? trust : ""}}, 2);
  }

  // GET /health on a new connection, verified against Pebble's root; the
  // leaf is the first certificate curl reports.
  std::pair<Reply, std::optional<Leaf>> health(const std::string& domain) {
    const std::string p = port(pebble_->tls_port());
    Reply r = Curl({"--cacert", pebble_->root_pem(), "--resolve", domain + ":" + p + ":127.0.0.1",
                    "-w", "%{stderr}%{certs}", "https://" + domain + ":" + p + "/health"});
    std::optional<Leaf> leaf;
    if (auto chain = acme::ParsePEMChain(r.err); chain.ok()) leaf = parseLeaf(chain->front());
    return {std::move(r), std::move(leaf)};
  }

  static bool served(const Reply& r) {
    return r.exit_code == 0 && r.status == 200 && r.body.starts_with(R"({"service":"tarvelo")");
  }

  std::string cache_dir() const { return dir_.path() + "/certs"; }

  e2e::TempDir dir_;
  std::unique_ptr<acme::testing::Pebble> pebble_;
};

// Pebble issues 30-second certificates; the manager renews a third of the
// lifetime ahead, about 20 s after issuance. A client connects again and
// again from the first certificate until a new one is served: every request
// succeeds, the new certificate is a different one that ends later, the
// manager logged it, and the cache holds it.
TEST_F(CertificateAuthorityTest, RenewsAShortLivedCertificateWithoutInterruption) {
  constexpr int kValiditySeconds = 30;
  startPebble({.cert_validity_seconds = kValiditySeconds});
  const std::string domain = "renew.example.test";
  auto t = start(domain);
  ASSERT_TRUE(t);
  auto ready = t->process().WaitForLog("certificate ready");
  ASSERT_TRUE(ready) << t->process().Stdout();

  auto [first_reply, first] = health(domain);
  ASSERT_TRUE(served(first_reply)) << first_reply.Describe();
  ASSERT_TRUE(first) << first_reply.err;
  EXPECT_EQ(notAfter(*ready), first->not_after.Unix());

  int requests = 1, failed = 0;
  std::optional<Leaf> renewed;
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(4 * kValiditySeconds);
  for (int i = 0; i < 5000 && !renewed && Clock::now() < deadline; ++i) {
    auto [r, leaf] = health(domain);
    ++requests;
    if (!served(r) || !leaf) {
      ++failed;
      ADD_FAILURE() << "request " << requests << ": " << r.Describe();
      continue;
    }
    if (leaf->der != first->der) renewed = std::move(leaf);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("renewal: %d requests over %.1f s, %d failed\n", requests,
              std::chrono::duration<double>(Clock::now() - started).count(), failed);
  ASSERT_TRUE(renewed) << "still the first certificate after " << requests << " requests\n"
                       << t->process().Stdout();
  EXPECT_EQ(failed, 0);
  // The manager serves the new certificate a moment before it logs it: wait
  // for the record of the renewal before stopping.
  int renewal_records = 0;
  EXPECT_TRUE(t->process().WaitForLine([&](std::string_view line) {
    return line.find(R"("msg":"certificate obtained")") != std::string_view::npos &&
           ++renewal_records == 2;
  }));
  // Stopped at once: the next renewal is 20 s away.
  EXPECT_EQ(t->Stop(), e2e::Exited(0));

  EXPECT_NE(renewed->serial, first->serial);
  EXPECT_TRUE(renewed->not_after.After(first->not_after));
  // The start-up record is written once; the manager logs each certificate
  // it obtains, the first and the renewed one, and nothing failed.
  auto obtained = e2e::Records(t->process(), "certificate obtained");
  ASSERT_EQ(obtained.size(), 2u) << t->process().Stdout();
  EXPECT_EQ(notAfter(obtained[0]), first->not_after.Unix());
  EXPECT_EQ(notAfter(obtained[1]), renewed->not_after.Unix());
  EXPECT_EQ(e2e::Str(obtained[1], "domain"), domain);
  EXPECT_EQ(e2e::Records(t->process(), "certificate ready").size(), 1u);
  EXPECT_TRUE(e2e::Records(t->process(), "certificate renewal failed").empty());
  EXPECT_TRUE(e2e::Records(t->process(), "certificate not issued").empty());

  auto cached = acme::ParsePEMChain(e2e::ReadFile(cache_dir() + "/" + domain + ".pem"));
  ASSERT_TRUE(cached.ok()) << cached.error().Text();
  EXPECT_EQ(cached->front(), renewed->der);
  EXPECT_FALSE(pebble_->VerifyChain(*cached));
}

// Half of the good nonces are rejected with badNonce: every request is
// signed again with the nonce of the rejection, and the certificate comes at
// the first attempt.
TEST_F(CertificateAuthorityTest, ObtainsTheCertificateDespiteRejectedNonces) {
  startPebble({.nonce_reject_percent = 50});
  const std::string domain = "nonce.example.test";
  auto t = start(domain);
  ASSERT_TRUE(t);
  auto ready = t->process().WaitForLog("certificate ready");
  ASSERT_TRUE(ready) << t->process().Stdout();
  EXPECT_EQ(e2e::Str(*ready, "domain"), domain);
  auto [r, leaf] = health(domain);
  EXPECT_TRUE(served(r)) << r.Describe();
  ASSERT_TRUE(leaf) << r.err;
  EXPECT_EQ(notAfter(*ready), leaf->not_after.Unix());
  EXPECT_EQ(t->Stop(), e2e::Exited(0));
  EXPECT_TRUE(e2e::Records(t->process(), "certificate not issued").empty())
      << t->process().Stdout();
  EXPECT_EQ(e2e::Records(t->process(), "certificate obtained").size(), 1u);
}

// A child process whose standard error is a pipe that is already full: its
// first write there blocks until the test reads. Killed when still running
// at the end.
class BlockedOnStderr {
 public:
  BlockedOnStderr(const std::vector<std::string>& args, const e2e::Env& env,
                  const std::string& out_path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    err_fd_ = fds[0];
    // Filled without blocking until the kernel refuses more.
    int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 1024; ++i) {
      ssize_t n = write(fds[1], chunk.data(), chunk.size());
      if (n <= 0) break;
      filler_ += static_cast<size_t>(n);
    }
    fcntl(fds[1], F_SETFL, flags);

    std::string binary = e2e::BinaryPath();
    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
  }
  ~BlockedOnStderr() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }

  bool started() const { return pid_ > 0 && filler_ > 0; }

  // Waits (bounded) until a thread of the process sleeps in a pipe write:
  // the full standard error, as no other pipe is open in it.
  bool WaitBlocked() {
    const auto deadline = Clock::now() + e2e::kDefaultTimeout;
    while (Clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::error_code ec;
      for (const auto& task :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        if (e2e::ReadFile(task.path().string() + "/wchan").find("pipe_write") !=
            std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Reads standard error to its end (the filler dropped) and reaps the
  // process; nullopt when it does not end in time.
  std::optional<std::string> Finish(int* status) {
    std::string all;
    const auto deadline = Clock::now() + e2e::kDefaultTimeout;
    char buf[8192];
    while (Clock::now() < deadline) {
      pollfd p{err_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) < 0 && errno != EINTR) return std::nullopt;
      if (p.revents == 0) continue;
      ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (waitpid(pid_, status, 0) != pid_) return std::nullopt;
        pid_ = -1;
        return all.size() >= filler_ ? all.substr(filler_) : all;
      }
      all.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  size_t filler_ = 0;
};

// connect() or bind() of a new TCP socket to 127.0.0.1:p: 0, or the errno
// of the failure.
int loopbackErrno(uint16_t p, int (*op)(int, const sockaddr*, socklen_t)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(p);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = op(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int connectErrno(uint16_t p) { return loopbackErrno(p, ::connect); }
int bindErrno(uint16_t p) { return loopbackErrno(p, ::bind); }

// Port 80 (here a busy loopback port) is taken in automatic-certificate
// mode. The HTTPS listener, opened first, is closed by the time the error
// is written: the process is held in that write (its standard error is a
// full pipe) while the port is tried, then the error text and hint are
// checked.
TEST(AutomaticCertificateStartTest, BusyHTTPPortClosesTheHTTPSListenerBeforeReporting) {
  e2e::TempDir dir;
  e2e::BusyPort busy;
  const uint16_t https_port = testkit::FreePort();
  const std::string busy_addr = "127.0.0.1:" + port(busy.port());
  const std::string out = dir.path() + "/stdout";
  BlockedOnStderr p(
      e2e::AcmeArgs("busy.example.test", "https://127.0.0.1:" + port(testkit::FreePort()) + "/dir",
                    https_port, busy.port(), dir.path() + "/certs"),
      {{"HOME", dir.path()}}, out);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.WaitBlocked()) << e2e::ReadFile(out);

  EXPECT_EQ(connectErrno(https_port), ECONNREFUSED);
  EXPECT_EQ(bindErrno(https_port), 0);

  int status = 0;
  auto err = p.Finish(&status);
  ASSERT_TRUE(err) << e2e::ReadFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(*err, "tarvelo: --http-listen " + busy_addr + ": listen tcp " + busy_addr +
                      ": bind: address already in use; the automatic Let's Encrypt certificate "
                      "needs it: free the port, or use your own certificate with --cert and "
                      "--key, which leaves it unused\n");
  const std::string log = e2e::ReadFile(out);
  EXPECT_NE(log.find("\"msg\":\"certificates from Let's Encrypt\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"msg\":\"listening\""), std::string::npos) << log;
}

}  // namespace
