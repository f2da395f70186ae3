#include "main/notify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/file.h"

namespace tarvelo {

namespace {

// A positive decimal number, or nullopt.
std::optional<int64_t> parsePositive(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return std::nullopt;
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (*p - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

}  // namespace

// The watchdog's state, shared by its timer and probes on the I/O threads.
struct Notifier::watch {
  std::shared_ptr<Notifier> notifier;
  std::weak_ptr<http::IoPool> io;
  base::Duration period;
  // One flag per I/O thread: set by that thread's probe since the last tick
  // (none at the first tick, which sends the first probes).
  std::vector<std::atomic<bool>> alive;

  static void schedule(const std::shared_ptr<watch>& w, boost::asio::io_context& ctx);
  void tick(const std::shared_ptr<watch>& w);
};

void Notifier::watch::schedule(const std::shared_ptr<watch>& w, boost::asio::io_context& ctx) {
  // The timer is owned by its own handler: when the pool goes, its queued
  // handlers are destroyed and the chain ends.
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx, w->period);
  timer->async_wait([w, timer](const boost::system::error_code& ec) {
    if (ec) return;
    w->tick(w);
  });
}

void Notifier::watch::tick(const std::shared_ptr<watch>& w) {
  std::shared_ptr<http::IoPool> pool = io.lock();
  if (!pool) return;
  bool all = true;
  for (auto& a : alive) all = a.exchange(false) && all;
  if (all) notifier->TrySend("WATCHDOG=1");
  for (size_t i = 0; i < pool->size(); i++) {
    boost::asio::post(pool->context(i), [w, i] { w->alive[i].store(true); });
  }
  schedule(w, pool->context(0));
}

std::shared_ptr<Notifier> Notifier::FromEnvironment() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return nullptr;
  base::Duration watchdog{0};
  if (auto usec = parsePositive(std::getenv("WATCHDOG_USEC"))) {
    const char* pid_text = std::getenv("WATCHDOG_PID");
    auto pid = parsePositive(pid_text);
    bool ours = pid_text == nullptr || *pid_text == '\0' || (pid && *pid == ::getpid());
    if (ours) {
      watchdog = std::chrono::duration_cast<base::Duration>(std::chrono::microseconds(*usec));
    }
  }
  return std::shared_ptr<Notifier>(new Notifier(name, watchdog));
}

Notifier::Notifier(std::string name, base::Duration watchdog)
    : name_(std::move(name)), watchdog_(watchdog) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error Notifier::Send(std::string_view state) { return send(state, 0); }

base::Error Notifier::TrySend(std::string_view state) { return send(state, MSG_DONTWAIT); }

base::Error Notifier::send(std::string_view state, int flags) {
  auto fail = [&](int err) {
    return base::Error::New("notify socket " + name_ + ": " + base::ErrnoText(err));
  };
  if (fd_ < 0) return fail(EBADF);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name_.size() >= sizeof addr.sun_path || (name_[0] != '/' && name_[0] != '@')) {
    return fail(EINVAL);
  }
  name_.copy(addr.sun_path, name_.size());
  if (name_[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  // An abstract name has no terminating NUL: the length says where it ends.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() +
                                         (name_[0] == '/' ? 1 : 0));
  for (;;) {
    ssize_t n = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL | flags,
                         reinterpret_cast<const sockaddr*>(&addr), len);
    if (n >= 0) return {};
    if (errno != EINTR) return fail(errno);
  }
}

void Notifier::StartWatchdog(const std::shared_ptr<http::IoPool>& io) {
  if (watchdog_.count() <= 0 || !io || io->size() == 0) return;
  auto w = std::make_shared<watch>();
  w->notifier = shared_from_this();
  w->io = io;
  w->period = watchdog_ / 2;
  w->alive = std::vector<std::atomic<bool>>(io->size());
  // The first tick sends the first probes at once.
  boost::asio::post(io->context(0), [w] { w->tick(w); });
}

}  // namespace tarvelo
