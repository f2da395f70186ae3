/*
 * Runs curl as a child process and turns its captured output into a Reply. Curl takes header
 * blocks off the front of stdout and hands each to parseHead, which overwrites the status and
 * fields of the block before; what follows the last block is the body.
 */
#include "e2e/curl.h"

#include <strings.h>

#include <chrono>

#include "e2e/process.h"

namespace e2e {

namespace {

// Splits one header block (status line and fields, "\r\n" line ends).
bool parseHead(std::string_view head, Reply* r) {
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return false;
  r->version = std::string(status_line.substr(0, sp));
  r->status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  r->fields.clear();
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r->fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace

std::optional<std::string> Reply::Field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    // Sizes are compared first because strncasecmp gets a length, and a string_view need not end
    // in a null byte.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::string Reply::Describe() const {
  std::string s = "curl exit " + std::to_string(exit_code) + " " + err + "\n" + version + " " +
                  std::to_string(status) + "\n";
  for (const auto& [k, v] : fields) s += k + ": " + v + "\n";
  s += body.size() > 300 ? body.substr(0, 300) + "..." : body;
  return s;
}

Reply Curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-sS", "-i", "--max-time", "30"};
  all.insert(all.end(), args.begin(), args.end());
  Process p = Process::Start(all, {}, "/usr/bin/curl");
  // Ten seconds beyond the default --max-time, so curl normally ends by itself and reports its own
  // timeout.
  auto status = p.Wait(std::chrono::seconds(40));
  Reply r;
  r.err = p.Stderr();
  if (!status) {
    p.Signal(9);
    p.Wait();
    r.err += " (curl still running after 40 s)";
    return r;
  }
  r.exit_code = status->exited ? status->code : -1;
  std::string out = p.Stdout();
  std::string_view rest = out;
  // Interim responses (100 Continue) come first, each with its own block.
  while (rest.starts_with("HTTP/")) {
    size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      parseHead(rest, &r);
      rest = {};
      break;
    }
    // Passing end + 2 keeps the last field's line end, so parseHead finishes on an empty line,
    // which it skips.
    if (!parseHead(rest.substr(0, end + 2), &r)) break;
    rest.remove_prefix(end + 4);
    // A status such as 100 continues the loop; stopping at 200 or above keeps a body that starts
    // with "HTTP/" from being parsed as headers.
    if (r.status >= 200) break;
  }
  r.body = std::string(rest);
  return r;
}

}  // namespace e2e
