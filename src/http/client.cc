/*
 * Sends a request through a Transport and follows redirects one RoundTrip at a time, until a
 * response is final or a step fails. Do checks the URL, turns the timeout into one absolute
 * deadline carried from hop to hop, and records the sent requests for the redirect check. A
 * failure reading the body stays inside the response, while other failures come back as errors
 * naming the method and URL.
 */
#include "http/client.h"

#include "base/quote.h"
#include "base/unicode.h"
#include "http/url.h"

namespace http {

// Every call returns the same object, built on first use, so wrapped errors can be matched against
// it.
const base::Error& ErrDeadlineExceeded() {
  static const base::Error err = base::Error::New("context deadline exceeded");
  return err;
}

const base::Error& ErrCanceled() {
  static const base::Error err = base::Error::New("context canceled");
  return err;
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
  // Other 3xx answers, such as 304, go back to the caller as ordinary responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Error defaultCheckRedirect(const ClientRequest&, const std::vector<ClientRequest>& via) {
  static const base::Error err = base::Error::New("stopped after 10 redirects");
  // via already includes the request just answered, so after ten requests the next redirect is
  // refused.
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
  // Without a client timeout the deadline came from elsewhere, so the error passes unchanged.
  if (limited && base::Is(err, ErrDeadlineExceeded())) {
    return base::Wrap("", err, what);
  }
  return err;
}

}  // namespace

base::Result<ClientResponse> Client::Do(const base::ContextPtr& ctx, ClientRequest req) const {
  // Taken once from the original method: a POST that turned into a GET on a redirect still reports
  // "Post".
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
    // The earlier deadline wins: a request due in 10s keeps that under a 30s timeout.
    if (req.deadline.IsZero() || limit.Before(req.deadline)) req.deadline = limit;
  }
  const std::shared_ptr<Transport> tr = transport ? transport : DefaultTransport();

  std::vector<ClientRequest> via;
  ClientRequest cur = std::move(req);
  for (;;) {
    // Checked before each hop, so a context that ended between hops starts no new exchange.
    if (ctx && ctx->Stopped()) return fail(cur.url, ErrCanceled());
    base::Result<ClientResponse> r = tr->RoundTrip(ctx, cur);
    via.push_back(cur);
    if (!r.ok()) {
      return fail(cur.url,
                  explain(r.error(), limited, " (Client.Timeout exceeded while awaiting headers)"));
    }
    ClientResponse resp = std::move(r).value();
    resp.url = cur.url;
    // A failed body does not stop a redirect, since the status and Location are already known.
    if (resp.body_err) {
      resp.body_err = explain(resp.body_err, limited,
                              " (Client.Timeout or context cancellation while reading body)");
    }
    if (!isRedirect(resp.status)) return resp;
    std::string loc(resp.header.Get("Location"));
    if (loc.empty()) return resp;

    // A relative Location resolves against the URL that just answered, not the first one.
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
    // A POST answered with 302 becomes a GET without a body, while 307 and 308 repeat the method
    // and body.
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (cur.method != "GET" && cur.method != "HEAD") {
        next.method = "GET";
        drop_body = true;
      }
    }
    if (drop_body) next.body.clear();
    // Compared with the previous hop. Fields dropped here stay dropped, because the next hop
    // copies from this reduced header.
    const bool same_host = next_url->host == current.host;
    for (const HeaderField& f : cur.header.Fields()) {
      if (!same_host && sensitiveField(f.name)) continue;
      if (drop_body &&
          (NameEquals(f.name, "Content-Type") || NameEquals(f.name, "Content-Length"))) {
        continue;
      }
      next.header.Add(f.name, f.value);
    }

    // The callback sees the next request before it is sent, with its final method and header.
    base::Error refused =
        check_redirect ? check_redirect(next, via) : defaultCheckRedirect(next, via);
    if (refused) return fail(loc, refused);
    if (next_url->scheme != "http" && next_url->scheme != "https") {
      return fail(loc,
                  base::Error::New("unsupported protocol scheme " + base::Quote(next_url->scheme)));
    }
    // Replaced only now, because resolving Location and comparing hosts needed the old URL.
    current = std::move(next_url).value();
    cur = std::move(next);
  }
}

}  // namespace http
