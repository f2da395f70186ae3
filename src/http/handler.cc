/*
 * Defines two shared errors and a default Skip built on Read.
 */
#include "http/handler.h"

#include <algorithm>
#include <vector>

namespace http {

const base::Error kEOF = base::Error::New("EOF");
const base::Error kDeadlineExceeded = base::Error::New("i/o timeout");

boost::asio::awaitable<IOResult> Request::Skip(size_t max) {
  // Caps one call: a max of 100000 still drops at most 16384 bytes.
  std::vector<char> buf(std::min<size_t>(max, 16384));
  co_return co_await Read(buf);
}

}  // namespace http
