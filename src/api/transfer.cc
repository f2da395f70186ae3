// The download and upload transfers.
#include <algorithm>
#include <charconv>
#include <string>

#include "api/payload.h"
#include "api/request_parts.h"
#include "api/server.h"

namespace api {

// The stall guard of one transfer: before every chunk the connection's read
// or write deadline moves timeout into the future; when the transfer ends the
// deadline is removed. Errors of the setter are ignored: the transfer then
// runs without that deadline.
class Server::stallGuard {
 public:
  using Setter = base::Error (http::ResponseWriter::*)(base::Time);

  stallGuard(http::ResponseWriter& w, Setter set, const base::Clock& now, base::Duration timeout)
      : w_(w), set_(set), now_(now), timeout_(timeout) {}
  stallGuard(const stallGuard&) = delete;
  stallGuard& operator=(const stallGuard&) = delete;
  ~stallGuard() { clear(); }

  void extend() { (w_.*set_)(now_().Add(timeout_)); }
  void clear() { (w_.*set_)(base::Time()); }

 private:
  http::ResponseWriter& w_;
  Setter set_;
  const base::Clock& now_;
  base::Duration timeout_;
};

std::optional<Server::rejection> Server::startDownload(http::ResponseWriter& w,
                                                       const http::Request& r, requestTiming& t,
                                                       const base::Prefix& key, int64_t* count) {
  std::optional<int64_t> n = bytesParam(r.raw_query);
  if (!n) return rejection{400, "bytes must be a non-negative integer"};
  if (*n > cfg_.MaxDownload) return rejection{400, above_download_limit_};
  if (*n > 0) {
    if (!cfg_.Limiter->HasBudget(key)) return rejection{429, "transfer budget exhausted"};
    // The whole amount, up front: it stays charged if the transfer breaks off.
    cfg_.Limiter->Charge(key, *n);
  }

  w.header().Add("Content-Type", "application/octet-stream");
  char length[24];
  const char* end = std::to_chars(length, length + sizeof length, *n).ptr;
  w.header().Add("Content-Length", std::string_view(length, static_cast<size_t>(end - length)));
  writeHeader(w, t, 200);
  t.complete = *n == 0;
  *count = *n;
  return std::nullopt;
}

boost::asio::awaitable<void> Server::download(http::ResponseWriter& w, requestTiming& t,
                                              int64_t count) {
  stallGuard guard(w, &http::ResponseWriter::SetWriteDeadline, cfg_.Now, cfg_.StallTimeout);
  const char* payload = payload_->data();
  const int payload_fd = payload_->fd();
  int64_t remaining = count;
  size_t offset = 0;
  while (remaining > 0) {
    guard.extend();
    size_t n = static_cast<size_t>(std::min<int64_t>(remaining, kDownloadWriteSize));
    std::span<const char> slice(payload + offset, n);
    // Not "cond ? co_await a : co_await b": g++ 12 destroys the result of
    // such an expression twice.
    http::IOResult res;
    if (payload_fd >= 0) {
      res = co_await w.WriteFile(payload_fd, offset, slice);
    } else {
      res = co_await w.Write(slice);
    }
    remaining -= static_cast<int64_t>(res.n);
    t.moved += static_cast<int64_t>(res.n);
    offset = (offset + kDownloadWriteSize) % kPayloadSize;
    if (res.err) break;  // the client is gone or stalled; nothing more to say
  }
  t.complete = remaining == 0;
}

boost::asio::awaitable<void> Server::upload(http::ResponseWriter& w, http::Request& r,
                                            requestTiming& t, const base::Prefix& key) {
  // The checks and the answer are plain functions, and the answers share
  // one write: the frame, which lives as long as the upload, keeps only
  // the count and the read.
  std::optional<rejection> no;
  if (r.content_length > cfg_.MaxUpload) {
    no = rejection{413, above_upload_limit_};
  } else if (!cfg_.Limiter->HasBudget(key)) {
    no = rejection{429, "transfer budget exhausted"};
  }
  std::string body;
  // The read deadline, from the first read until the answer has been
  // written.
  std::optional<stallGuard> guard;
  if (!no) {
    guard.emplace(w, &http::ResponseWriter::SetReadDeadline, cfg_.Now, cfg_.StallTimeout);
    const base::Time reading = cfg_.Now();
    base::Error err;
    do {
      guard->extend();
      // The bytes are only counted: they are dropped as they come, with no
      // buffer of the upload's own, and nothing is held while the client is
      // slow.
      http::IOResult res = co_await r.Skip(kUploadReadSize);
      t.moved += static_cast<int64_t>(res.n);
      err = res.err;
    } while (t.moved <= cfg_.MaxUpload && !err);
    t.excluded = cfg_.Now().Sub(reading);
    no = uploadEnded(w, t, key, err, &body);
  }
  if (no) body = refusal(w, t, no->status, no->message);
  co_await w.Write(body);
}

std::optional<Server::rejection> Server::uploadEnded(http::ResponseWriter& w, requestTiming& t,
                                                     const base::Prefix& key,
                                                     const base::Error& err, std::string* body) {
  cfg_.Limiter->Charge(key, t.moved);
  if (t.moved > cfg_.MaxUpload) return rejection{413, above_upload_limit_};
  if (!base::Is(err, http::kEOF)) {
    log(base::kDebug, "upload aborted",
        {{"client", key.String()}, {"received", t.moved}, {"err", err}});
    return rejection{400, "incomplete body"};
  }
  w.header().Add("Content-Type", "application/json");
  t.complete = true;
  writeHeader(w, t, 200);
  *body = "{\"bytes\":" + std::to_string(t.moved) + "}";
  return std::nullopt;
}

}  // namespace api
