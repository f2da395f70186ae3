// Signals that an operator's tools send to a running server: a hang-up asks
// it to reload (in every serving mode), a write to a standard output that
// nobody reads any more must not end it, and the own certificate is replaced
// by a reload for every new connection while transfers in flight go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/process.h"
#include "e2e/raw_conn.h"
#include "testing/ca.h"
#include "testing/ports.h"
#include "token/testing.h"

namespace {

constexpr char kDomain[] = "speed.test";

const token::testkit::SigningKey& signingKey() { return e2e::TestKey("e2e-hup"); }

std::string mint() { return e2e::Mint(signingKey(), kDomain); }

std::string writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  return path;
}

// Options of every case: the domain, a key of the tests, and a key set URL
// on loopback where nothing answers, so that every fetch (at start and at
// each reload) leaves one DEBUG "signing keys not fetched" record.
std::vector<std::string> base(const e2e::TempDir& dir, std::vector<std::string> more) {
  std::vector<std::string> args = {
      "--domain",         kDomain,
      "--keys-url",       "http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/jwks.json",
      "--public-key",     signingKey().KeyLine(),
      "--cert-cache-dir", dir.path() + "/cache",
      "--log-level",      "debug"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Waits until n failed key set fetches have been recorded (at DEBUG, one per
// fetch; the WARN of the same message comes only when the status changes).
bool waitForFetches(e2e::Process& p, size_t n) {
  for (int i = 0; i < 600; i++) {
    size_t seen = 0;
    for (const auto& rec : e2e::Records(p, "signing keys not fetched")) {
      if (e2e::Str(rec, "level") == "DEBUG") seen++;
    }
    if (seen >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string member(const boost::json::object& rec, std::string_view key) {
  auto it = rec.find(key);
  return it == rec.end() ? "(absent)" : boost::json::serialize(it->value());
}

// A HUP in each mode: one "reload requested" record saying what was done, the
// work itself (a key set fetch, the certificate files read again, a new
// issuance attempt), and a server that goes on serving and stops normally.
TEST(ReloadTest, HangUpReloadsInEveryMode) {
  e2e::TempDir dir;
  testkit::TestCA ca;
  testkit::KeyPair pair = ca.Issue({kDomain});
  const std::string cert = writeFile(dir.path() + "/cert.pem", pair.cert_pem);
  const std::string key = writeFile(dir.path() + "/key.pem", pair.key_pem);
  const std::string ca_file = ca.WriteCertFile(dir.path());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    size_t servers;
    // The members of "reload requested" after time, level and msg.
    std::string certificate, issuer;
    // A record that the mode writes once at start and once more per reload.
    std::string repeated;
    // Whether the first server is HTTPS with the own certificate.
    bool https;
  };
  const uint16_t no_ca = testkit::FreePort();
  const std::vector<Case> cases = {
      {"behind proxy",
       {"--behind-proxy", "--listen", "127.0.0.1:0"},
       1,
       "(absent)",
       "(absent)",
       "",
       false},
      {"own certificate",
       {"--cert", cert, "--key", key, "--https-listen", "127.0.0.1:0"},
       1,
       "\"reloaded\"",
       "(absent)",
       "certificate from files",
       true},
      {"automatic certificate without its authority",
       {"--https-listen", "127.0.0.1:0", "--http-listen", "127.0.0.1:0", "--acme-directory",
        "https://127.0.0.1:" + std::to_string(no_ca) + "/dir"},
       2,
       "(absent)",
       "\"retrying\"",
       "certificate not issued",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = e2e::Instance::Start(base(dir, c.args), {{"HOME", dir.path()}}, c.servers);
    ASSERT_TRUE(t);
    e2e::Process& p = t->process();
    ASSERT_TRUE(waitForFetches(p, 1)) << p.Stdout();
    if (!c.repeated.empty()) {
      ASSERT_TRUE(e2e::WaitForLogs(p, c.repeated, 1));
    }

    for (size_t n = 1; n <= 2; n++) {
      p.Signal(SIGHUP);
      ASSERT_TRUE(e2e::WaitForLogs(p, "reload requested", n)) << p.Stdout();
      auto rec = e2e::Records(p, "reload requested").back();
      EXPECT_EQ(e2e::Str(rec, "level"), "INFO");
      EXPECT_EQ(member(rec, "certificate"), c.certificate);
      EXPECT_EQ(member(rec, "keys"), "\"fetching\"");
      EXPECT_EQ(member(rec, "issuer"), c.issuer);
      // The work that it announced.
      EXPECT_TRUE(waitForFetches(p, 1 + n)) << p.Stdout();
      if (!c.repeated.empty()) {
        EXPECT_TRUE(e2e::WaitForLogs(p, c.repeated, 1 + n));
      }
    }

    // Still serving.
    if (c.https) {
      const std::string port = std::to_string(t->port());
      e2e::Reply r = e2e::Curl({"--cacert", ca_file, "--resolve",
                                std::string(kDomain) + ":" + port + ":127.0.0.1",
                                "https://" + std::string(kDomain) + ":" + port + "/health"});
      EXPECT_EQ(r.status, 200) << r.Describe();
    } else {
      // The last server is plain HTTP in both other modes: the API behind a
      // proxy, the challenge and redirect server otherwise.
      e2e::Reply r = e2e::Curl({t->URL(c.servers - 1) + "/health"});
      EXPECT_EQ(r.status, c.servers == 1 ? 200 : 302) << r.Describe();
    }
    EXPECT_EQ(t->Stop(), e2e::Exited(0));
    EXPECT_EQ(e2e::Records(p, "shutting down").size(), 1u);
  }
}

// The own certificate in two generations, from two authorities, so that a
// client trusting only one of them tells which certificate it was served.
class OwnCertificateReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ca_file_ = old_ca_.WriteCertFile(old_dir_.path());
    new_ca_file_ = new_ca_.WriteCertFile(new_dir_.path());
    old_pair_ = old_ca_.Issue({kDomain});
    new_pair_ = new_ca_.Issue({kDomain});
    cert_ = writeFile(dir_.path() + "/cert.pem", old_pair_.cert_pem);
    key_ = writeFile(dir_.path() + "/key.pem", old_pair_.key_pem);
    server_ =
        e2e::Instance::Start({"--domain", kDomain, "--cert", cert_, "--key", key_, "--https-listen",
                              "127.0.0.1:0", "--keys-url", "off", "--public-key",
                              signingKey().KeyLine(), "--cert-cache-dir", dir_.path() + "/cache"},
                             {{"HOME", dir_.path()}});
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), e2e::Exited(0));
    }
  }

  std::vector<std::string> target(const std::string& ca_file, const std::string& path) {
    const std::string port = std::to_string(server_->port());
    return {"--cacert", ca_file, "--resolve", std::string(kDomain) + ":" + port + ":127.0.0.1",
            "https://" + std::string(kDomain) + ":" + port + path};
  }
  // Whether a new connection gets a certificate of the authority in ca_file.
  bool served(const std::string& ca_file) {
    e2e::Reply r = e2e::Curl(target(ca_file, "/health"));
    return r.exit_code == 0 && r.status == 200;
  }
  void reload(size_t n) {
    server_->process().Signal(SIGHUP);
    ASSERT_TRUE(e2e::WaitForLogs(server_->process(), "reload requested", n));
  }

  e2e::TempDir dir_, old_dir_, new_dir_;
  testkit::TestCA old_ca_, new_ca_;
  std::string old_ca_file_, new_ca_file_, cert_, key_;
  testkit::KeyPair old_pair_, new_pair_;
  std::unique_ptr<e2e::Instance> server_;
};

TEST_F(OwnCertificateReloadTest, NewConnectionsGetTheNewPairAndTransfersInFlightFinish) {
  ASSERT_TRUE(served(old_ca_file_));
  ASSERT_FALSE(served(new_ca_file_));

  // A download, slowed down by the client, that is under way during the
  // reload.
  constexpr int64_t kBytes = 12'000'000;
  const std::string out = dir_.path() + "/download";
  std::vector<std::string> args = {"-sS",          "--fail", "--max-time", "120",
                                   "--limit-rate", "2M",     "-o",         out};
  for (auto& a :
       target(old_ca_file_, "/v1/" + mint() + "/__down?bytes=" + std::to_string(kBytes))) {
    args.push_back(a);
  }
  e2e::Process download = e2e::Process::Start(args, {}, "/usr/bin/curl");
  for (int i = 0;
       i < 600 && (!std::filesystem::exists(out) || std::filesystem::file_size(out) == 0); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(std::filesystem::file_size(out), 0u);

  writeFile(cert_, new_pair_.cert_pem);
  writeFile(key_, new_pair_.key_pem);
  reload(1);
  // The reload happened while the download was still running.
  ASSERT_LT(std::filesystem::file_size(out), static_cast<uintmax_t>(kBytes))
      << "the download ended before the reload: slow it down further";
  auto rec = e2e::Records(server_->process(), "reload requested").back();
  EXPECT_EQ(e2e::Str(rec, "certificate"), "reloaded");

  // From now on every new connection gets the new certificate, none the old.
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(served(new_ca_file_));
    EXPECT_FALSE(served(old_ca_file_));
  }

  // The download in flight completes, whole and correct.
  EXPECT_EQ(download.Wait(std::chrono::seconds(120)), e2e::Exited(0)) << download.Stderr();
  std::ifstream in(out, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(body.size(), static_cast<size_t>(kBytes));
  // The payload repeats every 4 MiB.
  EXPECT_EQ(body.compare(4194304, 4194304, body, 0, 4194304), 0);
}

TEST_F(OwnCertificateReloadTest, BrokenReplacementKeepsTheOldPair) {
  struct Broken {
    std::string name;
    std::string cert, key;  // PEM texts written to --cert and --key
    std::string err;
  };
  const std::vector<Broken> cases = {
      {"new certificate, old key", new_pair_.cert_pem, old_pair_.key_pem,
       "tls: private key does not match public key"},
      {"certificate cut short", new_pair_.cert_pem.substr(0, 100), new_pair_.key_pem,
       "tls: failed to find any PEM data in certificate input"},
  };
  size_t reloads = 0;
  for (const Broken& b : cases) {
    SCOPED_TRACE(b.name);
    writeFile(cert_, b.cert);
    writeFile(key_, b.key);
    reload(++reloads);
    auto errors = e2e::Records(server_->process(), "certificate not reloaded");
    ASSERT_EQ(errors.size(), reloads);
    EXPECT_EQ(e2e::Str(errors.back(), "level"), "ERROR");
    EXPECT_EQ(e2e::Str(errors.back(), "err"), b.err);
    EXPECT_EQ(e2e::Str(errors.back(), "cert"), cert_);
    EXPECT_EQ(e2e::Str(e2e::Records(server_->process(), "reload requested").back(), "certificate"),
              "kept");
    EXPECT_TRUE(served(old_ca_file_));
    EXPECT_FALSE(served(new_ca_file_));
  }
  // A missing file as well.
  std::filesystem::remove(cert_);
  reload(++reloads);
  EXPECT_EQ(e2e::Records(server_->process(), "certificate not reloaded").size(), reloads);
  EXPECT_TRUE(served(old_ca_file_));
}

// The server with its standard output on a pipe that the test reads, and
// closes, itself.
class PipedServer {
 public:
  explicit PipedServer(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = {"HOME=/nonexistent"};
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(v)) env.push_back(std::string(v) + "=" + value);
    }
    std::vector<std::string> argv = {e2e::BinaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    for (auto& e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    read_fd_ = out[0];
  }
  ~PipedServer() {
    CloseOutput();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0 && read_fd_ >= 0; }

  // Reads standard output until a line holds text; that line, or empty when
  // the output ends or 30 s pass.
  std::string ReadUntil(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(text) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Nobody reads standard output any more.
  void CloseOutput() {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
  }

  // Whether the process still runs.
  bool Running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }

  // SIGTERM, then the exit status (nullopt after 30 s).
  std::optional<e2e::ExitStatus> Stop() {
    if (Running()) ::kill(pid_, SIGTERM);
    for (int i = 0; i < 600 && Running(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!status_) return std::nullopt;
    return describe(*status_);
  }

  static e2e::ExitStatus describe(int st) {
    if (WIFEXITED(st)) return e2e::Exited(WEXITSTATUS(st));
    return e2e::ExitStatus{false, -1, WTERMSIG(st)};
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

// With standard output gone (a pager or log shipper that ended), every log
// record is a failed write: the server keeps serving, in a TLS mode too,
// where nothing else ever wrote to a closed socket before.
TEST(BrokenPipeTest, ClosedStandardOutputLeavesTheServerServing) {
  e2e::TempDir dir;
  testkit::TestCA ca;
  testkit::KeyPair pair = ca.Issue({kDomain});
  const std::string ca_file = ca.WriteCertFile(dir.path());
  PipedServer server({"--domain", kDomain, "--cert",
                      writeFile(dir.path() + "/cert.pem", pair.cert_pem), "--key",
                      writeFile(dir.path() + "/key.pem", pair.key_pem), "--https-listen",
                      "127.0.0.1:0", "--keys-url", "off", "--public-key", signingKey().KeyLine(),
                      "--cert-cache-dir", dir.path() + "/cache"});
  ASSERT_TRUE(server.started());
  const std::string listening = server.ReadUntil("\"msg\":\"listening\"");
  ASSERT_FALSE(listening.empty());
  const size_t colon = listening.rfind(':');
  const std::string port = listening.substr(colon + 1, listening.find('"', colon) - colon - 1);
  server.CloseOutput();

  // Records that are written now: a failed handshake and a reload, each more
  // than once.
  for (int i = 0; i < 3; i++) {
    {
      auto c = e2e::RawConn::Dial(static_cast<uint16_t>(std::stoi(port)));
      ASSERT_TRUE(c);
      c->Send("not a TLS hello\r\n\r\n");
    }
    ::kill(server.pid(), SIGHUP);
    e2e::Reply r = e2e::Curl({"--cacert", ca_file, "--resolve",
                              std::string(kDomain) + ":" + port + ":127.0.0.1",
                              "https://" + std::string(kDomain) + ":" + port + "/health"});
    EXPECT_EQ(r.status, 200) << r.Describe();
    ASSERT_TRUE(server.Running());
  }
  EXPECT_EQ(server.Stop(), e2e::Exited(0));
}

}  // namespace
