// The in-memory request and response writer under the names the api request
// fuzz target uses; the tests include testing/memory_http.h.
#pragma once

#include "testing/memory_http.h"

namespace api::testing {

using testkit::FakeRequest;
using testkit::FakeResponseWriter;
using testkit::Serve;

}  // namespace api::testing
