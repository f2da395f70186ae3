#include "main/run.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "build_config.h"
#include "keyset/set.h"
#include "limit/limiter.h"
#include "main/bootstrap_keys.h"
#include "main/http_servers.h"
#include "main/notify.h"
#include "main/options.h"
#include "main/own_certificate.h"
#include "main/result_queue.h"
#include "main/serving.h"
#include "main/signal_context.h"
#include "main/traffic_report.h"
#include "token/keyline.h"
#include "token/keys.h"
#include "token/verifier.h"

namespace tarvelo {

namespace {

// The key cache file, in the certificate cache directory.
constexpr const char* kKeyCacheFile = "signing_keys.json";
// The most clients the limiter keeps records of.
constexpr int64_t kMaxClients = 100000;
// How often the limiter forgets idle clients.
constexpr base::Duration kPrunePeriod = 30 * base::kSecond;
// How often the allocator gives the memory that connections freed back to
// the system (trimLoop).
constexpr base::Duration kTrimPeriod = 30 * base::kSecond;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

// What start-up derives from the options before any task exists.
struct Startup {
  base::LoggerPtr logger;
  std::string domain;   // trimmed, one trailing dot removed, lower case
  std::string account;  // trimmed; empty: any account
  token::KeyMap bootstrap;
  token::KeyMap extra;
  std::string keys_url;             // empty: fetching off
  std::vector<base::Prefix> allow;  // host bits cleared, in option order
};

std::string normaliseDomain(std::string_view domain) {
  domain = base::TrimSpace(domain);
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return base::ToLower(domain);
}

// The checks between options, in a fixed order; the first failure wins.
base::Error checkOptions(const Options& o, const std::string& domain) {
  if (domain.empty()) return base::Error::New("--domain is required");
  if (o.behind_proxy && !o.cert.empty()) {
    return base::Error::New("--behind-proxy and --cert are mutually exclusive");
  }
  if (o.cert.empty() != o.key.empty()) {
    return base::Error::New("--cert and --key must be used together");
  }
  if (o.max_download < 0 || o.max_upload < 0) {
    return base::Error::New("--max-download-bytes and --max-upload-bytes must not be negative");
  }
  // !(rate > 0) also refuses a rate that is not a number.
  if (o.ip_concurrent < 1 || !(o.ip_rate > 0) || o.ip_burst < 1 || o.ip_bytes_hour < 1) {
    return base::Error::New(
        "--ip-concurrency, --ip-rate, --ip-burst and --ip-bytes-per-hour must be positive");
  }
  if (o.stall_timeout.count() <= 0) return base::Error::New("--stall-timeout must be positive");
  return {};
}

// The first half of start-up, before anything listens or runs: the log level
// and the logger, normalisation, the checks, the keys, the key set URL and the
// allow list.
base::Result<Startup> prepare(const Options& o) {
  Startup s;
  auto level = base::ParseLevel(o.log_level);
  if (!level.ok()) return base::Wrap("--log-level: ", level.error());
  s.logger = base::Logger::Stdout(*level);

  s.domain = normaliseDomain(o.domain);
  s.account = std::string(base::TrimSpace(o.account));
  if (base::Error err = checkOptions(o, s.domain)) return err;

  auto bootstrap = token::ParsePublicKeys(bootstrapKeyText());
  if (!bootstrap.ok()) return base::Wrap("embedded public keys: ", bootstrap.error());
  s.bootstrap = std::move(bootstrap).value();
  for (const auto& line : o.public_keys.items()) {
    if (base::Error err = token::AddPublicKey(&s.extra, line)) {
      return base::Wrap("--public-key: ", err);
    }
  }

  s.keys_url = std::string(base::TrimSpace(o.keys_url));
  if (s.keys_url.empty()) {
    return base::Error::New("--keys-url is empty; use \"off\" to turn fetching off");
  }
  if (s.keys_url == "off") {
    if (s.extra.empty()) {
      return base::Error::New(
          "--keys-url off trusts only --public-key: pass --public-key kid:base64");
    }
    s.keys_url.clear();
  }

  for (const auto& text : o.allow_cidrs.items()) {
    auto prefix = base::ParsePrefix(base::TrimSpace(text));
    if (!prefix.ok()) return base::Wrap("--allow-cidr: ", prefix.error());
    s.allow.push_back(prefix->Masked());
  }
  return s;
}

// Runs fn on a thread of its own. The process does not wait for it: it ends
// with the signal context, or with the process.
template <typename F>
void startTask(F fn) {
  std::thread(std::move(fn)).detach();
}

// The allocator keeps the memory that connections free inside its heaps,
// between blocks still in use, so that after a burst of connections (a
// reconnect storm, a flood of handshakes) the process's resident memory
// would stay at the burst's height for good: 1,000 TLS clients at once left
// some 20 MiB that way, and 44 MiB once they had all gone. Every
// kTrimPeriod the free pages go back to the system. A pass holds each heap's
// lock in turn, about 2 ms in all with 1,000 connections open and up to
// 13 ms when it gives back tens of MiB; an I/O thread that allocates
// meanwhile (a handshake) waits for it, once a period.
void trimLoop(const base::ContextPtr& ctx) {
  while (!ctx->SleepFor(kTrimPeriod)) malloc_trim(0);
}

// What a hang-up does: the own certificate is read again, the key set is
// fetched now, a failed certificate issuance is tried again now. One record
// says what was done.
void reload(base::Logger& logger, keyset::Set& key_set,
            const std::shared_ptr<acmecert::Issuer>& issuer,
            const std::shared_ptr<OwnCertificate>& own) {
  std::vector<base::Attr> done;
  if (own) done.push_back({"certificate", own->Reload() ? "kept" : "reloaded"});
  done.push_back({"keys", key_set.FetchNow() ? "fetching" : "off"});
  if (issuer) done.push_back({"issuer", issuer->RetryNow() ? "retrying" : "not failed"});
  logger.Log(base::kInfo, "reload requested", done);
}

// The second half of start-up and the run itself: the signal context, the
// components, the servers and the run loop.
base::Error serve(const Options& o, Startup& s) {
  // Stopped (and uninstalled) when serve returns, whichever way. A hang-up
  // reloads (below) once the servers are set up.
  auto signals = SignalContext::Install({SIGINT, SIGTERM}, {SIGHUP});
  const base::ContextPtr& ctx = signals->context();
  const base::Clock clock = base::SystemClock();

  limit::Config limits;
  limits.MaxConcurrent = o.ip_concurrent;
  limits.RequestsPerSec = o.ip_rate;
  limits.RequestBurst = o.ip_burst;
  limits.BytesPerHour = o.ip_bytes_hour;
  limits.MaxClients = kMaxClients;
  limits.Now = clock;
  std::shared_ptr<limit::Limiter> limiter = limit::New(limits);
  startTask([limiter, ctx = ctx] { limiter->Run(ctx, kPrunePeriod); });

  s.logger->Info("starting",
                 {{"version", build_config::kVersion},
                  {"domain", s.domain},
                  {"account", s.account},
                  {"allow_cidrs", o.allow_cidrs.empty() ? base::StringList()
                                                        : base::StringList(o.allow_cidrs.items())},
                  {"behind_proxy", o.behind_proxy}});

  std::shared_ptr<token::Verifier> verifier = token::NewVerifier(s.domain, clock);

  keyset::Config kc;
  kc.URL = s.keys_url;
  kc.Bootstrap = std::move(s.bootstrap);
  kc.Extra = std::move(s.extra);
  kc.CacheFile = (std::filesystem::path(o.cert_cache_dir) / kKeyCacheFile).string();
  kc.Verifier = verifier;
  kc.UserAgent = "tarvelo/" + std::string(build_config::kVersion) + " (+" + s.domain + ")";
  kc.Now = clock;
  kc.Logger = s.logger;
  auto made = keyset::New(std::move(kc));
  if (!made.ok()) return base::Wrap("--keys-url: ", made.error());
  std::shared_ptr<keyset::Set> key_set = std::move(made).value();

  api::Config ac;
  ac.Verifier = verifier;
  ac.KeyStatus = [key_set] { return key_set->Status(); };
  ac.Limiter = limiter;
  ac.AllowCIDRs = std::move(s.allow);
  ac.BehindProxy = o.behind_proxy;
  ac.Account = s.account;
  ac.MaxDownload = o.max_download;
  ac.MaxUpload = o.max_upload;
  ac.StallTimeout = o.stall_timeout;
  ac.Version = build_config::kVersion;
  ac.Now = clock;
  ac.Logger = s.logger;
  std::shared_ptr<api::Server> api_server = api::New(std::move(ac));

  auto serving = setUpServing(o, s.domain, api_server, s.logger, ctx);
  if (!serving.ok()) return serving.error();
  std::vector<ServerRun>& runs = serving->runs;
  // From here on a hang-up reloads (one that came earlier found nothing to
  // reload: everything was just read).
  signals->OnReload([logger = s.logger, key_set, issuer = serving->issuer,
                     own = serving->certificate] { reload(*logger, *key_set, issuer, own); });

  // Shared with the serving tasks, which may put their results after serve
  // has returned.
  auto results = std::make_shared<ResultQueue>(runs.size());
  std::string listening;  // for the service manager's status line
  for (ServerRun& run : runs) {
    s.logger->Info("listening", {{"addr", run.ln.Addr()}});
    listening += (listening.empty() ? "listening on " : ", ") + run.ln.Addr();
    startTask([srv = run.srv, ln = std::move(run.ln), serve_fn = run.serve, results]() mutable {
      results->Put(serve_fn(*srv, std::move(ln)));
    });
  }

  // The service manager, when there is one, learns of readiness, each
  // traffic record (as its status line) and the shutdown.
  std::shared_ptr<Notifier> notifier = Notifier::FromEnvironment();

  TrafficReportConfig tc;
  tc.Totals = [api_server] { return api_server->traffic().Totals(); };
  tc.Limiter = limiter;
  tc.KeyStatus = [key_set] { return key_set->Status(); };
  if (!s.keys_url.empty()) tc.KeysFetched = [key_set] { return key_set->LastFetch(); };
  tc.Connections = [api_srv = runs.front().srv] { return api_srv->TakeConnectionCounts(); };
  tc.ResidentBytes = ResidentBytes;
  tc.CertNotAfter = serving->cert_not_after;
  tc.Now = clock;
  tc.Logger = s.logger;
  if (notifier) {
    tc.Status = [notifier](const std::string& line) { notifier->TrySend("STATUS=" + line); };
  }
  auto traffic = NewTrafficReport(std::move(tc));
  startTask([traffic, ctx = ctx] { traffic->Run(ctx); });
  startTask([ctx = ctx] { trimLoop(ctx); });

  // Every listener is open and announced.
  if (notifier) {
    if (base::Error err = notifier->Send("READY=1\nSTATUS=" + listening)) {
      s.logger->Warn("service manager not notified", {{"err", err}});
    }
    notifier->StartWatchdog(serving->io);
  }

  startTask([key_set, ctx = ctx] { key_set->Run(ctx); });
  if (serving->issuer) {
    startTask([issuer = serving->issuer, ctx = ctx] { issuer->Run(ctx); });
  }
  if (serving->certificate) {
    startTask([own = serving->certificate, ctx = ctx] { own->Run(ctx); });
  }

  std::optional<base::Error> stopped = results->Wait(ctx);
  if (!stopped) {
    s.logger->Info("shutting down");
    if (notifier) notifier->Send("STOPPING=1\nSTATUS=shutting down");
    shutdown(runs);
    traffic->Final();
    return {};
  }
  // A server stopped by itself: the background tasks end, the signals end
  // the process directly again, and the other servers are stopped.
  signals->Stop();
  if (notifier) notifier->Send("STOPPING=1\nSTATUS=shutting down");
  shutdown(runs);
  traffic->Final();
  return *stopped;
}

}  // namespace

base::Error run(const std::vector<std::string>& args) {
  Options opts;
  base::Error err = parseFlags(args, processEnv(), writeStderr, &opts);
  if (base::Is(err, kErrHelp)) return {};
  if (err) return err;

  if (opts.show_version) {
    writeAll(STDOUT_FILENO, std::string(build_config::kVersion) + "\n");
    return {};
  }

  auto startup = prepare(opts);
  if (!startup.ok()) return startup.error();
  return serve(opts, *startup);
}

}  // namespace tarvelo
