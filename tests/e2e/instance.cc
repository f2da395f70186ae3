#include "e2e/instance.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace e2e {

std::unique_ptr<Instance> Instance::Start(std::vector<std::string> args, Env env, size_t servers) {
  std::unique_ptr<Instance> t(new Instance(Process::Start(std::move(args), std::move(env))));
  if (!WaitForLogs(t->p_, "listening", servers)) {
    ADD_FAILURE() << "no " << servers << " \"listening\" records; stdout:\n"
                  << t->p_.Stdout() << "stderr:\n"
                  << t->p_.Stderr();
    return nullptr;
  }
  for (const auto& rec : Records(t->p_, "listening")) t->addrs_.push_back(Str(rec, "addr"));
  return t;
}

uint16_t Instance::port(size_t i) const {
  const std::string& a = addrs_.at(i);
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

std::string Instance::URL(size_t i) const { return "http://127.0.0.1:" + std::to_string(port(i)); }

std::optional<ExitStatus> Instance::Stop() {
  p_.Signal(SIGTERM);
  return p_.Wait();
}

std::vector<boost::json::object> Records(const Process& p) {
  std::vector<boost::json::object> out;
  for (const std::string& line : p.StdoutLines()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::vector<boost::json::object> Records(const Process& p, std::string_view msg) {
  std::vector<boost::json::object> out;
  for (auto& rec : Records(p)) {
    if (Str(rec, "msg") == msg) out.push_back(std::move(rec));
  }
  return out;
}

std::vector<std::string> Messages(const Process& p) {
  std::vector<std::string> out;
  for (const auto& rec : Records(p)) out.push_back(Str(rec, "msg"));
  return out;
}

bool WaitForLogs(Process& p, std::string_view msg, size_t n, Duration timeout) {
  const std::string needle = "\"msg\":" + boost::json::serialize(boost::json::string(msg)) + ",";
  const std::string last = "\"msg\":" + boost::json::serialize(boost::json::string(msg)) + "}";
  size_t seen = 0;
  return p
      .WaitForLine(
          [&](std::string_view line) {
            if (line.find(needle) != std::string_view::npos ||
                line.find(last) != std::string_view::npos) {
              ++seen;
            }
            return seen >= n;
          },
          timeout)
      .has_value();
}

std::string Str(const boost::json::object& rec, std::string_view key) {
  const auto* v = rec.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

}  // namespace e2e
