// The traffic report: every interval (10 minutes), when anything was measured
// or refused since the last one, or a connection was open on the API server,
// one INFO record "traffic" with the counts of that interval and the state
// that explains them; and one last record at shutdown, whatever the counts.
//
// Attributes, in this order (docs/operations.md tells what to do about them):
//   since            start of the interval (the previous record, or the start)
//   final            true on the record written at shutdown
//   requests         measurement requests that ended
//   downloads, uploads               transfers that ran to their end
//   bytes_sent, bytes_received       body bytes moved, broken transfers included
//   refused_invalid_token, refused_other_account, refused_rate_limited,
//   refused_not_allowed, refused_keys_expired, refused_bytes_above_limit,
//   refused_body_above_limit, refused_incomplete_body, refused_other
//                    refusals by the message the client saw
//   max_in_flight    the most measurement requests in progress at once
//   clients          clients in the per-client limiter's table now
//   connections      the API server's open connections now
//   max_connections  the most of them open at once in the interval
//   rss_bytes        the process's resident memory now
//   keys_status      the signing keys' status, when known
//   keys_age         time since the key set was last fetched (duration text),
//                    when fetching is on
//   cert_not_after   end of validity of the certificate served last, when
//                    serving HTTPS with a certificate
//   advice           when one refusal makes up more than half of the
//                    requests, and at least 100 of them: the likely cause
//
// Counting happens on the request path (api::Traffic); the report only reads
// and sums, on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/traffic.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "http/server.h"
#include "limit/limiter.h"

namespace tarvelo {

// The default time between two "traffic" records.
inline constexpr base::Duration kTrafficInterval = 10 * base::kMinute;
// The least number of one refusal that earns an advice.
inline constexpr int64_t kAdviceMinimum = 100;

struct TrafficReportConfig {
  // The API's running totals.
  std::function<api::TrafficTotals()> Totals;
  // The per-client limiter: the peak in flight and the clients; may be null.
  std::shared_ptr<limit::Limiter> Limiter;
  // The signing keys' status; empty: not reported.
  std::function<std::string()> KeyStatus;
  // When the key set was last fetched (or the start, before any fetch);
  // empty, or nothing returned: not reported (fetching is off).
  std::function<std::optional<base::Time>()> KeysFetched;
  // The API server's connection counts (open now, and the most at once
  // since the previous call); empty: not reported.
  std::function<http::Server::ConnectionCounts()> Connections;
  // The process's resident memory in bytes; empty, or nothing returned: not
  // reported.
  std::function<std::optional<int64_t>()> ResidentBytes;
  // The served certificate's end of validity; empty, or nothing returned:
  // not reported (plain HTTP, or no certificate yet).
  std::function<std::optional<base::Time>()> CertNotAfter;
  // Given a one-line summary of each record but the final one, for the
  // service manager's status line (see TrafficStatusLine); empty: none.
  std::function<void(const std::string&)> Status;
  // The time between two records.
  base::Duration Interval = kTrafficInterval;
  // The clock; the system clock when empty.
  base::Clock Now;
  base::LoggerPtr Logger;
};

// The resident memory that a /proc/PID/statm text gives (its second field,
// in pages of page_size bytes); nothing when the text is not one.
std::optional<int64_t> ResidentBytesOf(std::string_view statm, int64_t page_size);
// This process's resident memory, from /proc/self/statm; nothing when that
// cannot be read.
std::optional<int64_t> ResidentBytes();

// The one-line summary of a record: "traffic at TIME: N requests in
// DURATION", then "; C connections open, at most P", "; keys STATUS" and
// "; certificate until TIME" where they are known (times in RFC 3339, UTC,
// whole seconds).
std::string TrafficStatusLine(base::Time at, base::Duration interval, int64_t requests,
                              std::optional<http::Server::ConnectionCounts> conns,
                              std::string_view keys_status,
                              std::optional<base::Time> cert_not_after);

// The advice for an interval's counts: empty unless one refusal makes up
// more than half of the requests and numbers at least kAdviceMinimum.
std::string_view TrafficAdvice(const api::TrafficTotals& counts);

class TrafficReport {
 public:
  explicit TrafficReport(TrafficReportConfig cfg);
  TrafficReport(const TrafficReport&) = delete;
  TrafficReport& operator=(const TrafficReport&) = delete;

  // Writes a record every Interval in which anything happened, until ctx
  // ends.
  void Run(const base::ContextPtr& ctx);

  // Writes the record of the interval that ends now, if anything happened in
  // it; returns whether it wrote one. Does nothing after Final.
  bool Report();
  // Writes the last record, with the counts since the previous one, even
  // when they are all zero; later calls do nothing.
  void Final();

 private:
  bool report(bool final);

  const TrafficReportConfig cfg_;
  std::mutex mu_;            // serialises Report and Final
  api::TrafficTotals last_;  // guarded by mu_
  base::Time since_;         // guarded by mu_
  bool done_ = false;        // guarded by mu_
};

std::shared_ptr<TrafficReport> NewTrafficReport(TrafficReportConfig cfg);

}  // namespace tarvelo
