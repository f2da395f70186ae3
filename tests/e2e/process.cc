/*
 * Runs a child process and collects its output. Start forks and execs with pipes for both output
 * streams, and a reader thread appends what arrives to a State shared with the waiting methods
 * under one mutex. WaitForLine sleeps on its condition variable until new output matches; Wait
 * sleeps until both pipes are closed, then reaps the child and joins the thread. Once status_ is
 * set the pid is no longer used, and the destructor kills and reaps whatever still runs.
 */
#include "e2e/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// Variables of the test's own environment that reach the child too: they
// tune the sanitizers of a sanitizer build and change nothing else.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                          "TSAN_OPTIONS"};

// Text after the last newline is left out because more of it may follow: "a\nb\nc" gives "a" and
// "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

}  // namespace

struct Process::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool done = false;  // both pipes at end of file
};

std::string BinaryPath() {
  const char* dir = getenv("TARVELO_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << "TARVELO_BINARY_DIR is not set (run the test through ctest)";
    return "tarvelo";
  }
  return std::string(dir) + "/src/main/tarvelo";
}

std::string Describe(const ExitStatus& s) {
  if (s.exited) return "exit " + std::to_string(s.code);
  if (s.signal != 0) return "signal " + std::to_string(s.signal);
  return "not started";
}

void PrintTo(const ExitStatus& s, std::ostream* os) { *os << Describe(s); }

Process::Process(pid_t pid, int out_fd, int err_fd) : pid_(pid), state_(std::make_shared<State>()) {
  // The thread holds the shared state and not this, because a Process can be moved while the
  // thread runs.
  reader_ = std::thread([state = state_, out_fd, err_fd] {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; i++) {
        // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and read then
        // returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          close(fds[i].fd);
          // poll skips negative descriptors, so the other pipe can go on alone.
          fds[i].fd = -1;
          open--;
          continue;
        }
        std::lock_guard<std::mutex> lock(state->mu);
        (i == 0 ? state->out : state->err).append(buf, static_cast<size_t>(n));
        state->cv.notify_all();
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) close(f.fd);
    }
    std::lock_guard<std::mutex> lock(state->mu);
    // Set after the last append, so whoever sees done also sees the whole output.
    state->done = true;
    state->cv.notify_all();
  });
}

Process Process::Start(std::vector<std::string> args, Env env, std::string binary) {
  if (binary.empty()) binary = BinaryPath();
  for (const char* name : kPassedThrough) {
    // A value given by the caller wins over the inherited one.
    if (const char* v = getenv(name); v != nullptr && !env.contains(name)) env[name] = v;
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv = {binary.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers are taken once env_text is complete; growing it later could move the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2], status_pipe[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(status_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    // /dev/null is at its end at once, so the reader finishes, and pid -1 makes Wait report "not
    // started".
    return Process(-1, open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY));
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl sends no death signal, so the child checks for itself.
    if (getppid() != parent) _exit(127);  // the test died before prctl
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) signal(sig, SIG_DFL);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      int e = errno;
      (void)!write(status_pipe[1], &e, sizeof e);
      _exit(127);
    }
    // Nothing else of the test process leaks into the child; the status
    // pipe closes itself on exec.
    const unsigned keep = static_cast<unsigned>(status_pipe[1]);
    // With keep 9 this closes 3 to 8 and the next call 10 upwards. With keep 3 there is nothing in
    // between.
    if (keep > 3) syscall(SYS_close_range, 3U, keep - 1, 0U);
    syscall(SYS_close_range, keep + 1, ~0U, 0U);
    execve(binary.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!write(status_pipe[1], &e, sizeof e);
    _exit(127);
  }
  // The parent must drop its write ends, or the reader would never see end of file and the read of
  // status_pipe below would block after a successful exec.
  close(out[1]);
  close(err[1]);
  close(status_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(status_pipe[0]);
    return Process(-1, out[0], err[0]);
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    // Returns 0 when exec closed the pipe, or the child's errno when a step failed.
    n = read(status_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  Process p(pid, out[0], err[0]);
  if (n > 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << strerror(exec_errno);
    p.reap(0);
  }
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), status_(o.status_), state_(std::move(o.state_)), reader_(std::move(o.reader_)) {
  // Keeps the destructor of the moved-from object from killing the child. That object has no state
  // left, so it may only be destroyed.
  o.pid_ = -1;
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    // Must come before the join: the reader ends only when the child's pipes close.
    kill(pid_, SIGKILL);
    reap(0);
  }
  if (reader_.joinable()) reader_.join();
}

void Process::reap(int options) {
  // The status can be collected only once, so later calls keep the first result.
  if (pid_ <= 0 || status_) return;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, options);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return;
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
}

