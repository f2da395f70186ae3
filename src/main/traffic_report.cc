/*
 * Turns running totals into one log record for each interval. Run wakes the report after each
 * sleep; Report and Final share one private routine that takes a snapshot of the totals, subtracts
 * the previous snapshot and adds what the optional callbacks of the config tell about the present
 * state. The end of one written interval is the start of the next, so the start time and the last
 * snapshot move together under the mutex. Once the final record is due, later calls write nothing.
 */
#include "main/traffic_report.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/file.h"
#include "base/rfc3339.h"

namespace tarvelo {

namespace {

using api::Refusal;

// One row ties a refusal to its attribute key and its advice text. The array has
// api::kRefusalKinds slots, and a slot without a row would hold null pointers, so a new kind needs
// a row here.
struct refusalAttr {
  Refusal refusal;
  const char* key;
  const char* advice;  // for a burst of it
};

// In the order of the record's attributes.
constexpr std::array<refusalAttr, api::kRefusalKinds> kRefusals = {{
    {Refusal::kInvalidToken, "refused_invalid_token",
     "most tokens are refused: check that --domain is the host name that the provider's "
     "tokens name, and that the key set (--keys-url, --public-key) holds the keys that sign "
     "them"},
    {Refusal::kOtherAccount, "refused_other_account",
     "most tokens are for another account: check --account against the provider's account id"},
    {Refusal::kRateLimited, "refused_rate_limited",
     "most requests are rate limited: behind a proxy without --behind-proxy every client "
     "shares the proxy's limits; otherwise raise --ip-concurrency, --ip-rate or --ip-burst"},
    {Refusal::kNotAllowed, "refused_not_allowed",
     "most clients are outside --allow-cidr: the list must hold the addresses the server "
     "sees, which are the proxy's when a proxy is in front without --behind-proxy"},
    {Refusal::kKeysExpired, "refused_keys_expired",
     "the signing keys expired: the key set has not been fetched for 7 days; make --keys-url "
     "reachable from this host"},
    {Refusal::kBytesAboveLimit, "refused_bytes_above_limit",
     "most downloads ask for more than --max-download-bytes: raise it to what the speed test "
     "asks for"},
    {Refusal::kBodyAboveLimit, "refused_body_above_limit",
     "most uploads send more than --max-upload-bytes: raise it to what the speed test sends"},
    {Refusal::kIncompleteBody, "refused_incomplete_body",
     "most uploads break off: check the proxy's limits on request bodies and its time-outs, "
     "and --stall-timeout"},
    {Refusal::kOther, "refused_other",
     "most requests are refused: run with --log-level debug and read the reason of the "
     "\"request\" records"},
}};

}  // namespace

// Skips the first field and parses the second. With 4096-byte pages, "5000 1200 300" gives 1200 *
// 4096 = 4915200.
std::optional<int64_t> ResidentBytesOf(std::string_view statm, int64_t page_size) {
  // "SIZE RESIDENT SHARED TEXT LIB DATA DT", in pages.
  const size_t sp = statm.find(' ');
  // sysconf reports failure as -1, so a page size of zero or less gives nothing instead of a
  // negative amount.
  if (sp == std::string_view::npos || page_size <= 0) return std::nullopt;
  statm.remove_prefix(sp + 1);
  int64_t pages = 0;
  auto [end, ec] = std::from_chars(statm.data(), statm.data() + statm.size(), pages);
  // from_chars takes a minus sign, hence the test for negative pages. With "5000 " nothing is left
  // to parse, which sets ec.
  if (ec != std::errc() || end == statm.data() || pages < 0) return std::nullopt;
  // The number has to fill its field: "12x0" parses as 12 but stops at the x, and is refused.
  if (end != statm.data() + statm.size() && *end != ' ' && *end != '\n') return std::nullopt;
  return pages * page_size;
}

std::optional<int64_t> ResidentBytes() {
  base::Result<std::string> statm = base::ReadFile("/proc/self/statm");
  if (!statm.ok()) return std::nullopt;
  return ResidentBytesOf(*statm, sysconf(_SC_PAGESIZE));
}

std::string TrafficStatusLine(base::Time at, base::Duration interval, int64_t requests,
                              std::optional<http::Server::ConnectionCounts> conns,
                              std::string_view keys_status,
                              std::optional<base::Time> cert_not_after) {
  // Whole seconds: a status line is read by people.
  auto seconds = [](base::Time t) {
    // Unix() carries whole seconds, so the fraction is gone before formatting.
    return base::FormatRFC3339Utc(base::Time::FromUnix(t.Unix()));
  };
  std::string line = "traffic at " + seconds(at) + ": " + std::to_string(requests) +
                     " requests in " +
                     base::FormatDuration(std::chrono::floor<std::chrono::seconds>(interval));
  if (conns) {
    line += "; " + std::to_string(conns->open) + " connections open, at most " +
            std::to_string(conns->peak);
  }
  if (!keys_status.empty()) {
    line += "; keys ";
    line += keys_status;
  }
  if (cert_not_after) line += "; certificate until " + seconds(*cert_not_after);
  return line;
}

std::string_view TrafficAdvice(const api::TrafficTotals& counts) {
  // Doubling n avoids a division that would round: 101 of 200 gives 202 > 200 and earns the
  // advice, 100 of 200 gives 200 and does not. The view returned points at a string literal, so it
  // outlives the counts.
  for (const refusalAttr& r : kRefusals) {
    const int64_t n = counts.Refused(r.refusal);
    if (n >= kAdviceMinimum && n * 2 > counts.requests) return r.advice;
  }
  return {};
}

// Takes the baseline: what Totals holds now belongs to no interval. last_ and since_ call into
// cfg_, so cfg_ must stay declared before them, and Totals must be set.
TrafficReport::TrafficReport(TrafficReportConfig cfg)
    : cfg_([&] {
        // cfg_ is const, so the default clock has to go in before the move.
        if (!cfg.Now) cfg.Now = base::SystemClock();
        return std::move(cfg);
      }()),
      last_(cfg_.Totals()),
      since_(cfg_.Now()) {}

std::shared_ptr<TrafficReport> NewTrafficReport(TrafficReportConfig cfg) {
  return std::make_shared<TrafficReport>(std::move(cfg));
}

void TrafficReport::Run(const base::ContextPtr& ctx) {
  // An interval of zero or less turns the periodic records off; without this return the loop would
  // have no pause. Final still works then.
  if (cfg_.Interval.count() <= 0) return;
  while (!ctx->SleepFor(cfg_.Interval)) Report();
}

bool TrafficReport::Report() { return report(false); }

void TrafficReport::Final() { report(true); }

// The lock is held to the end, through the logger and each callback, so none of them may call
// Report or Final on this object.
bool TrafficReport::report(bool final) {
  std::lock_guard lock(mu_);
  if (done_) return false;
  const api::TrafficTotals now = cfg_.Totals();
  const api::TrafficTotals counts = now - last_;
  // A connection open in the interval earns a record even when nothing was
  // measured, so that a flood of idle or hostile connections shows.
  std::optional<http::Server::ConnectionCounts> conns;
  // Reading the counts restarts their peak, even when no record follows. Nothing is lost by that,
  // since a record is skipped only when the peak is zero.
  if (cfg_.Connections) conns = cfg_.Connections();
  // Returns before since_ and last_ move, so an idle stretch joins the next record: idle at 10
  // minutes and busy at 20 gives one record that starts at 0.
  if (!final && counts.Empty() && (!conns || conns->peak == 0)) return false;
  done_ = final;
  const base::Time since = std::exchange(since_, cfg_.Now());
  // Keeps the snapshot that was subtracted, not a new one; requests counted since it was taken
  // fall into the next interval instead of vanishing.
  last_ = now;
  // The interval counts as reported even when nobody listens, hence true.
  if (!cfg_.Logger && !cfg_.Status) return true;

  std::vector<base::Attr> attrs;
  attrs.reserve(24);
  attrs.push_back({"since", since.StripMono()});
  attrs.push_back({"final", final});
  attrs.push_back({"requests", counts.requests});
  attrs.push_back({"downloads", counts.downloads});
  attrs.push_back({"uploads", counts.uploads});
  attrs.push_back({"bytes_sent", counts.bytes_sent});
  attrs.push_back({"bytes_received", counts.bytes_received});
  for (const refusalAttr& r : kRefusals) attrs.push_back({r.key, counts.Refused(r.refusal)});
  if (cfg_.Limiter) {
    // Taking the peak resets it, so this comes after the idle check; a skipped interval leaves its
    // peak for the next record.
    attrs.push_back({"max_in_flight", cfg_.Limiter->TakePeakInFlight()});
    attrs.push_back({"clients", cfg_.Limiter->Clients()});
  }
  if (conns) {
    attrs.push_back({"connections", conns->open});
    attrs.push_back({"max_connections", conns->peak});
  }
  if (cfg_.ResidentBytes) {
    if (std::optional<int64_t> rss = cfg_.ResidentBytes()) attrs.push_back({"rss_bytes", *rss});
  }
  // Read once, so that the record and the status line show the same status.
  const std::string keys_status = cfg_.KeyStatus ? cfg_.KeyStatus() : std::string();
  if (cfg_.KeyStatus) attrs.push_back({"keys_status", keys_status});
  if (cfg_.KeysFetched) {
    if (std::optional<base::Time> fetched = cfg_.KeysFetched()) {
      base::Duration age = std::chrono::floor<std::chrono::seconds>(cfg_.Now().Sub(*fetched));
      attrs.push_back({"keys_age", base::FormatDuration(age)});
    }
  }
  std::optional<base::Time> cert_not_after;
  if (cfg_.CertNotAfter) cert_not_after = cfg_.CertNotAfter();
  if (cert_not_after) attrs.push_back({"cert_not_after", base::UtcTime{*cert_not_after}});
  if (std::string_view advice = TrafficAdvice(counts); !advice.empty()) {
    attrs.push_back({"advice", advice});
  }
  if (cfg_.Logger) cfg_.Logger->Log(base::kInfo, "traffic", attrs);
  if (cfg_.Status && !final) {
    // since_ already holds the end of this interval and since its start, so their difference is
    // the interval's length.
    cfg_.Status(TrafficStatusLine(since_, since_.Sub(since), counts.requests, conns, keys_status,
                                  cert_not_after));
  }
  return true;
}

}  // namespace tarvelo
