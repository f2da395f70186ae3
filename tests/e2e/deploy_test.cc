// The deployment files at work: nginx with deploy/nginx-behind-proxy.conf in
// front of tarvelo in behind-proxy mode, the systemd unit
// deploy/tarvelo.service, and the environment file example.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "e2e/process.h"
#include "testing/ports.h"

namespace {

namespace fs = std::filesystem;
using e2e::Env;

const Env kToolEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", "/nonexistent"}};

// The source tree: TARVELO_SOURCE_DIR, else the tree this file is in.
std::string sourceDir() {
  const char* dir = std::getenv("TARVELO_SOURCE_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().string();
}

std::string binaryDir() {
  const char* dir = std::getenv("TARVELO_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << p;
}

// The first of the candidates that exists, or empty.
std::string findProgram(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return {};
}

// Runs a program to its end.
e2e::Outcome runTool(const std::string& binary, std::vector<std::string> args, Env env = kToolEnv) {
  e2e::Process p = e2e::Process::Start(std::move(args), std::move(env), binary);
  auto status = p.Wait(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value()) << binary << " did not finish";
  return e2e::Outcome{p.Stdout(), p.Stderr(), status.value_or(e2e::ExitStatus{})};
}

// Whether something accepts connections on 127.0.0.1:port within 30 s.
bool waitForListener(int port) {
  for (int i = 0; i < 600; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The example configuration with its listen addresses, upstream and
// certificate files pointed at the test's. Every place that the test relies on
// must be present exactly once, so that the example keeps its shape.
std::string templated(const std::string& conf, int https_port, int http_port,
                      const std::string& upstream, const std::string& cert,
                      const std::string& key) {
  std::map<std::string, std::string> replace = {
      {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(https_port) + " ssl;"},
      {"listen 80;", "listen 127.0.0.1:" + std::to_string(http_port) + ";"},
      {"server 127.0.0.1:8080;", "server " + upstream + ";"},
  };
  std::map<std::string, int> seen;
  std::istringstream in(conf);
  std::string out, line;
  static const std::regex kCert(R"(^(\s*)(ssl_certificate(_key)?)\s+\S+;\s*$)");
  while (std::getline(in, line)) {
    std::string trimmed = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
    std::smatch m;
    if (trimmed.rfind("listen [::]:", 0) == 0) {
      seen["listen [::]"]++;
      continue;  // the test has no IPv6 listener
    }
    if (auto it = replace.find(trimmed); it != replace.end()) {
      seen[trimmed]++;
      line = it->second;
    } else if (std::regex_match(line, m, kCert)) {
      seen[m[2]]++;
      line = m[2].str() + " " + (m[3].matched ? key : cert) + ";";
    }
    out += line + "\n";
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"listen 443 ssl;", 1},
                                              {"listen 80;", 1},
                                              {"listen [::]", 2},
                                              {"server 127.0.0.1:8080;", 1},
                                              {"ssl_certificate", 1},
                                              {"ssl_certificate_key", 1}}));
  return out;
}

class NginxFrontTest : public ::testing::Test {
 protected:
  struct Reply {
    int status = 0;
    std::string header;
    std::string body;
  };

  void SetUp() override {
    nginx_ = findProgram({"/usr/sbin/nginx", "/usr/bin/nginx"});
    curl_ = findProgram({"/usr/bin/curl", "/bin/curl"});
    ASSERT_FALSE(nginx_.empty()) << "nginx is not installed (scripts/setup-deps installs it)";
    ASSERT_FALSE(curl_.empty()) << "curl is not installed (scripts/setup-deps installs it)";
    dir_ = dir_holder_.path();
  }

  void TearDown() override {
    for (e2e::Process* p : {nginx_proc_.get(), tarvelo_.get()}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      EXPECT_TRUE(p->Wait().has_value());
    }
  }

  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // A development key pair and a token for the domain, from tarvelo-devkey.
  void makeToken() {
    std::string devkey = binaryDir() + "/tools/devkey/tarvelo-devkey";
    e2e::Outcome gen = runTool(devkey, {"gen", "--out", path("keys"), "--kid", "deploy"});
    ASSERT_EQ(gen.status, e2e::Exited(0)) << gen.err;
    key_line_ = gen.out.substr(0, gen.out.find('\n'));
    e2e::Outcome mint = runTool(devkey, {"mint", "--key", path("keys/signing_key.pem"), "--kid",
                                         "deploy", "--host", "localhost"});
    ASSERT_EQ(mint.status, e2e::Exited(0)) << mint.err;
    token_ = mint.out.substr(0, mint.out.find('\n'));
  }

  // A self-signed certificate for 127.0.0.1, for nginx.
  void makeCertificate() {
    e2e::Outcome o =
        runTool("/usr/bin/openssl",
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", path("tls.key"), "-out", path("tls.pem"), "-days", "2", "-subj",
                 "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    ASSERT_EQ(o.status, e2e::Exited(0)) << o.err;
  }

  void startTarvelo(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "--domain",   "localhost", "--behind-proxy", "--listen", "127.0.0.1:0",
        "--keys-url", "off",       "--public-key",   key_line_,  "--cert-cache-dir",
        path("cache")};
    args.insert(args.end(), extra.begin(), extra.end());
    tarvelo_ = std::make_unique<e2e::Process>(e2e::Process::Start(args, {{"HOME", dir_}}));
    auto rec = tarvelo_->WaitForLog("listening");
    ASSERT_TRUE(rec.has_value()) << tarvelo_->Stderr();
    upstream_ = std::string((*rec)["addr"].as_string());
  }

  void startNginx() {
    https_port_ = testkit::FreePort();
    int http_port = testkit::FreePort();
    std::string site =
        templated(readFile(sourceDir() + "/deploy/nginx-behind-proxy.conf"), https_port_, http_port,
                  upstream_, path("tls.pem"), path("tls.key"));
    writeFile(path("site.conf"), site);
    for (const char* d : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      fs::create_directories(path(std::string("tmp/") + d));
    }
    writeFile(path("nginx.conf"),
              "daemon off;\n"
              "master_process off;\n"
              "worker_processes 1;\n"
              "pid " +
                  path("nginx.pid") +
                  ";\n"
                  "error_log " +
                  path("error.log") +
                  " warn;\n"
                  "events { worker_connections 256; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path " +
                  path("tmp/body") +
                  ";\n"
                  "  proxy_temp_path " +
                  path("tmp/proxy") +
                  ";\n"
                  "  fastcgi_temp_path " +
                  path("tmp/fastcgi") +
                  ";\n"
                  "  uwsgi_temp_path " +
                  path("tmp/uwsgi") +
                  ";\n"
                  "  scgi_temp_path " +
                  path("tmp/scgi") +
                  ";\n"
                  "  include " +
                  path("site.conf") +
                  ";\n"
                  "}\n");
    e2e::Outcome check =
        runTool(nginx_, {"-t", "-p", dir_, "-c", path("nginx.conf"), "-e", path("error.log")});
    ASSERT_EQ(check.status, e2e::Exited(0)) << check.err << readFile(path("error.log"));
    nginx_proc_ = std::make_unique<e2e::Process>(e2e::Process::Start(
        {"-p", dir_, "-c", path("nginx.conf"), "-e", path("error.log")}, kToolEnv, nginx_));
    ASSERT_TRUE(waitForListener(https_port_)) << readFile(path("error.log"));
  }

  // One request through nginx over HTTPS, from the given local address.
  Reply fetch(const std::string& from, const std::string& target,
              std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-sS",
                                     "--cacert",
                                     path("tls.pem"),
                                     "--interface",
                                     from,
                                     "-o",
                                     path("reply.body"),
                                     "-D",
                                     path("reply.header"),
                                     "-w",
                                     "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://127.0.0.1:" + std::to_string(https_port_) + target);
    e2e::Outcome o = runTool(curl_, args);
    EXPECT_EQ(o.status, e2e::Exited(0)) << o.err;
    Reply r;
    r.status = std::atoi(o.out.c_str());
    r.header = readFile(path("reply.header"));
    r.body = readFile(path("reply.body"));
    return r;
  }

  std::string down(int64_t n) { return "/v1/" + token_ + "/__down?bytes=" + std::to_string(n); }
  std::string up() { return "/v1/" + token_ + "/__up"; }

  e2e::TempDir dir_holder_;
  std::string dir_;
  std::string nginx_, curl_;
  std::string key_line_, token_, upstream_;
  int https_port_ = 0;
  std::unique_ptr<e2e::Process> tarvelo_, nginx_proc_;
};

TEST_F(NginxFrontTest, TransfersPassAndTheClientAddressReachesTarvelo) {
  ASSERT_NO_FATAL_FAILURE(makeToken());
  ASSERT_NO_FATAL_FAILURE(makeCertificate());
  // Only 127.0.0.2 may measure. nginx itself always connects from 127.0.0.1,
  // so only the forwarded address can tell the two clients apart.
  ASSERT_NO_FATAL_FAILURE(startTarvelo({"--allow-cidr", "127.0.0.2/32"}));
  ASSERT_NO_FATAL_FAILURE(startNginx());
  const std::string kAllowed = "127.0.0.2";
  const std::string kOther = "127.0.0.1";

  Reply health = fetch(kAllowed, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"service\":\"tarvelo\""), std::string::npos) << health.body;

