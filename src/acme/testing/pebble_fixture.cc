/*
 * Runs a Pebble ACME server for tests by driving a shell script, and checks the certificates it
 * issues. Start picks free ports and a temporary state directory, then calls runScript, which
 * hands both to the script as environment variables through run. Stop, also called by the
 * destructor, runs the same script again and deletes the state directory. The listener directory
 * outlives single instances and is removed at process exit. VerifyChain uses run as well, to start
 * the openssl command.
 */
#include "acme/testing/pebble_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "acme/chain.h"
#include "testing/ports.h"

extern char** environ;

namespace acme::testing {

namespace {

std::string sourceDir() {
  if (const char* d = std::getenv("TARVELO_SOURCE_DIR"); d && *d) return d;
  return TARVELO_SOURCE_DIR_DEFAULT;
}

// Empty PATH entries are skipped, so "/usr/bin::/bin" tries two directories, not the current one.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string makeTempDir(const char* prefix) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp writes the final name into its argument, hence the writable, NUL-terminated copy. An
  // empty return tells the caller that creation failed.
  if (mkdtemp(buf.data()) == nullptr) return {};
  return buf.data();
}

// The listener CA and certificate, shared by every Pebble of this process.
const std::string& listenerDir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    dir = makeTempDir("tarvelo-pebble-listener-");
    // Registered after dir is constructed, so at exit this handler runs before dir is destroyed
    // and can still read it.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  });
  return dir;
}

// Runs argv with extra environment entries; output to log; returns the
// exit status (or -1).
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool overridden = false;
    for (const std::string& o : env) {
      // The "=" is part of the comparison, so an override of ACME_PORT does not drop an inherited
      // ACME_PORT_X.
      if (entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1)) overridden = true;
    }
    if (!overridden) envs.emplace_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // These are raw pointers into the strings of envs, so envs must not change from here until the
  // spawn.
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, so that stderr joins stdout in the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool PebbleInstalled() { return onPath("pebble") && onPath("pebble-challtestsrv"); }

base::Result<std::unique_ptr<Pebble>> Pebble::Start(const PebbleOptions& opts) {
  const std::string& listener = listenerDir();
  if (listener.empty()) return base::Error::New("cannot create a temporary directory");
  base::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {  // a port taken meanwhile: new ports
    std::unique_ptr<Pebble> p(new Pebble());
    p->opts_ = opts;
    p->state_ = makeTempDir("tarvelo-pebble-");
    if (p->state_.empty()) return base::Error::New("cannot create a temporary directory");
    p->acme_port_ = testkit::FreePort();
    p->mgmt_port_ = testkit::FreePort();
    p->dns_port_ = testkit::FreePort(/*udp_too=*/true);
    p->cts_port_ = testkit::FreePort();
    p->http_port_ = testkit::FreePort();
    // A port fixed by the caller stays the same across attempts; only the others are drawn anew.
    p->tls_port_ = opts.tls_port != 0 ? opts.tls_port : testkit::FreePort();
    p->root_pem_ = p->state_ + "/pebble-root.pem";
    p->intermediate_pem_ = p->state_ + "/pebble-intermediate.pem";
    // Set before the script runs: when an attempt fails, p's destructor calls Stop, which returns
    // early unless running_ is true.
    p->running_ = true;  // stop cleans up whatever start left
    last = p->runScript("start");
    if (!last) {
      // Changes the whole process: OpenSSL's default trust file becomes the listener CA, replacing
      // any earlier value.
      setenv("SSL_CERT_FILE", (listener + "/listener-ca.pem").c_str(), 1);
      return p;
    }
  }
  return last;
}

base::Error Pebble::runScript(const std::string& command) {
  // These replace inherited variables of the same name. A validity of 0 therefore passes an empty
  // PEBBLE_CERT_VALIDITY instead of letting the caller's own value through.
  std::vector<std::string> env = {
      "PEBBLE_STATE=" + state_,
      "PEBBLE_LISTENER_DIR=" + listenerDir(),
      "ACME_PORT=" + std::to_string(acme_port_),
      "MGMT_PORT=" + std::to_string(mgmt_port_),
      "DNS_PORT=" + std::to_string(dns_port_),
      "CTS_MGMT_PORT=" + std::to_string(cts_port_),
      "HTTP01_PORT=" + std::to_string(http_port_),
      "TLSALPN01_PORT=" + std::to_string(tls_port_),
      "PEBBLE_VA_NOSLEEP=1",
      "PEBBLE_WFE_NONCEREJECT=" + std::to_string(opts_.nonce_reject_percent),
      "PEBBLE_AUTHZREUSE=" + std::to_string(opts_.authz_reuse_percent),
      "PEBBLE_CERT_VALIDITY=" +
          (opts_.cert_validity_seconds > 0 ? std::to_string(opts_.cert_validity_seconds) : ""),
      // Pebble goes with its owner even if that dies without stopping it.
      "PEBBLE_OWNER_PID=" + std::to_string(opts_.owner_pid != 0 ? opts_.owner_pid : getpid()),
  };
  std::string log = state_ + "/script.log";
  int rc = run({"bash", sourceDir() + "/scripts/pebble-env.sh", command}, env, log);
  if (rc != 0) {
    // The log text is copied into the error because the file disappears with the state directory.
    return base::Error::New("pebble-env.sh " + command + " failed (status " + std::to_string(rc) +
                            "): " + readFile(log));
  }
  return {};
}

Pebble::~Pebble() { Stop(); }

// Read afresh from the script's pid file on each call; 0 when stopped or when the file is missing
// or empty.
int Pebble::pid() const {
  if (!running_) return 0;
  return std::atoi(readFile(state_ + "/pebble.pid").c_str());
}

void Pebble::Stop() {
  if (!running_) return;
  // Cleared first, so a later Stop, such as the destructor's, does nothing. The directory goes
  // last because the script still uses it and logs into it.
  running_ = false;
  runScript("stop");
  std::error_code ec;
  std::filesystem::remove_all(state_, ec);
}

std::string Pebble::DirectoryURL() const {
  return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
}

// Checks the first certificate only, against the root and intermediate files in the state
// directory; later entries of chain_der are not read.
base::Error Pebble::VerifyChain(const std::vector<std::string>& chain_der) const {
  if (chain_der.empty()) return base::Error::New("empty chain");
  std::string dir = makeTempDir("tarvelo-verify-");
  std::string leaf = dir + "/leaf.pem";
  std::string log = dir + "/verify.log";
  {
    // The inner scope closes the stream, so the PEM is fully written before openssl opens it.
    std::ofstream out(leaf);
    out << EncodePEMChain({chain_der.front()});
  }
  int rc = run({"openssl", "verify", "-CAfile", root_pem_, "-untrusted", intermediate_pem_, leaf},
               {}, log);
  std::string output = readFile(log);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (rc != 0) return base::Error::New("openssl verify: " + output);
  return {};
}

}  // namespace acme::testing
