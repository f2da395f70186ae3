/*
 * Splits URL text into its parts, writes them back as text and resolves references against a base.
 * ParseURL cuts off the fragment and passes the rest to parse, which takes the scheme, query,
 * authority and path in that order. Percent escapes are checked in some parts but never decoded,
 * so apart from the lower-cased scheme the fields keep the text as written. URL::Parse chains
 * ParseURL and ResolveReference, whose path work is done by resolvePath.
 */
#include "http/url.h"

#include <algorithm>

#include "base/quote.h"
#include "base/unicode.h"

namespace http {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
    // would count as control bytes.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  // A bare ":" passes too, so "host:" is accepted with an empty port.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Error escapeError(std::string_view s, size_t i) {
  // substr stops at the end of s, so a cut-off escape such as "%4" is quoted as it stands.
  std::string_view bad = s.substr(i, 3);
  return base::Error::New("invalid URL escape " + base::Quote(bad));
}

// Checks the percent escapes of s.
base::Error checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3, so it
    // is an error.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s, i);
    i += 2;
  }
  return {};
}

// Whether an ASCII byte may appear unescaped in a host.
bool hostByteAllowed(char c) {
  // The set includes ':', '[' and ']' because checkHost gets the host together with its port and
  // any IPv6 brackets.
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

base::Error checkHost(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) {
        return escapeError(host, i);
      }
      i += 2;
      continue;
    }
    // Bytes from 0x80 up pass unchecked, so a host may hold raw UTF-8.
    if (static_cast<unsigned char>(c) < 0x80 && !hostByteAllowed(c)) {
      return base::Error::New("invalid character " + base::Quote(std::string_view(&host[i], 1)) +
                              " in host name");
    }
  }
  return {};
}

base::Error parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // In a bracketed host only what follows the last ']' can be a port; the colons of "[::1]:80"
    // before it belong to the address.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!validOptionalPort(colon_port)) {
      return base::Error::New("invalid port " + base::Quote(colon_port) + " after host");
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    // The last colon starts the port, so "h:8x" fails with ":8x" quoted.
    std::string_view colon_port = host.substr(i);
    if (!validOptionalPort(colon_port)) {
      return base::Error::New("invalid port " + base::Quote(colon_port) + " after host");
    }
  }
  return checkHost(host);
}

// Lets '%' through without looking at what follows; parse runs checkEscapes on the same text
// afterwards.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Result<URL> parse(std::string_view raw) {
  if (hasControlByte(raw)) return base::Error::New("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  // The scheme.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter. Breaking here leaves the whole text in rest, with no
      // scheme set.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error::New("missing protocol scheme");
      u.scheme = base::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    // Any other byte ends the search, so the colon in "a/b:c" is not taken for the end of a
    // scheme.
    break;
  }
  // The query.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // Text such as "mailto:x" has no path hierarchy: "x" goes into opaque and skips the host and
    // path checks.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a colon before the first slash is ambiguous and is refused; "./a:b" gets
    // through because its first segment is ".".
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    u.has_authority = true;
    // The last '@' separates the host, so an earlier one stays in the userinfo: "a@b@h" gives
    // "a@b" and "h".
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (base::Error err = parseHost(host)) return err;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return base::Error::New("net/url: invalid userinfo");
      if (base::Error err = checkEscapes(userinfo)) return err;
      u.userinfo = std::string(userinfo);
    }
    u.host = std::string(host);
  }
  if (base::Error err = checkEscapes(rest)) return err;
  u.path = std::string(rest);
  return u;
}

// Merges base and ref paths and removes dot segments.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    // A relative ref replaces whatever follows the last slash of base: "/a/b/c" with "../d"
    // becomes "/a/b/../d".
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  // dst always begins with an extra slash, and first suppresses the separator before the next
  // element. For "/a/b/../d" it grows to "//a/b", falls back to "//a" at "..", ends as "//a/d" and
  // loses the extra slash below.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so a ".." above the root is dropped: "/../x" gives "/x".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so "/a/b/." becomes "/a/b/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view raw) {
  std::string_view u = raw;
  std::string_view frag;
  bool has_frag = false;
  // Cut at the first '#' before anything else, so a '?' or ':' in the fragment is never taken for
  // a delimiter.
  if (size_t i = raw.find('#'); i != std::string_view::npos) {
    u = raw.substr(0, i);
    frag = raw.substr(i + 1);
    has_frag = true;
  }
  base::Result<URL> r = parse(u);
  if (!r.ok()) return base::Wrap("parse " + base::Quote(u) + ": ", r.error());
  if (has_frag) {
    if (base::Error err = checkEscapes(frag)) {
      return base::Wrap("parse " + base::Quote(raw) + ": ", err);
    }
    r->fragment = std::string(frag);
  }
  return r;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // For "[::1]" the last colon gives ":1]", which is no port, so the host stays whole and only
  // loses its brackets. For "[::1]:80" the ":80" goes first.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// Returns the digits as text, without the colon; the result is empty for both "host" and "host:".
std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !host.empty() || !userinfo.empty()) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    // Keeps a relative path from running into the host name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    // With nothing written yet, a path like "a:b" would be parsed back with scheme "a", so it is
    // written as "./a:b".
    if (out.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

URL URL::ResolveReference(const URL& ref) const {
  // Starting from a copy of ref keeps its query and fragment unless a case below replaces them.
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  if (!ref.scheme.empty() || ref.has_authority || !ref.host.empty() || !ref.userinfo.empty()) {
    // A ref with its own scheme or authority takes no path from the base; the empty second
    // argument just removes dot segments from its own.
    u.path = resolvePath(ref.path, "");
    return u;
  }
  // parse sets opaque only together with a scheme, so this serves a URL whose fields were filled
  // in some other way.
  if (!ref.opaque.empty()) {
    u.userinfo.clear();
    u.host.clear();
    u.has_authority = false;
    u.path.clear();
    return u;
  }
  // A ref of "" or "#f" keeps the base query: "/p?q=1" with "#f" gives "/p?q=1#f". A ref of "?"
  // sets force_query and so replaces the query, giving "/p?".
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    u.force_query = force_query;
    if (ref.fragment.empty()) u.fragment = fragment;
  }
  u.host = host;
  u.userinfo = userinfo;
  u.has_authority = has_authority;
  u.path = resolvePath(path, ref.path);
  return u;
}

base::Result<URL> URL::Parse(std::string_view ref) const {
  base::Result<URL> r = ParseURL(ref);
  // A bad ref is reported with ParseURL's error, and nothing is resolved.
  if (!r.ok()) return r.error();
  return ResolveReference(*r);
}

}  // namespace http