  Reply d = fetch(kAllowed, down(5000000));
  EXPECT_EQ(d.status, 200) << d.body.substr(0, 200);
  EXPECT_EQ(d.body.size(), 5000000u);
  EXPECT_NE(d.header.find("Server-Timing: cfRequestDuration;dur="), std::string::npos) << d.header;

  std::string body(3000000, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 7919 >> 3);
  writeFile(path("upload.bin"), body);
  Reply u = fetch(kAllowed, up(), {"--data-binary", "@" + path("upload.bin")});
  EXPECT_EQ(u.status, 200);
  EXPECT_EQ(u.body, "{\"bytes\":3000000}");
  // A chunked body streams through as well (HTTP/1.1 upstream, no buffering).
  Reply chunked =
      fetch(kAllowed, up(),
            {"--data-binary", "@" + path("upload.bin"), "-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "{\"bytes\":3000000}");

  // The other address is refused, also when it claims to be the allowed one:
  // the proxy replaces the client's X-Forwarded-For.
  for (std::vector<std::string> extra :
       {std::vector<std::string>{}, {"-H", "X-Forwarded-For: " + kAllowed}}) {
    Reply r = fetch(kOther, down(1), extra);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"client address not allowed\"}");
  }

  // An upload above tarvelo's limit gets tarvelo's own answer, with the CORS
  // fields, not one of nginx's.
  {
    std::ofstream big(path("big.bin"), std::ios::binary);
    big.close();
    fs::resize_file(path("big.bin"), 100000001);
  }
  Reply big = fetch(kAllowed, up(), {"--data-binary", "@" + path("big.bin")});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"body above limit of 100000000\"}");
  EXPECT_NE(big.header.find("Access-Control-Allow-Origin: *"), std::string::npos) << big.header;

