#include "http/handler.h"

namespace http {

const base::Error kEOF = base::Error::New("EOF");
const base::Error kDeadlineExceeded = base::Error::New("i/o timeout");

}  // namespace http
