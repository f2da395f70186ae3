// The life of the process against the running binary: what each serving mode
// opens and in which order it announces it, the start-up failures of the
// serving modes, the shutdown on a signal with transfers in flight, and a
// server that stops by itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/certificates.h"
#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/ports.h"
#include "e2e/process.h"
#include "e2e/raw_conn.h"
#include "testing/ports.h"
#include "token/testing.h"

namespace {

using e2e::Curl;
using e2e::Reply;

constexpr char kDomain[] = "speed.test";

const token::testkit::SigningKey& signingKey() { return e2e::TestKey("e2e-life"); }

std::string mint() { return e2e::Mint(signingKey(), kDomain); }

std::string port(uint16_t p) { return std::to_string(p); }

// Options shared by every case: the domain, fetching off with a key of the
// tests, the certificate directory in dir.
std::vector<std::string> base(const e2e::TempDir& dir, std::vector<std::string> more) {
  return e2e::BaseArgs(dir, kDomain, signingKey(), more);
}

// Shuts down, from outside, the listening socket of process pid that is
// bound to 127.0.0.1:port: its accept fails from then on, as when the
// operating system takes the socket away. "found" tells whether the socket
// was found; nullopt when this system does not let a process take a
// descriptor of its child (pidfd_getfd).
std::optional<bool> breakListener(pid_t pid, uint16_t listen_port) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  bool found = false, supported = false;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int target = std::atoi(entry.path().filename().c_str());
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    supported = true;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == listen_port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      found = shutdown(fd, SHUT_RDWR) == 0;
    }
    close(fd);
    if (found) break;
  }
  close(pidfd);
  if (!supported) return std::nullopt;
  return found;
}

// A certificate authority and PEM files of the tests, for own-certificate
// mode.
struct Certificates : e2e::OwnCertificate {
  std::string other_key, garbage;
  // Valid long enough, and for the domain: no warnings at start.
  Certificates() : OwnCertificate({"localhost", "127.0.0.1", kDomain}, 90) {
    other_key = write("other-key.pem", ca.Issue({"localhost"}).key_pem);
    garbage = write("garbage.pem", "not PEM at all\n");
  }
  std::string write(const std::string& name, const std::string& text) {
    return dir.Write(name, text);
  }
};

TEST(ServingModeTest, StartUpFailures) {
  e2e::TempDir dir;
  Certificates certs;
  e2e::BusyPort busy;
  const std::string busy_addr = "127.0.0.1:" + port(busy.port());
  const std::string in_use = "listen tcp " + busy_addr + ": bind: address already in use";
  // A file where the certificate directory would go.
  const std::string blocker = certs.write("blocker", "x");
  const std::vector<std::string> before = {"starting", "signing keys"};
  const std::vector<std::string> own = {"starting", "signing keys", "certificate from files"};
  const std::vector<std::string> automatic = {"starting", "signing keys",
                                              "certificates from Let's Encrypt"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // after "tarvelo: "
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"proxy: address in use",
       {"--behind-proxy", "--listen", busy_addr},
       "--listen " + busy_addr + ": " + in_use + "; choose another address with --listen",
       before},
      {"proxy: no port",
       {"--behind-proxy", "--listen", "127.0.0.1"},
       "--listen 127.0.0.1: listen tcp: address 127.0.0.1: missing port in address",
       before},
      {"proxy: unknown service",
       {"--behind-proxy", "--listen", "127.0.0.1:nosuchservice"},
       "--listen 127.0.0.1:nosuchservice: listen tcp: lookup tcp/nosuchservice: unknown port",
       before},
      {"own certificate: missing file, read before the busy port",
       {"--cert", certs.dir.path() + "/missing.pem", "--key", certs.key, "--https-listen",
        busy_addr},
       "--cert and --key: open " + certs.dir.path() + "/missing.pem: no such file or directory",
       before},
      {"own certificate: missing key file",
       {"--cert", certs.cert, "--key", certs.dir.path() + "/missing-key.pem", "--https-listen",
        busy_addr},
       "--cert and --key: open " + certs.dir.path() + "/missing-key.pem: no such file or directory",
       before},
      {"own certificate: not PEM",
       {"--cert", certs.garbage, "--key", certs.key, "--https-listen", busy_addr},
       "--cert and --key: tls: failed to find any PEM data in certificate input",
       before},
      {"own certificate: key of another certificate",
       {"--cert", certs.cert, "--key", certs.other_key, "--https-listen", busy_addr},
       "--cert and --key: tls: private key does not match public key",
       before},
      {"own certificate: address in use",
       {"--cert", certs.cert, "--key", certs.key, "--https-listen", busy_addr},
       "--https-listen " + busy_addr + ": " + in_use +
           "; free the port, or choose another one with --https-listen",
       own},
      {"own certificate: a port without a colon fails in listen",
       {"--cert", certs.cert, "--key", certs.key, "--https-listen", "443"},
       "--https-listen 443: listen tcp: address 443: missing port in address",
       own},
      {"automatic: a port without a colon",
       {"--https-listen", "443"},
       "--https-listen: address 443: missing port in address",
       before},
      {"automatic: unknown service",
       {"--https-listen", ":nosuchservice"},
       "--https-listen: lookup tcp/nosuchservice: unknown port",
       before},
      {"automatic: certificate directory in the way",
       {"--https-listen", "127.0.0.1:0", "--cert-cache-dir", blocker + "/cache"},
       "--cert-cache-dir: mkdir " + blocker + ": not a directory",
       before},
      {"automatic: HTTPS address in use",
       {"--https-listen", busy_addr, "--http-listen", "127.0.0.1:0", "--acme-directory",
        "https://127.0.0.1:9/dir"},
       "--https-listen " + busy_addr + ": " + in_use +
           "; free the port, or choose another one with --https-listen",
       automatic},
      {"automatic: HTTP address in use",
       {"--https-listen", "127.0.0.1:0", "--http-listen", busy_addr, "--acme-directory",
        "https://127.0.0.1:9/dir"},
       "--http-listen " + busy_addr + ": " + in_use +
           "; the automatic Let's Encrypt certificate needs it: free the port, or use your own "
           "certificate with --cert and --key, which leaves it unused",
       automatic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Outcome o = e2e::Run(base(dir, c.args), {{"HOME", dir.path()}});
    EXPECT_EQ(o.err, "tarvelo: " + c.err + "\n");
    EXPECT_EQ(o.status, e2e::Exited(1));
    std::vector<std::string> messages;
    std::string rest = o.out;
    for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
      size_t m = rest.find("\"msg\":\"");
      if (m < nl) messages.push_back(rest.substr(m + 7, rest.find('"', m + 7) - m - 7));
    }
    EXPECT_EQ(messages, c.records) << o.out;
  }
}

