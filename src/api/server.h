// The measurement API: the one HTTP handler that every client meets.
//
// Resources:
//   OPTIONS any path          cross-origin preflight (204)
//   GET|HEAD /health          health report (JSON)
//   GET  /v1/TOKEN/__down     download of ?bytes=N pseudo-random bytes
//   POST /v1/TOKEN/__up       upload; the body is read, discarded and counted
//
// Every response carries "Access-Control-Allow-Origin: *", "Timing-Allow-Origin:
// *", "Access-Control-Expose-Headers: Server-Timing", "Cache-Control: no-store"
// and "Server-Timing: cfRequestDuration;dur=MS" (the handler's own time up to
// the status, body transfer excluded). Errors are {"error":"MESSAGE"} with
// "Content-Type: application/json".
//
// A measurement request passes, in this order: routing (404, 405 with
// "Allow"), the signing keys' status (503 when "expired"), the client address
// (400) and the allow list (403), the per-client limiter (429), the token
// (401) and its account binding (403). The limiter's admission is released
// when the request ends, however it ends.
//
// Every measurement request (a token path with its method) is counted in
// traffic() when it ends, however it ends; with DEBUG enabled it also leaves
// one "request" record: client, method, status, bytes, duration, and, where
// they apply, reason (the refusal's message), kid and host (from the token's
// claims when they were readable; never the token itself).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/payload.h"
#include "api/traffic.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/time.h"
#include "http/handler.h"
#include "limit/limiter.h"
#include "token/verifier.h"

namespace api {

// The largest single write of a download.
inline constexpr size_t kDownloadWriteSize = 256 << 10;  // 262,144 bytes
// The most bytes of an upload body taken (and dropped: uploads only count
// their bytes) at a time. Dropping costs no copy, so a large step saves
// system calls; it is also the most that one read moves before the
// connection gives up its thread.
inline constexpr size_t kUploadReadSize = 1 << 20;  // 1,048,576 bytes

struct Config {
  // Checks access tokens.
  std::shared_ptr<token::Verifier> Verifier;
  // The signing keys' status: "current", "unreachable" or "expired".
  std::function<std::string()> KeyStatus;
  // Per-client limits.
  std::shared_ptr<limit::Limiter> Limiter;
  // Clients allowed to measure; empty: everyone.
  std::vector<base::Prefix> AllowCIDRs;
  // Take the client address from "X-Forwarded-For" / "X-Real-IP".
  bool BehindProxy = false;
  // The provider account id that tokens must carry; empty: any.
  std::string Account;
  // Largest download and upload in bytes.
  int64_t MaxDownload = 0;
  int64_t MaxUpload = 0;
  // Longest time a transfer may make no progress.
  base::Duration StallTimeout{0};
  // Reported by the health report.
  std::string Version;
  // The only source of time; the system clock when empty.
  base::Clock Now;
  base::LoggerPtr Logger;
};

class Server : public http::Handler {
 public:
  explicit Server(Config cfg);  // see New

  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Answers a preflight, a download of 0 bytes, the health report and a
  // request refused before its transfer without a coroutine (their bodies
  // through WriteNow, or a small coroutine when the writer does not take
  // them so), and returns a transfer's.
  std::optional<boost::asio::awaitable<void>> Start(http::ResponseWriter& w,
                                                    http::Request& r) override;

  // The download content (read-only).
  const Payload& payload() const { return *payload_; }
  // The measurement requests counted so far.
  Traffic& traffic() const { return *traffic_; }

 private:
  // One request's times, and what it came to.
  struct requestTiming {
    base::Time start;
    base::Duration excluded{0};
    int status = 0;                  // sent by writeHeader; 0 until then
    int64_t moved = 0;               // body bytes sent or received
    bool complete = false;           // the transfer ran to its end
    std::optional<Refusal> refusal;  // set by fail
    std::string reason;              // fail's message; only with DEBUG enabled
  };
  class stallGuard;
  class requestRecord;
  // What a transfer keeps from its checks to its end (its timing, its
  // record, the limiter's admission), on the heap: the transfer outlives
  // Start.
  struct transferState;