  // Every request carried the forwarded address: tarvelo never fell back to
  // the proxy's own.
  for (const std::string& line : tarvelo_->StdoutLines()) {
    EXPECT_EQ(line.find("client address header missing"), std::string::npos) << line;
  }
}

// Installs the build into a fresh prefix with "cmake --install".
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_.path() + "/usr";
    e2e::Outcome o = runTool(findProgram({"/usr/bin/cmake", "/usr/local/bin/cmake"}),
                             {"--install", binaryDir(), "--prefix", prefix_});
    ASSERT_EQ(o.status, e2e::Exited(0)) << o.out << o.err;
  }

  e2e::TempDir dir_;
  std::string prefix_;
};

TEST_F(InstallTest, PutsTheProgramsTheUnitAndTheDocumentationInPlace) {
  for (const char* f : {"bin/tarvelo", "bin/tarvelo-devkey"}) {
    EXPECT_EQ(::access((prefix_ + "/" + f).c_str(), X_OK), 0) << f;
  }
  for (const char* f :
       {"operations.md", "configuration.md", "tarvelo.env.example", "nginx-behind-proxy.conf"}) {
    EXPECT_TRUE(fs::exists(prefix_ + "/share/doc/tarvelo/" + f)) << f;
  }
  e2e::Process v = e2e::Process::Start({"--version"}, {}, prefix_ + "/bin/tarvelo");
  EXPECT_EQ(v.Wait(), e2e::Exited(0));
  EXPECT_EQ(v.Stdout(), "0.7.0\n");

  // The unit starts the installed program.
  std::string unit = readFile(prefix_ + "/lib/systemd/system/tarvelo.service");
  EXPECT_NE(
      unit.find("\nExecStart=" + prefix_ + "/bin/tarvelo --cert-cache-dir /var/cache/tarvelo\n"),
      std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("/usr/local/"), std::string::npos) << unit;
}

