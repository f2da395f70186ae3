// Tools of the load and fault tests: what the server process uses (/proc),
// the file descriptor limit, the figures each scenario reports, and a client
// that holds thousands of connections on one thread with epoll.
//
//   e2e::RaiseFileLimit(20000);
//   e2e::Usage before = e2e::UsageOf(pid);        // RSS, descriptors, CPU time
//   e2e::Swarm s(port);
//   size_t i = s.Open("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
//   s.RunUntil([&] { return s.conn(i).responses.size() == 1; }, std::chrono::seconds(10));
//   e2e::Figures("idle connections").Add("held", 5000).Write();
//
// Header only: every test binary that includes it gets its own copy.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

// ---------------------------------------------------------------------------
// The process under test, from /proc.

// Whether a process's RSS tells what the server keeps: not under a
// sanitizer, whose runtime holds memory of its own that grows with how the
// threads interleave, and so with the load of the machine (ASan's
// quarantine and fake stacks, TSan's shadow and synchronisation state).
// Bounds on RSS are checked in the plain build; LeakSanitizer checks the
// ASan build for leaks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRssShowsTheServer = false;
#else
inline constexpr bool kRssShowsTheServer = true;
#endif

struct Usage {
  int64_t rss_kib = 0;  // VmRSS
  int64_t fds = 0;      // entries of /proc/PID/fd
  int64_t cpu_ns = 0;   // user + system time of every thread (schedstat)
  int64_t threads = 0;
};

inline int64_t statusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0 && line.size() > name.size() && line[name.size()] == ':') {
      return std::atoll(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

inline int64_t FdCount(pid_t pid) {
  std::error_code ec;
  int64_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return ec ? -1 : n;
}

// CPU time of the whole process in nanoseconds: the sum of its threads'
// schedstat run times (finer than the 10 ms ticks of /proc/PID/stat).
inline int64_t CpuNanos(pid_t pid) {
  std::error_code ec;
  int64_t total = 0;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(task, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    int64_t run = 0;
    if (in >> run) total += run;
  }
  return total;
}

inline Usage UsageOf(pid_t pid) {
  Usage u;
  u.rss_kib = statusField(pid, "VmRSS");
  u.threads = statusField(pid, "Threads");
  u.fds = FdCount(pid);
  u.cpu_ns = CpuNanos(pid);
  return u;
}

// Waits (bounded) until the process holds at most `fds` descriptors; returns
// the last count seen.
inline int64_t WaitForFds(pid_t pid, int64_t fds,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int64_t n = FdCount(pid);
  while (n > fds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = FdCount(pid);
  }
  return n;
}

// Raises this process's descriptor limit (soft, and hard when needed, which
// root may do) to at least want; children started afterwards inherit it.
// Returns the soft limit in force.
inline rlim_t RaiseFileLimit(rlim_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= want) return r.rlim_cur;
  rlimit n = r;
  n.rlim_cur = std::max<rlim_t>(want, r.rlim_cur);
  if (n.rlim_max != RLIM_INFINITY && n.rlim_max < n.rlim_cur) n.rlim_max = n.rlim_cur;
  if (setrlimit(RLIMIT_NOFILE, &n) != 0) {
    n.rlim_max = r.rlim_max;
    n.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &n);
  }
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// ---------------------------------------------------------------------------
// Figures for the robustness report: one JSON line per scenario, appended to
// the file named by TARVELO_ROBUSTNESS_OUT; nothing when it is unset.

class Figures {
 public:
  explicit Figures(std::string scenario) {
    obj_["scenario"] = scenario;
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      obj_["test"] = std::string(info->test_suite_name()) + "." + info->name();
    }
  }
  template <typename T>
  Figures& Add(std::string_view key, const T& value) {
    obj_[key] = boost::json::value_from(value);
    return *this;
  }
  // Written once, also when the test failed (the "passed" member tells).
  void Write() {
    const char* path = std::getenv("TARVELO_ROBUSTNESS_OUT");
    if (path == nullptr || *path == '\0') return;
    obj_["passed"] = !::testing::Test::HasFailure();
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::ofstream(path, std::ios::app) << boost::json::serialize(obj_) << "\n";
  }

 private:
  boost::json::object obj_;
};