  // A request's refusal: the status and the message of its JSON body.
  struct rejection {
    int status;
    std::string_view message;
  };
  // Checks the key set, the client's address and the allow list, and asks
  // the limiter to admit the client (Begin): nothing when it may go on, and
  // then the caller owes the limiter its End. Notes the client key in the
  // record.
  std::optional<rejection> admit(const http::Request& r, requestRecord& record);
  // Checks the token of a request whose client is admitted: nothing when it
  // may go on. Notes the token's key id and host in the record.
  std::optional<rejection> checkToken(std::string_view token, requestRecord& record);

  void writeHeader(http::ResponseWriter& w, requestTiming& t, int status);
  // A refusal's header; returns its body.
  std::string refusal(http::ResponseWriter& w, requestTiming& t, int status,
                      std::string_view message);
  // The refusal, its body handed over with answerBody.
  std::optional<boost::asio::awaitable<void>> refuse(http::ResponseWriter& w, requestTiming& t,
                                                     int status, std::string_view message);
  // Hands a small body over with WriteNow, or returns the coroutine that
  // writes a copy of it when the writer does not take it so.
  static std::optional<boost::asio::awaitable<void>> answerBody(http::ResponseWriter& w,
                                                                std::string_view body);
  static boost::asio::awaitable<void> writeBody(http::ResponseWriter& w, std::string body);

  // Client address and allow list.
  std::optional<base::Addr> clientIP(const http::Request& r);
  bool allowed(const base::Addr& addr) const;

  // Transfers.
  // A download's checks, its charge and its head: nothing, with *count the
  // bytes to send after the head, or the refusal to answer instead. Not a
  // coroutine, so that a download of 0 bytes (a client's latency probe)
  // takes no frame of its own.
  std::optional<rejection> startDownload(http::ResponseWriter& w, const http::Request& r,
                                         requestTiming& t, const base::Prefix& key, int64_t* count);
  // A download of count (> 0) bytes or an upload, whose checks have passed.
  boost::asio::awaitable<void> transfer(http::ResponseWriter& w, http::Request& r,
                                        std::unique_ptr<transferState> x, int64_t count);
  // Sends the count (> 0) bytes of a started download.
  boost::asio::awaitable<void> download(http::ResponseWriter& w, requestTiming& t, int64_t count);
  boost::asio::awaitable<void> upload(http::ResponseWriter& w, http::Request& r, requestTiming& t,
                                      const base::Prefix& key);
  // After an upload's body: charges it, and writes the answer's header and
  // sets its body, or gives the refusal.
  std::optional<rejection> uploadEnded(http::ResponseWriter& w, requestTiming& t,
                                       const base::Prefix& key, const base::Error& err,
                                       std::string* body);

  // The key set's statuses (Config::KeyStatus), and none when there is no
  // KeyStatus: those the health report has a body for from the start.
  static constexpr std::array<std::string_view, 4> kHealthStatuses = {"current", "unreachable",
                                                                      "expired", ""};

  // Preflight and health.
  void preflight(http::ResponseWriter& w, const http::Request& r, requestTiming& t);
  // Answers with the health report: a body made at the start for each
  // status that the key set reports, or one made now for any other.
  std::optional<boost::asio::awaitable<void>> health(http::ResponseWriter& w, requestTiming& t);
  std::string healthBody(std::string_view key_status) const;

  void log(int level, std::string_view msg, std::initializer_list<base::Attr> attrs);

  const Config cfg_;
  const bool debug_;  // the logger takes DEBUG records
  const std::shared_ptr<const Payload> payload_;
  const std::unique_ptr<Traffic> traffic_;
  const std::string above_download_limit_;  // "bytes above limit of N", made once
  const std::string above_upload_limit_;    // "body above limit of N", made once
  // The health report's body for each of kHealthStatuses, made once.
  const std::array<std::string, 4> health_bodies_;
  std::atomic<bool> warned_no_forwarded_{false};
};

std::shared_ptr<Server> New(Config cfg);

}  // namespace api
