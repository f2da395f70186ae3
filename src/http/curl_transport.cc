/*
 * Performs one HTTP exchange per RoundTrip call, on libcurl handles made for that call. libcurl
 * hands header lines to onHeader and body bytes to onBody, which fill an Exchange on RoundTrip's
 * stack. RoundTrip alternates curl_multi_perform and curl_multi_poll, so that an ending context
 * can wake it and the deadline is checked between waits. Afterwards it sorts the outcome: a
 * failure before the head is complete is returned as an error, a later one goes into body_err
 * beside what had arrived. The transport object holds no request state, so DefaultTransport can
 * share one.
 */
#include "http/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "http/status_text.h"

namespace http {
namespace {

// Longest wait in one poll, so the deadline is looked at now and then even if
// libcurl's own timer were late.
constexpr int kMaxPollMs = 1000;

// Shared by the callbacks and RoundTrip for one transfer. headers_done decides whether a failure
// is returned or stored in body_err; limit_reached tells onBody's own stop from a real write
// error.
struct Exchange {
  ClientResponse resp;
  size_t body_limit = 0;
  bool in_final_header = false;
  bool headers_done = false;
  bool limit_reached = false;
};

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found": sets status and status_text; false if malformed.
bool parseStatusLine(std::string_view line, ClientResponse* resp) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3) return false;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    code = code * 10 + (rest[i] - '0');
  }
  // "204" alone and "204 " pass, "2040" does not. Nothing is stored before this point, so a
  // malformed line leaves resp as it was.
  if (rest.size() > 3 && rest[3] != ' ') return false;
  std::string_view reason = rest.size() > 3 ? trimOWS(rest.substr(4)) : std::string_view();
  if (reason.empty()) reason = StatusText(code);
  resp->status = code;
  resp->status_text = std::to_string(code);
  if (!reason.empty()) {
    resp->status_text += ' ';
    resp->status_text += reason;
  }
  return true;
}

// Called for one header line at a time. It returns the full size even for lines it ignores,
// because any other value makes libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t total = size * n;
  if (ex->headers_done) return total;  // trailers
  std::string_view line = trimLine(std::string_view(data, total));
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (after any 1xx interim answers).
    ex->resp.header.Clear();
    ex->in_final_header = parseStatusLine(line, &ex->resp);
    return total;
  }
  if (line.empty()) {
    // The blank line after a 100 Continue ends only an interim head; its fields are cleared when
    // the next status line arrives.
    if (ex->resp.status >= 200) ex->headers_done = true;
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous field.
    const FieldList& fields = ex->resp.header.Fields();
    if (!fields.empty()) {
      std::vector<std::pair<std::string, std::string>> owned;
      // Copied first because Clear() empties the header these fields come from. "A: one" followed
      // by " two" becomes "one two".
      for (const auto& f : fields) owned.emplace_back(f.name, f.value);
      owned.back().second += " ";
      owned.back().second += trimOWS(line);
      ex->resp.header.Clear();
      for (const auto& [name, value] : owned) ex->resp.header.Add(name, value);
    }
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  ex->resp.header.Add(trimOWS(line.substr(0, colon)), trimOWS(line.substr(colon + 1)));
  return total;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t total = size * n;
  ex->headers_done = true;
  std::string& body = ex->resp.body;
  // With a limit of 65537 and 65536 bytes stored, room is 1 and the rest of the data is dropped.
  // The comparison keeps the unsigned subtraction from wrapping.
  const size_t room = ex->body_limit > body.size() ? ex->body_limit - body.size() : 0;
  body.append(data, std::min(room, total));
  // A body of exactly the limit also ends here and counts as truncated; a limit of 0 stops at the
  // first bytes.
  if (body.size() >= ex->body_limit) {
    // Enough: stop the transfer here (libcurl reports a write error, which
    // is the expected end of a truncated body).
    ex->limit_reached = true;
    return 0;
  }
  return total;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

base::Error curlError(CURLcode code, const char* buf) {
  if (buf != nullptr && buf[0] != '\0') return base::Error::New(buf);
  return base::Error::New(curl_easy_strerror(code));
}

}  // namespace

