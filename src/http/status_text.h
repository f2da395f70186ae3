// The standard reason phrases of HTTP status codes, shared by the client and
// the server.
#pragma once

#include <string_view>

namespace http {

// The standard reason phrase of a status code ("Not Found"); "" if unknown.
std::string_view StatusText(int code);

}  // namespace http
