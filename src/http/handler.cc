#include "http/handler.h"

namespace http {

const base::Error kEOF = base::Error::New("EOF");

}  // namespace http
