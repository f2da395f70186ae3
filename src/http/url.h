// URLs: parsing, the host name and port, and resolving a reference (such as a
// Location field) against a base URL (RFC 3986).
//
// Parsing follows the rules of Go's net/url: the scheme is brought to lower
// case; the host is kept exactly as written; the path, query and fragment stay
// in their escaped form. A text without a scheme parses as a path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

struct URL {
  std::string scheme;          // lower case; empty for a relative reference
  std::string opaque;          // "mailto:x" -> "x" (no "//" and no "/" after the scheme)
  std::string userinfo;        // before "@" in the authority, escaped form
  std::string host;            // "host", "host:port", "[v6]:port", exactly as written
  std::string path;            // escaped form, as written
  std::string raw_query;       // after "?", without it
  bool force_query = false;    // a "?" with nothing after it
  std::string fragment;        // after "#", without it
  bool has_authority = false;  // "//" present

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port after the host, without ":"; empty when none.
  std::string Port() const;
  // The URL as text.
  std::string String() const;
  // Resolves ref against this URL (RFC 3986 section 5.2), dot segments
  // removed. Errors are ParseURL's.
  base::Result<URL> Parse(std::string_view ref) const;
  URL ResolveReference(const URL& ref) const;
};

// Parses an absolute URL or a relative reference. Errors read
// `parse "TEXT": <reason>`, e.g. `parse "http://a b": invalid character " "
// in host name`.
base::Result<URL> ParseURL(std::string_view raw);

}  // namespace http
