// The head of a server response as it goes on the wire: the status line, the
// handler's fields and the fields the server adds for framing. Internal to
// the server; a pure function, so that its output can be checked byte by
// byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/header.h"

namespace http {

struct ResponseFraming {
  int status = 200;
  // Whether the status allows a body; when it does not, a Content-Length of
  // the handler is dropped (except for 304, where it describes the resource).
  bool body_allowed = true;
  int64_t content_length = -1;  // a Content-Length to add; -1: none
  bool chunked = false;         // adds "Transfer-Encoding: chunked"
  bool close = false;           // adds "Connection: close"
  bool keep_alive = false;      // adds "Connection: keep-alive" (HTTP/1.0 clients)
};

// "HTTP/1.1 200 OK\r\n"; codes without a standard reason phrase read
// "HTTP/1.1 599 status code 599\r\n". The lines of the standard codes are
// made once.
std::string_view StatusLine(int status, std::string* scratch);

// Appends the whole head, ending with the empty line, to out. The handler's
// Transfer-Encoding and Connection fields are left out (the server frames the
// body itself); a line break inside a value becomes a space, so that a value
// cannot end its field early; a Date field is added unless the handler set
// one. The room it makes in out has `then` bytes more, for what the caller
// appends after the head (a small body), so that out grows only once.
void AppendResponseHead(std::string* out, const ResponseFraming& framing, const Header& header,
                        size_t then = 0);

}  // namespace http