// ---------------------------------------------------------------------------
// Many connections on one thread.

// One HTTP response as the swarm read it.
struct SwarmResponse {
  int status = 0;
  int64_t length = 0;  // body bytes received
  int64_t declared = -1;
  std::string body;  // the first kKeep bytes of the body
  static constexpr size_t kKeep = 512;
};

struct SwarmConn {
  int fd = -1;
  bool connected = false;
  bool closed = false;  // by the peer (end of stream or reset), or by us
  bool reset = false;   // the peer reset it
  bool failed = false;  // the connection could not be made
  bool paused = false;  // reading stopped (see Swarm::Pause)
  std::string out;      // bytes still to send
  // Drip feeding: one byte of `out` every drip interval, while set.
  std::chrono::milliseconds drip{0};
  std::chrono::steady_clock::time_point next_drip{};
  std::chrono::steady_clock::time_point closed_at{};
  int64_t received = 0;  // all bytes read
  std::vector<SwarmResponse> responses;
  // Parser state.
  std::string head;
  bool in_body = false;
  SwarmResponse cur;
};

class Swarm {
 public:
  explicit Swarm(uint16_t port) : port_(port), ep_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Swarm() {
    for (auto& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
    close(ep_);
  }
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Starts a connection that sends `out` (at once, or one byte every drip)
  // and returns its index. rcvbuf > 0 sets a small receive buffer.
  size_t Open(std::string out = {}, std::chrono::milliseconds drip = {}, int rcvbuf = 0) {
    SwarmConn c;
    c.out = std::move(out);
    c.drip = drip;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const size_t i = conns_.size();
    if (c.fd < 0) {
      c.failed = c.closed = true;
      conns_.push_back(std::move(c));
      return i;
    }
    if (rcvbuf > 0) setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    int r = connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r != 0 && errno != EINPROGRESS) {
      close(c.fd);
      c.fd = -1;
      c.failed = c.closed = true;
      conns_.push_back(std::move(c));
      return i;
    }
    conns_.push_back(std::move(c));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_ADD, conns_[i].fd, &ev);
    return i;
  }

  SwarmConn& conn(size_t i) { return conns_[i]; }
  size_t size() const { return conns_.size(); }

  // Queues more bytes to send on connection i.
  void Send(size_t i, std::string_view data) {
    SwarmConn& c = conns_[i];
    if (c.closed) return;
    c.out.append(data);
    flush(i);
    watch(i);
  }

  // Stops or resumes reading connection i: a paused client soon holds up a
  // sender.
  void Pause(size_t i, bool paused) {
    conns_[i].paused = paused;
    watch(i);
  }

  // Ends the sending direction of connection i.
  void CloseWrite(size_t i) {
    if (conns_[i].fd >= 0) shutdown(conns_[i].fd, SHUT_WR);
  }

  // Closes connection i from this side; linger0 resets it instead.
  void Close(size_t i, bool linger0 = false) {
    SwarmConn& c = conns_[i];
    if (c.fd < 0) return;
    if (linger0) {
      linger l{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    if (!c.closed) {
      c.closed = true;
      c.closed_at = std::chrono::steady_clock::now();
    }
  }

  // Runs the connections until done() holds or timeout passes; true when
  // done() held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<epoll_event> events(1024);
    for (;;) {
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      dripDue(now);
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20);
      if (n < 0 && errno != EINTR) return done();
      for (int k = 0; k < n; k++) handle(static_cast<size_t>(events[k].data.u64), events[k].events);
    }
  }

  // Counts of connections by a predicate.
  size_t Count(const std::function<bool(const SwarmConn&)>& pred) const {
    return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), pred));
  }

 private:
  void watch(size_t i) {
    SwarmConn& c = conns_[i];
    if (c.fd < 0) return;
    epoll_event ev{};
    ev.events = c.paused ? 0u : (EPOLLIN | EPOLLRDHUP);
    if (!c.connected || (!c.out.empty() && c.drip.count() == 0)) ev.events |= EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void markClosed(SwarmConn& c, bool reset) {
    if (c.closed) return;
    c.closed = true;
    c.reset = reset;
    c.closed_at = std::chrono::steady_clock::now();
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
  }

  void flush(size_t i) {
    SwarmConn& c = conns_[i];
    if (!c.connected || c.fd < 0 || c.drip.count() > 0) return;
    while (!c.out.empty()) {
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      markClosed(c, n < 0 && errno == ECONNRESET);
      return;
    }
  }

  void dripDue(std::chrono::steady_clock::time_point now) {
    if (drip_next_ > now) return;
    drip_next_ = now + std::chrono::milliseconds(100);
    for (auto& c : conns_) {
      if (c.drip.count() == 0 || c.closed || !c.connected || c.out.empty()) continue;
      if (now < c.next_drip) continue;
      ssize_t n = send(c.fd, c.out.data(), 1, MSG_NOSIGNAL);
      if (n == 1) {
        c.out.erase(0, 1);
        c.next_drip = now + c.drip;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        markClosed(c, errno == ECONNRESET || errno == EPIPE);
      }
    }
  }

  void handle(size_t i, uint32_t ev) {
    SwarmConn& c = conns_[i];
    if (c.closed) return;
    if (!c.connected && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        c.failed = true;
        markClosed(c, false);
        return;
      }
      c.connected = true;
      c.next_drip = std::chrono::steady_clock::now();
      flush(i);
      if (c.closed) return;
      watch(i);
    } else if (ev & EPOLLOUT) {
      flush(i);
      if (c.closed) return;
      if (c.out.empty()) watch(i);
    }
    if (!c.paused && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) readAll(i);
  }

  void readAll(size_t i) {
    SwarmConn& c = conns_[i];
    for (int rounds = 0; rounds < 16 && !c.closed; rounds++) {
      ssize_t n = recv(c.fd, buf_.data(), buf_.size(), 0);
      if (n > 0) {
        c.received += n;
        feed(c, buf_.data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of stream or an error: a body that runs to the end is complete.
      if (c.in_body && c.cur.declared < 0) {
        c.responses.push_back(std::move(c.cur));
        c.in_body = false;
      }
      markClosed(c, n < 0);
      return;
    }
  }

  static int64_t declaredLength(std::string_view head) {
    std::string lower(head);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t p = lower.find("\r\ncontent-length:");
    if (p == std::string::npos) return -1;
    return std::atoll(lower.c_str() + p + 17);
  }

  static void feed(SwarmConn& c, const char* p, size_t n) {
    while (n > 0) {
      if (!c.in_body) {
        // Header bytes: appended until the blank line.
        size_t old = c.head.size();
        c.head.append(p, n);
        size_t end = c.head.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
        if (end == std::string::npos) return;
        size_t used = end + 4 - old;
        p += used;
        n -= used;
        std::string_view head(c.head.data(), end + 4);
        c.cur = SwarmResponse{};
        if (head.size() > 12 && head.starts_with("HTTP/1."))
          c.cur.status = std::atoi(head.data() + 9);
        c.cur.declared = declaredLength(head);
        c.head.clear();
        if (c.cur.status >= 100 && c.cur.status < 200) continue;
        if (c.cur.status == 204 || c.cur.status == 304 || c.cur.declared == 0) {
          c.responses.push_back(std::move(c.cur));
          continue;
        }
        c.in_body = true;
      }
      size_t take = n;
      if (c.cur.declared >= 0) {
        take = static_cast<size_t>(std::min<int64_t>(c.cur.declared - c.cur.length, n));
      }
      if (c.cur.body.size() < SwarmResponse::kKeep) {
        c.cur.body.append(p, std::min(take, SwarmResponse::kKeep - c.cur.body.size()));
      }
      c.cur.length += static_cast<int64_t>(take);
      p += take;
      n -= take;
      if (c.cur.declared >= 0 && c.cur.length == c.cur.declared) {
        c.responses.push_back(std::move(c.cur));
        c.in_body = false;
      }
    }
  }

  uint16_t port_;
  int ep_;
  std::vector<SwarmConn> conns_;
  std::vector<char> buf_ = std::vector<char>(256 << 10);
  std::chrono::steady_clock::time_point drip_next_{};
};

}  // namespace e2e