TEST_F(InstallTest, InstalledUnitVerifies) {
  std::string analyze = findProgram({"/usr/bin/systemd-analyze", "/bin/systemd-analyze"});
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = prefix_ + "/lib/systemd/system/tarvelo.service";

  // Warnings (an unknown or misspelt setting, a bad value, a missing program)
  // leave the exit status 0, so the output must be empty too.
  e2e::Outcome verify = runTool(analyze, {"verify", unit});
  EXPECT_EQ(verify.status, e2e::Exited(0));
  EXPECT_EQ(verify.out + verify.err, "");

  // The offline security review: every hardening setting that the unit
  // gives up shows in its overall exposure (0 best, 10 worst).
  e2e::Outcome security = runTool(analyze, {"security", "--offline=yes", "--no-pager", unit});
  if (security.err.find("unrecognized option") != std::string::npos) {
    GTEST_SKIP() << "this systemd-analyze has no offline security review";
  }
  EXPECT_EQ(security.status, e2e::Exited(0)) << security.err;
  static const std::regex kExposure(R"(Overall exposure level for tarvelo\.service: ([0-9.]+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(security.out, m, kExposure)) << security.out;
  EXPECT_LE(std::stod(m[1]), 2.0) << security.out;
}

// The settings of a unit file, "Key" -> values in order, comments left out.
std::multimap<std::string, std::string> unitSettings(const std::string& text) {
  std::multimap<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The unit as written, with ExecStart= pointing at the built program: how it
// tells systemd about readiness, reloads and the watchdog, and where the
// cache directory comes from.
TEST(UnitFileTest, NotifiesReloadsAndFixesTheCacheDirectory) {
  const std::string text = readFile(sourceDir() + "/deploy/tarvelo.service");
  auto settings = unitSettings(text);
  auto one = [&](const std::string& key) {
    EXPECT_EQ(settings.count(key), 1u) << key;
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  EXPECT_EQ(one("Type"), "notify");
  EXPECT_EQ(one("ExecReload"), "/bin/kill -HUP $MAINPID");
  EXPECT_EQ(one("ExecStart"), "/usr/local/bin/tarvelo --cert-cache-dir /var/cache/tarvelo");
  EXPECT_EQ(one("CacheDirectory"), "tarvelo");
  const std::string watchdog = one("WatchdogSec");
  EXPECT_FALSE(watchdog.empty() || watchdog == "0" || watchdog == "infinity") << watchdog;
  // The notification socket is a Unix socket.
  EXPECT_NE(one("RestrictAddressFamilies").find("AF_UNIX"), std::string::npos);
  // No environment setting for the cache directory: one in the
  // environment file would silently beat it.
  for (const auto& [k, v] : settings) {
    EXPECT_EQ(v.find("TARVELO_CERT_CACHE_DIR"), std::string::npos) << k << "=" << v;
  }

  std::string analyze = findProgram({"/usr/bin/systemd-analyze", "/bin/systemd-analyze"});
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  e2e::TempDir dir;
  std::string unit = text;
  const std::string from = "/usr/local/bin/tarvelo";
  unit.replace(unit.find(from), from.size(), e2e::BinaryPath());
  writeFile(dir.path() + "/tarvelo.service", unit);
  e2e::Outcome verify = runTool(analyze, {"verify", dir.path() + "/tarvelo.service"});
  EXPECT_EQ(verify.status, e2e::Exited(0));
  EXPECT_EQ(verify.out + verify.err, "");
}

// "  -ip-rate float" lines of the usage text, as variable names.
std::set<std::string> optionVariables() {
  e2e::Outcome help = e2e::Run({"--help"}, {});
  std::set<std::string> vars;
  static const std::regex kOption(R"(^  -([a-z-]+)( \w+)?$)");
  std::istringstream in(help.err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kOption)) continue;
    std::string v = "TARVELO_";
    for (char c : m[1].str()) v += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    vars.insert(v);
  }
  return vars;
}

TEST(EnvironmentExampleTest, NamesEveryOptionAndItsValuesParse) {
  std::set<std::string> options = optionVariables();
  ASSERT_TRUE(options.contains("TARVELO_DOMAIN"));

  // Every TARVELO_ line, commented out or not.
  static const std::regex kLine(R"(^#?(TARVELO_[A-Z_]+)=(.*)$)");
  std::istringstream in(readFile(sourceDir() + "/deploy/tarvelo.env.example"));
  std::set<std::string> named;
  Env values;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    EXPECT_TRUE(options.contains(m[1])) << "not an option: " << m[1];
    named.insert(m[1]);
    if (!m[2].str().empty()) values[m[1]] = m[2];
  }
  // The unit gives the cache directory on its command line; --version is no
  // setting.
  std::set<std::string> expected = options;
  expected.erase("TARVELO_CERT_CACHE_DIR");
  expected.erase("TARVELO_VERSION");
  EXPECT_EQ(named, expected);

  // Every example value parses: a bad variable would stop even --version.
  e2e::Outcome o = e2e::Run({"--version"}, values);
  EXPECT_EQ(o.status, e2e::Exited(0)) << o.err;
}

}  // namespace