TEST(ServingModeTest, ProxyAndOwnCertificateOpenOneListener) {
  e2e::TempDir dir;
  Certificates certs;
  // Ports of the modes that are not chosen are held busy: opening them would
  // fail the start.
  e2e::BusyPort other1, other2;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"behind proxy",
       {"--behind-proxy", "--listen", "127.0.0.1:0", "--https-listen",
        "127.0.0.1:" + port(other1.port()), "--http-listen", "127.0.0.1:" + port(other2.port())},
       {"starting", "signing keys", "listening"}},
      {"own certificate",
       {"--cert", certs.cert, "--key", certs.key, "--https-listen", "127.0.0.1:0", "--listen",
        "127.0.0.1:" + port(other1.port()), "--http-listen", "127.0.0.1:" + port(other2.port())},
       {"starting", "signing keys", "certificate from files", "listening"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = e2e::Instance::Start(base(dir, c.args), {{"HOME", dir.path()}});
    ASSERT_TRUE(t);
    EXPECT_EQ(e2e::Messages(t->process()), c.records);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cache"));
    EXPECT_EQ(t->Stop(), e2e::Exited(0));
  }
}

// Automatic-certificate mode without a reachable certificate authority: both
// servers run, the HTTPS one refuses handshakes for the domain once the
// first attempt has failed, and the HTTP one redirects and answers
// challenges.
TEST(ServingModeTest, AutomaticCertificateWithoutTheAuthority) {
  e2e::TempDir dir;
  const uint16_t https_port = testkit::FreePort(), http_port = testkit::FreePort();
  const std::string acme = "https://127.0.0.1:" + port(testkit::FreePort()) + "/dir";
  const std::string cache = dir.path() + "/certs/sub";
  auto t = e2e::Instance::Start(base(dir, {"--https-listen", "127.0.0.1:" + port(https_port),
                                           "--http-listen", "127.0.0.1:" + port(http_port),
                                           "--acme-directory", acme, "--cert-cache-dir", cache}),
                                {{"HOME", dir.path()}}, 2);
  ASSERT_TRUE(t);
  // The announcements: HTTPS first, then HTTP.
  std::vector<std::string> messages = e2e::Messages(t->process());
  messages.resize(5);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"starting", "signing keys", "certificates from Let's Encrypt",
                                      "listening", "listening"}));
  EXPECT_EQ(t->addrs(), (std::vector<std::string>{"127.0.0.1:" + port(https_port),
                                                  "127.0.0.1:" + port(http_port)}));
  auto le = e2e::Records(t->process(), "certificates from Let's Encrypt");
  ASSERT_EQ(le.size(), 1u);
  EXPECT_EQ(e2e::Str(le[0], "cert_cache_dir"), cache);
  EXPECT_EQ(e2e::Str(le[0], "acme_directory"), acme);
  struct stat st {};
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir.path() + "/certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The first attempt fails at once; handshakes for the domain are refused
  // with the reason, through the servers' error log.
  auto failed = t->process().WaitForLog("certificate not issued");
  ASSERT_TRUE(failed);
  EXPECT_EQ(e2e::Str(*failed, "level"), "ERROR");
  EXPECT_EQ(e2e::Str(*failed, "domain"), kDomain);
  EXPECT_EQ(failed->at("https_port").to_number<int64_t>(), int64_t{https_port});
  EXPECT_EQ(e2e::Str(*failed, "retry_in"), "30m0s");
  Reply tls = Curl({"-k", "--resolve", std::string(kDomain) + ":" + port(https_port) + ":127.0.0.1",
                    "https://" + std::string(kDomain) + ":" + port(https_port) + "/health"});
  EXPECT_NE(tls.exit_code, 0);
  auto refused = t->process().WaitForLine([](std::string_view line) {
    return line.find("http: TLS handshake error from 127.0.0.1:") != std::string_view::npos;
  });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::regex_search(
      *refused, std::regex(": certificate for speed\\.test not issued, next attempt in "
                           "(30m0s|29m[0-9]+s): ")))
      << *refused;
  EXPECT_NE(refused->find("\"level\":\"INFO\""), std::string::npos);

  // The challenge and redirect server.
  const std::string http = "http://127.0.0.1:" + port(http_port);
  struct Case {
    std::string name;
    std::vector<std::string> curl;
    int status;
    std::optional<std::string> location;
    std::string body_prefix;
  };
  const std::vector<Case> cases = {
      {"port replaced by 443",
       {"-H", "Host: speed.test:80", http + "/x?y=1"},
       302,
       "https://speed.test:443/x?y=1",
       ""},
      {"no port", {"-H", "Host: speed.test", http + "/x?y=1"}, 302, "https://speed.test/x?y=1", ""},
      {"HEAD", {"--head", "-H", "Host: speed.test", http + "/"}, 302, "https://speed.test/", ""},
      {"POST",
       {"-X", "POST", "-H", "Host: speed.test", http + "/x"},
       400,
       std::nullopt,
       "Use HTTPS"},
      {"challenge for another host",
       {"-H", "Host: other.test:80", http + "/.well-known/acme-challenge/abc"},
       403,
       std::nullopt,
       ""},
      {"challenge that the manager does not hold",
       {"-H", "Host: speed.test:80", http + "/.well-known/acme-challenge/abc"},
       404,
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.curl);
    EXPECT_EQ(r.status, c.status) << r.Describe();
    EXPECT_EQ(r.Field("Location"), c.location);
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
  }

  EXPECT_EQ(t->Stop(), e2e::Exited(0));
  EXPECT_EQ(t->process().Stderr(), "");
  EXPECT_FALSE(e2e::Records(t->process(), "shutting down").empty());
}

