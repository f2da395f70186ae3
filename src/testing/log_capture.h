// A capture of log records for tests.
#pragma once

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace testkit {

// LogCapture collects the records of the loggers it hands out, each parsed
// as a JSON object. Safe to use from several threads.
class LogCapture {
 public:
  // Logger returns a logger at the given level that writes into this
  // capture; it must not outlive it.
  base::LoggerPtr Logger(int level = base::kDebug);
  // Hide leaves the records with message msg out of Records (All still has
  // them).
  void Hide(std::string msg);
  // Records returns the records so far, without the hidden ones.
  std::vector<boost::json::object> Records();
  // All returns every record so far.
  std::vector<boost::json::object> All();
  // Clear forgets the records so far.
  void Clear();

 private:
  std::mutex mu_;
  std::vector<boost::json::object> records_;
  std::vector<std::string> hidden_;
};

}  // namespace testkit