CurlTransport::CurlTransport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Result<ClientResponse> CurlTransport::RoundTrip(const base::ContextPtr& ctx,
                                                      const ClientRequest& req) {
  const bool has_deadline = !req.deadline.IsZero();
  if (has_deadline && req.deadline.Sub(base::Time::Now()).count() <= 0) {
    return ErrDeadlineExceeded();
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::Error::New("http: cannot initialise libcurl");
  CURL* h = easy.get();

  Exchange ex;
  ex.body_limit = req.body_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // Read on each call, so a change of the variable takes effect with the next request; an empty
  // value counts as unset.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  if (has_deadline) {
    // Rounded up and at least 1, since libcurl takes 0 as no timeout: 0.4 ms left becomes 1.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.deadline.Sub(base::Time::Now()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms.count())));
  }

  // The method and body.
  const bool has_body = !req.body.empty();
  if (req.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // An empty POST still passes its zero size, so that libcurl sends a POST at all; other methods
    // without a body only change the verb.
    if (req.method == "POST" || has_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
      // transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  // Header fields: the request's own, and none of libcurl's defaults.
  curl_slist* list = nullptr;
  for (const HeaderField& f : req.header.Fields()) {
    std::string line(f.name);
    if (f.value.empty()) {
      // libcurl reads "Name;" as a field with an empty value, whereas "Name:" would remove the
      // field; the lines after the loop use the latter to drop its defaults.
      line += ';';
    } else {
      line += ": ";
      line += f.value;
    }
    list = curl_slist_append(list, line.c_str());
  }
  if (!req.header.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (!req.header.Has("Expect")) list = curl_slist_append(list, "Expect:");
  if (!req.header.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi.get(), h);
  std::atomic<bool> stop{false};
  uint64_t stop_id = 0;
  if (ctx) {
    CURLM* m = multi.get();
    // May run on another thread, so it only sets the flag and calls curl_multi_wakeup, which
    // libcurl allows there. The flag is set first so that the woken loop sees it.
    stop_id = ctx->OnStop([&stop, m] {
      stop.store(true);
      curl_multi_wakeup(m);
    });
  }

  bool timed_out = false;
  CURLcode result = CURLE_OK;
  bool done = false;
  base::Error multi_err;
  while (!stop.load()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      multi_err = base::Error::New(curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    int wait_ms = kMaxPollMs;
    if (has_deadline) {
      auto left_ms =
          std::chrono::ceil<std::chrono::milliseconds>(req.deadline.Sub(base::Time::Now()));
      if (left_ms.count() <= 0) {
        timed_out = true;
        break;
      }
      // With 250 ms left the wait is 250, with 5000 it is kMaxPollMs.
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left_ms.count()));
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      multi_err = base::Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  // Must come before stop and multi are destroyed, because the callback refers to both.
  if (ctx) ctx->Remove(stop_id);
  curl_multi_remove_handle(multi.get(), h);

  base::Error err;
  // Checked first: cancellation wins even over a transfer that has just finished.
  if (stop.load()) {
    err = ErrCanceled();
  } else if (multi_err) {
    err = multi_err;
  } else if (timed_out || (has_deadline && result == CURLE_OPERATION_TIMEDOUT)) {
    err = ErrDeadlineExceeded();
  } else if (!done) {
    err = base::Error::New("http: transfer ended without a result");
  } else if (result == CURLE_WRITE_ERROR && ex.limit_reached) {
    ex.resp.truncated = true;
  } else if (result != CURLE_OK) {
    err = curlError(result, errbuf);
  }
  if (err) {
    if (!ex.headers_done) return err;
    ex.resp.body_err = err;
  }
  if (ex.limit_reached) ex.resp.truncated = true;
  if (!ex.in_final_header || ex.resp.status == 0) {
    if (!err) return base::Error::New("http: malformed response status line");
  }
  // ex.resp is a member, so without std::move it would be copied.
  return std::move(ex.resp);
}

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

}  // namespace http
