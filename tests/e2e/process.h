// Whole-process tests: start the built tarvelo binary, talk to it through its
// arguments, environment, standard output and error and signals, and make sure
// it is gone when the test ends.
//
//   e2e::Process p = e2e::Process::Start({"--domain", "x", ...}, {{"HOME", "/tmp/h"}});
//   auto rec = p.WaitForLog("starting");          // the JSON record, or nullopt
//   p.Signal(SIGTERM);
//   auto exit = p.Wait();                         // exit status, or nullopt on timeout
//
// The binary is $TARVELO_BINARY_DIR/src/main/tarvelo (CTest sets the variable).
// The child gets a clean environment holding only the given variables (plus
// the sanitizers' option variables of the test's own environment), standard
// input from /dev/null, and is killed if the test process dies.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace e2e {

using Env = std::map<std::string, std::string>;
using Duration = std::chrono::milliseconds;

// Bounded waits of the fixture; generous so that slow (sanitizer) builds pass.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

// The path of the tarvelo binary under test.
std::string BinaryPath();

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); else by a signal
  int code = -1;        // exit status when exited
  int signal = 0;       // the terminating signal otherwise

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
// The status of a process that called exit(code).
inline ExitStatus Exited(int code) { return ExitStatus{true, code, 0}; }
std::string Describe(const ExitStatus& s);  // "exit 1", "signal 9"
void PrintTo(const ExitStatus& s, std::ostream* os);

// The whole output of a process that ran to its end.
struct Outcome {
  std::string out;
  std::string err;
  ExitStatus status;
};

class Process {
 public:
  // Starts the binary (or `binary`, when given) with args and exactly env.
  // A failure to start is a fatal test failure.
  static Process Start(std::vector<std::string> args, Env env = {}, std::string binary = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  // Kills the process if it still runs, and reaps it.
  ~Process();

  pid_t pid() const { return pid_; }

  // Sends sig to the process (nothing once it has been reaped).
  void Signal(int sig);

  // Waits until the process ends and its output is read to the end. Nullopt
  // when it is still running after timeout.
  std::optional<ExitStatus> Wait(Duration timeout = kDefaultTimeout);

  // The output read so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // The complete lines of standard output read so far.
  std::vector<std::string> StdoutLines() const;

  // Waits until a complete line of standard output satisfies pred and
  // returns it; nullopt when the process ends or timeout passes first.
  std::optional<std::string> WaitForLine(const std::function<bool(std::string_view)>& pred,
                                         Duration timeout = kDefaultTimeout);
  // Waits for a JSON log record with the given "msg" and returns it.
  std::optional<boost::json::object> WaitForLog(std::string_view msg,
                                                Duration timeout = kDefaultTimeout);

 private:
  struct State;
  Process(pid_t pid, int out_fd, int err_fd);
  void reap(int options);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::shared_ptr<State> state_;
  std::thread reader_;
};

// Runs the binary with args and env to its end and returns its output; a
// process that is still running after timeout is killed and reported as a
// test failure.
Outcome Run(std::vector<std::string> args, Env env = {}, Duration timeout = kDefaultTimeout);

// A log line with the value of "time" replaced by "T", for exact comparison.
std::string WithoutTime(std::string_view line);

// The contents of the file at path ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("tarvelo-e2e-") {}
};

}  // namespace e2e
