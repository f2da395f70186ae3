// curl as the tests' HTTP client: it runs as a process of its own, in a clean
// environment (no proxy settings), and its answer is parsed from its output.
//
//   e2e::Reply r = e2e::Curl({"http://127.0.0.1:8080/health"});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.Field("Content-Type"), "application/json");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// The final response of an exchange (interim 1xx responses skipped).
struct Reply {
  int exit_code = -1;   // curl's exit status; 0 when the exchange worked
  std::string err;      // curl's standard error
  std::string version;  // "HTTP/1.1"
  int status = 0;       // 0 when no response arrived
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The first value of a field (name in any letter case), if present.
  std::optional<std::string> Field(std::string_view name) const;
  // All of it, for failure messages.
  std::string Describe() const;
};

// Runs curl with "-sS -i --max-time 30" and args.
Reply Curl(const std::vector<std::string>& args);

}  // namespace e2e