void Process::Signal(int sig) {
  // After reaping, the kernel may give the pid to another process.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<ExitStatus> Process::Wait(Duration timeout) {
  // Not nullopt, which means still running.
  if (pid_ <= 0) return ExitStatus{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The process has ended once both of its output pipes are closed (it
  // starts no children that could keep them open).
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->done; })) return std::nullopt;
  }
  // The pipes can close shortly before the process can be reaped, so this may block for a moment.
  reap(0);
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->out;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::vector<std::string> Process::StdoutLines() const { return splitLines(Stdout()); }

// pred runs with the mutex held, so it must not call Stdout or other methods of this process that
// lock it.
std::optional<std::string> Process::WaitForLine(const std::function<bool(std::string_view)>& pred,
                                                Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(state_->mu);
  size_t checked = 0;  // lines of out already tested
  for (;;) {
    std::vector<std::string> lines = splitLines(state_->out);
    for (; checked < lines.size(); checked++) {
      if (pred(lines[checked])) return lines[checked];
    }
    // Checked after the lines, so that the last output before the end is still tested.
    if (state_->done) return std::nullopt;
    if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Output may have arrived just as the time ran out, so the new lines get one last look.
      lines = splitLines(state_->out);
      for (; checked < lines.size(); checked++) {
        if (pred(lines[checked])) return lines[checked];
      }
      return std::nullopt;
    }
  }
}

std::optional<boost::json::object> Process::WaitForLog(std::string_view msg, Duration timeout) {
  std::optional<boost::json::object> found;
  auto line = WaitForLine(
      [&](std::string_view l) {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(l, ec);
        // Lines that are not JSON objects are passed over, not treated as failures.
        if (ec || !v.is_object()) return false;
        const auto* m = v.as_object().if_contains("msg");
        if (m == nullptr || !m->is_string() || m->as_string() != msg) return false;
        found = v.as_object();
        return true;
      },
      timeout);
  if (!line) return std::nullopt;
  return found;
}

Outcome Run(std::vector<std::string> args, Env env, Duration timeout) {
  Process p = Process::Start(std::move(args), std::move(env));
  std::optional<ExitStatus> status = p.Wait(timeout);
  Outcome o;
  if (!status) {
    ADD_FAILURE() << "still running after " << timeout.count() << " ms; stderr: " << p.Stderr();
    p.Signal(SIGKILL);
    // Waits again to collect the rest of the output and the status, normally signal 9.
    status = p.Wait(timeout);
  }
  o.out = p.Stdout();
  o.err = p.Stderr();
  o.status = status.value_or(ExitStatus{});
  return o;
}

// Turns {"time":"12:00","level":"INFO"} into {"time":"T","level":"INFO"}; a line without a
// complete time comes back unchanged.
std::string WithoutTime(std::string_view line) {
  constexpr std::string_view kKey = "\"time\":\"";
  size_t start = line.find(kKey);
  if (start == std::string_view::npos) return std::string(line);
  start += kKey.size();
  size_t end = line.find('"', start);
  if (end == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, start)) + "T" + std::string(line.substr(end));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace e2e