TEST(ServingModeTest, QuietErrorLogAboveInfo) {
  e2e::TempDir dir;
  Certificates certs;
  const uint16_t https_port = testkit::FreePort();
  e2e::Process p =
      e2e::Process::Start(base(dir, {"--cert", certs.cert, "--key", certs.key, "--https-listen",
                                     "127.0.0.1:" + port(https_port), "--log-level", "warn"}),
                          {{"HOME", dir.path()}});
  // Nothing announces the listener at this level: wait until it accepts.
  bool up = false;
  for (int i = 0; i < 300 && !up; i++) {
    up = e2e::RawConn::Dial(https_port) != nullptr;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << p.Stderr();
  // A client that gives up in the middle of its hello: a failed handshake.
  {
    auto c = e2e::RawConn::Dial(https_port);
    ASSERT_TRUE(c);
    c->Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
  }
  Reply ok =
      Curl({"--cacert", certs.ca_file, "--resolve", "localhost:" + port(https_port) + ":127.0.0.1",
            "https://localhost:" + port(https_port) + "/health"});
  EXPECT_EQ(ok.status, 200) << ok.Describe();
  // The handshake error is written before the connection closes; give the
  // output pipe a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.Stdout(), "");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), e2e::Exited(0));
}

class RunLoopTest : public ::testing::Test {
 protected:
  std::unique_ptr<e2e::Instance> startProxy(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--behind-proxy", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    return e2e::Instance::Start(base(dir_, args), {{"HOME", dir_.path()}});
  }
  static std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: speed.test\r\n\r\n";
  }
  e2e::TempDir dir_;
};

