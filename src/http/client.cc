#include "http/client.h"

#include "base/text.h"
#include "http/url.h"

namespace http {

const base::Error& ErrDeadlineExceeded() {
  static const base::Error err = base::Error::New("context deadline exceeded");
  return err;
}

const base::Error& ErrCanceled() {
  static const base::Error err = base::Error::New("context canceled");
  return err;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {

// "GET" -> "Get", as the error texts write the method.
std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += base::ToLower(method.substr(1));
  return op;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Error defaultCheckRedirect(const ClientRequest&, const std::vector<ClientRequest>& via) {
  static const base::Error err = base::Error::New("stopped after 10 redirects");
  if (via.size() >= 10) return err;
  return {};
}

// Fields that do not follow a redirect to another host.
bool sensitiveField(std::string_view name) {
  return NameEquals(name, "Authorization") || NameEquals(name, "Www-Authenticate") ||
         NameEquals(name, "Cookie") || NameEquals(name, "Cookie2");
}

// Adds what the time limit explains to a deadline error of the transport.
base::Error explain(const base::Error& err, bool limited, std::string_view what) {
  if (limited && base::Is(err, ErrDeadlineExceeded())) {
    return base::Wrap("", err, what);
  }
  return err;
}

}  // namespace

base::Result<ClientResponse> Client::Do(const base::ContextPtr& ctx, ClientRequest req) const {
  const std::string op = errorOp(req.method);
  auto fail = [&op](std::string_view url, const base::Error& cause) {
    return base::Wrap(op + " " + base::Quote(url) + ": ", cause);
  };

  base::Result<URL> parsed = ParseURL(req.url);
  if (!parsed.ok()) return fail(req.url, parsed.error());
  URL current = *parsed;
  if (current.scheme != "http" && current.scheme != "https") {
    return fail(req.url,
                base::Error::New("unsupported protocol scheme " + base::Quote(current.scheme)));
  }
  if (current.host.empty()) return fail(req.url, base::Error::New("http: no Host in request URL"));

  const bool limited = timeout.count() > 0;
  if (limited) {
    base::Time limit = base::Time::Now().Add(timeout);
    if (req.deadline.IsZero() || limit.Before(req.deadline)) req.deadline = limit;
  }
  const std::shared_ptr<Transport> tr = transport ? transport : DefaultTransport();

  std::vector<ClientRequest> via;
  ClientRequest cur = std::move(req);
  for (;;) {
    if (ctx && ctx->Stopped()) return fail(cur.url, ErrCanceled());
    base::Result<ClientResponse> r = tr->RoundTrip(ctx, cur);
    via.push_back(cur);
    if (!r.ok()) {
      return fail(cur.url,
                  explain(r.error(), limited, " (Client.Timeout exceeded while awaiting headers)"));
    }
    ClientResponse resp = std::move(r).value();
    resp.url = cur.url;
    if (resp.body_err) {
      resp.body_err = explain(resp.body_err, limited,
                              " (Client.Timeout or context cancellation while reading body)");
    }
    if (!isRedirect(resp.status)) return resp;
    std::string loc(resp.header.Get("Location"));
    if (loc.empty()) return resp;

    base::Result<URL> next_url = current.Parse(loc);
    if (!next_url.ok()) {
      return fail(cur.url, base::Wrap("failed to parse Location header " + base::Quote(loc) + ": ",
                                      next_url.error()));
    }
    ClientRequest next;
    next.url = next_url->String();
    next.deadline = cur.deadline;
    next.body_limit = cur.body_limit;
    next.method = cur.method;
    next.body = cur.body;
    bool drop_body = false;
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (cur.method != "GET" && cur.method != "HEAD") {
        next.method = "GET";
        drop_body = true;
      }
    }
    if (drop_body) next.body.clear();
    const bool same_host = next_url->host == current.host;
    for (const HeaderField& f : cur.header.Fields()) {
      if (!same_host && sensitiveField(f.name)) continue;
      if (drop_body &&
          (NameEquals(f.name, "Content-Type") || NameEquals(f.name, "Content-Length"))) {
        continue;
      }
      next.header.Add(f.name, f.value);
    }

    base::Error refused =
        check_redirect ? check_redirect(next, via) : defaultCheckRedirect(next, via);
    if (refused) return fail(loc, refused);
    if (next_url->scheme != "http" && next_url->scheme != "https") {
      return fail(loc,
                  base::Error::New("unsupported protocol scheme " + base::Quote(next_url->scheme)));
    }
    current = std::move(next_url).value();
    cur = std::move(next);
  }
}

}  // namespace http
