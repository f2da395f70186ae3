/*
 * Parses each line its loggers emit and stores it under one mutex. Hiding is applied on reading,
 * so it also covers records captured earlier.
 */
#include "testing/log_capture.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

namespace testkit {

base::LoggerPtr LogCapture::Logger(int level) {
  return std::make_shared<base::Logger>(level, [this](std::string_view line) {
    std::lock_guard lock(mu_);
    records_.push_back(boost::json::parse(line).as_object());
  });
}

void LogCapture::Hide(std::string msg) {
  std::lock_guard lock(mu_);
  hidden_.push_back(std::move(msg));
}

std::vector<boost::json::object> LogCapture::Records() {
  std::lock_guard lock(mu_);
  std::vector<boost::json::object> out;
  for (const auto& r : records_) {
    // Each record must have a msg field here, as at throws when the key is missing.
    if (std::find(hidden_.begin(), hidden_.end(), r.at("msg").as_string()) == hidden_.end()) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<boost::json::object> LogCapture::All() {
  std::lock_guard lock(mu_);
  return records_;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  // hidden_ stays, so messages hidden earlier remain hidden.
  records_.clear();
}

}  // namespace testkit