// SIGTERM while transfers run: they finish, idle connections close, the
// process ends with status 0.
TEST_F(RunLoopTest, SignalLetsTransfersFinish) {
  auto t = startProxy();
  ASSERT_TRUE(t);
  const std::string tok = mint();
  constexpr size_t kDown = 20000000, kUp = 3000000;

  auto down = e2e::RawConn::Dial(t->port(), 65536);
  ASSERT_TRUE(down);
  ASSERT_TRUE(down->Send(get("/v1/" + tok + "/__down?bytes=" + std::to_string(kDown))));
  auto head = down->ReadHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(e2e::StatusOf(*head), 200);
  ASSERT_EQ(down->ReadBody(1000000), 1000000u);

  auto up = e2e::RawConn::Dial(t->port());
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->Send("POST /v1/" + tok +
                       "/__up HTTP/1.1\r\nHost: speed.test\r\nContent-Length: " +
                       std::to_string(kUp) + "\r\n\r\n" + std::string(kUp / 2, 'u')));

  auto idle = e2e::RawConn::Dial(t->port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send(get("/health")));
  ASSERT_TRUE(idle->ReadHead());

  t->process().Signal(SIGTERM);
  ASSERT_TRUE(t->process().WaitForLog("shutting down"));
  // The idle connection is closed; the active ones go on.
  EXPECT_TRUE(idle->WaitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(down->ReadBody(kDown - 1000000), kDown - 1000000);
  ASSERT_TRUE(up->Send(std::string(kUp - kUp / 2, 'u')));
  auto up_head = up->ReadHead();
  ASSERT_TRUE(up_head);
  EXPECT_EQ(e2e::StatusOf(*up_head), 200);
  EXPECT_EQ(up->ReadBytes(17), R"({"bytes":3000000})");

  auto status = t->process().Wait();
  EXPECT_EQ(status, e2e::Exited(0));
  EXPECT_EQ(t->process().Stderr(), "");
  auto shutting = e2e::Records(t->process(), "shutting down");
  ASSERT_EQ(shutting.size(), 1u);
  EXPECT_EQ(shutting[0].size(), 3u);  // time, level, msg
}

// A transfer that outlasts the grace period is dropped; the status is still
// 0.
TEST_F(RunLoopTest, GracePeriodRunsOut) {
  auto t = startProxy({"--stall-timeout", "10m"});
  ASSERT_TRUE(t);
  auto down = e2e::RawConn::Dial(t->port(), 4096);
  ASSERT_TRUE(down);
  ASSERT_TRUE(down->Send(get("/v1/" + mint() + "/__down?bytes=100000000")));
  ASSERT_TRUE(down->ReadHead());
  t->process().Signal(SIGTERM);
  ASSERT_TRUE(t->process().WaitForLog("shutting down"));
  // The client never reads on: the download cannot finish, and the process
  // ends after the grace period with the connection dropped.
  auto status = t->process().Wait(std::chrono::seconds(45));
  EXPECT_EQ(status, e2e::Exited(0));
  size_t got = 0;
  EXPECT_TRUE(down->WaitClosed(std::chrono::seconds(10), &got));
  EXPECT_LT(got, 100000000u);
}

// A server whose accepting fails for good ends the process with its error;
// in automatic-certificate mode the other server is stopped with it.
TEST_F(RunLoopTest, ServerThatStopsByItself) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    size_t servers;
    size_t broken;  // index of the server whose listener breaks
  };
  const std::vector<Case> cases = {
      {"behind proxy", {"--behind-proxy", "--listen", "127.0.0.1:0"}, 1, 0},
      {"automatic certificate, HTTP server",
       {"--https-listen", "127.0.0.1:0", "--http-listen", "127.0.0.1:0", "--acme-directory",
        "https://127.0.0.1:" + port(testkit::FreePort()) + "/dir"},
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = e2e::Instance::Start(base(dir_, c.args), {{"HOME", dir_.path()}}, c.servers);
    ASSERT_TRUE(t);
    std::optional<bool> broken = breakListener(t->process().pid(), t->port(c.broken));
    if (!broken) GTEST_SKIP() << "pidfd_getfd is not available";
    ASSERT_TRUE(*broken);
    auto status = t->process().Wait();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, e2e::Exited(1));
    EXPECT_EQ(t->process().Stderr(), "tarvelo: accept tcp 127.0.0.1:" + port(t->port(c.broken)) +
                                         ": accept4: invalid argument\n");
    EXPECT_TRUE(e2e::Records(t->process(), "shutting down").empty());
  }
}

}  // namespace
