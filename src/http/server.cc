#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <future>
#include <utility>

#include "base/duration.h"
#include "base/file.h"
#include "http/draining_buffer.h"
#include "http/netaddr.h"
#include "http/server_conn.h"
#include "http/server_core.h"
#include "http/socket_stream.h"
#include "tls/session.h"

namespace http {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

const base::Error kServerClosed = base::Error::New("http: Server closed");
const base::Error kShutdownTimeout = base::Error::New("http: shutdown deadline passed");

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::seconds(1);
// Connections taken at once after each wait of the accept loop. The loop
// runs on an I/O thread, and its wait ends behind every busy connection of
// that thread: one connection per wait would let new clients queue for
// seconds behind bulk transfers (1,000 clients arriving at a busy server
// were being accepted over 20 s). A batch costs about what a bulk
// transfer's turn does.
constexpr int kAcceptBatch = 64;

// Accept failures that mean the listening socket itself is gone.
bool permanentAcceptError(int err) {
  return err == EBADF || err == ENOTSOCK || err == EINVAL || err == EOPNOTSUPP;
}

std::string acceptErrorText(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? base::ErrnoText(ec.value())
                                                           : ec.message();
}

// Options every connection needs, set once on the listening socket: Linux
// copies them to each socket it accepts.
void setConnectionOptions(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ReportInputLeft(fd);
}

bool optionOn(int fd, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, IPPROTO_TCP, name, &v, &len) == 0 && v != 0;
}

}  // namespace

// One listening socket and its accept loop.
struct ListenLoop {
  ListenLoop(const asio::any_io_executor& ex) : acceptor(ex), backoff(ex) {}
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();
  asio::steady_timer backoff;
  std::string addr;
  bool use_tls = false;
  bool closed = false;  // on the strand: Close/Shutdown ran
  // Whether accepted sockets come with the listening socket's options
  // (checked on the first one), or each needs them set.
  enum class Options { kUnknown, kInherited, kSetEach } options = Options::kUnknown;
  std::promise<base::Error> done;
};

ServerCore::ServerCore(ServerConfig config) : cfg_(std::move(config)), io_(cfg_.io) {
  if (!io_) io_ = std::make_shared<IoPool>(0, cfg_.error_log);
}

ServerCore::~ServerCore() {
  // Close only posts the work, so Wait must follow: connections and their completion handlers use
  // this object through a plain reference or pointer.
  Close();
  Wait();
}

void ServerCore::LogPanic(std::string_view remote, std::exception_ptr e) const {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  Log("http: panic serving " + std::string(remote) + ": " + what);
}

void ServerCore::Log(std::string_view line) const {
  if (cfg_.error_log) {
    cfg_.error_log(line);
    return;
  }
  // The newline is joined on first so that text and line end go out in one write.
  std::string s(line);
  s.push_back('\n');
  ssize_t rc = ::write(2, s.data(), s.size());
  (void)rc;
}

base::Error ServerCore::Serve(Listener ln, bool use_tls) {
  if (use_tls && !cfg_.tls) {
    ln.Close();
    return base::Error::New("http: ServeTLS needs a TLS context");
  }
  if (!cfg_.handler) {
    ln.Close();
    return base::Error::New("http: no handler");
  }
  if (!ln.IsOpen()) return base::Error::New("http: Serve on a closed listener");
  auto loop = std::make_shared<ListenLoop>(asio::make_strand(io_->Next()));
  loop->addr = ln.Addr();
  loop->use_tls = use_tls;
  std::future<base::Error> done = loop->done.get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      ln.Close();
      return kServerClosed;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(ln.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    loop->protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    loop->acceptor.assign(loop->protocol, ln.fd(), ec);
    if (!ec) loop->acceptor.non_blocking(true, ec);  // for acceptWaiting
    if (ec) return base::Error::New("http: " + ec.message());
    setConnectionOptions(ln.fd());
    ln.Release();
    listeners_.insert(loop);
  }
  asio::co_spawn(loop->acceptor.get_executor(), acceptLoop(loop),
                 [loop](std::exception_ptr e, base::Error err) {
                   if (e) err = base::Error::New("http: accept loop failed");
                   loop->done.set_value(err);
                 });
  base::Error err = done.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.erase(loop);
    cv_.notify_all();
  }
  return err;
}

awaitable<base::Error> ServerCore::acceptLoop(std::shared_ptr<ListenLoop> l) {
  asio::steady_timer::duration delay{0};
  // The listening socket's readiness is reported when a connection arrives,
  // not while some wait: the loop waits for it only once it has found the
  // queue empty, and takes connections without waiting before that (at the
  // start, and after a full batch or a failure).
  bool drained = false;
  for (;;) {
    std::string failure;
    try {
      if (drained) {
        auto [ec] = co_await l->acceptor.async_wait(tcp::acceptor::wait_read, kToken);
        if (l->closed) co_return kServerClosed;
        if (ec) {
          failure = "accept tcp " + l->addr + ": accept4: " + acceptErrorText(ec);
          if (ec == asio::error::bad_descriptor) co_return base::Error::New(failure);
        }
      } else {
        // After a full batch: the thread's connections have their turn
        // before the next one.
        co_await asio::post(l->acceptor.get_executor(), asio::use_awaitable);
        if (l->closed) co_return kServerClosed;
      }
      if (failure.empty()) {
        int err = 0;
        int taken = 0;
        while (taken < kAcceptBatch && (err = acceptWaiting(*l)) == 0) taken++;
        drained = err == EAGAIN || err == EWOULDBLOCK;
        if (taken > 0) delay = {};
        if (err != 0 && !drained) {
          failure = "accept tcp " + l->addr + ": accept4: " + base::ErrnoText(err);
          if (permanentAcceptError(err)) co_return base::Error::New(failure);
        }
      }
    } catch (const std::exception& e) {
      // Handing the connection to its thread failed (no memory); the
      // client has been dropped.
      failure = "accept tcp " + l->addr + ": " + e.what();
    }
    if (failure.empty()) continue;
    drained = false;  // the connection that failed may still be waiting
    delay = delay.count() == 0 ? asio::steady_timer::duration(kFirstBackoff)
                               : std::min<asio::steady_timer::duration>(delay * 2, kMaxBackoff);
    Log("http: Accept error: " + failure + "; retrying in " + base::FormatDuration(delay));
    l->backoff.expires_after(delay);
    co_await l->backoff.async_wait(kToken);
    if (l->closed) co_return kServerClosed;
  }
}

// The count of one connection on its way to its thread. Whoever holds it
// last ends it: startConn when it enters the connection in conns_ (in the
// same step, so Wait never sees neither) or drops it, or the context that
// destroys the handler without running it.
class ServerCore::Starting {
 public:
  explicit Starting(ServerCore& core) : core_(&core) {
    std::lock_guard<std::mutex> lock(core.mu_);
    core.starting_++;
    core.peak_conns_ = std::max(core.peak_conns_, core.conns_.size() + core.starting_);
  }
  Starting(Starting&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  Starting& operator=(Starting&&) = delete;
  ~Starting() {
    if (!core_) return;
    std::lock_guard<std::mutex> lock(core_->mu_);
    core_->starting_--;
    core_->cv_.notify_all();
  }
  // With mu_ held, once the connection is in conns_.
  void EndLocked() {
    core_->starting_--;
    core_ = nullptr;
  }

 private:
  ServerCore* core_;
};

int ServerCore::acceptWaiting(ListenLoop& l) {
  sockaddr_storage peer{};
  socklen_t len;
  int fd;
  do {
    // A client that reset before it was taken in leaves the queue: the
    // next one may be there.
    len = sizeof peer;
    fd = ::accept4(l.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                   SOCK_CLOEXEC);
  } while (fd < 0 && (errno == ECONNABORTED || errno == EPROTO || errno == EINTR));
  if (fd < 0) return errno;
  if (l.options == ListenLoop::Options::kUnknown) {
    l.options = optionOn(fd, TCP_NODELAY) && optionOn(fd, TCP_INQ) ? ListenLoop::Options::kInherited
                                                                   : ListenLoop::Options::kSetEach;
  }
  if (l.options == ListenLoop::Options::kSetEach) setConnectionOptions(fd);
  // The connection's context has one thread of its own, which makes it an
  // implicit strand: an explicit one would only add a lock and a queue to
  // every resumption.
  asio::io_context& ctx = io_->Next();
  tcp::socket sock(ctx);
  boost::system::error_code ec;
  sock.assign(l.protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec.value();
  }
  // If this throws (no memory), the handler goes with its socket and its
  // count, and the loop pauses as for any accept failure.
  asio::post(ctx, [this, starting = Starting(*this), sock = std::move(sock), use_tls = l.use_tls,
                   accepted = AcceptedSocket{
                       .remote_addr = SockaddrString(reinterpret_cast<sockaddr*>(&peer), len),
                       .reports_input_left = true}]() mutable {
    startConn(std::move(starting), std::move(sock), use_tls, std::move(accepted));
  });
  return 0;
}

void ServerCore::startConn(Starting starting, tcp::socket sock, bool use_tls,
                           AcceptedSocket accepted) {
  std::shared_ptr<SocketStream> stream;
  std::shared_ptr<ServerConn> conn;
  bool entered = false;
  try {
    if (use_tls) {
      stream = makeTLSStream(std::move(sock), std::move(accepted));
      if (!stream) return;
    } else {
      stream = std::make_shared<SocketStream>(std::move(sock), std::move(accepted));
    }
    conn = std::make_shared<ServerConn>(*this, stream);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      conns_.insert(conn);
      entered = true;
      starting.EndLocked();
    }
    // The entry must exist before the coroutine starts, since it may end
    // (and erase it) at once.
    Spawn(conn);
  } catch (...) {
    // No memory for the connection's objects or its coroutine: the client
    // is dropped, and its entry goes, or Shutdown and Wait would wait for
    // it forever.
    if (entered) Ended(conn);
    LogPanic(stream ? stream->RemoteAddr() : accepted.remote_addr, std::current_exception());
  }
}

void ServerCore::Spawn(const std::shared_ptr<ServerConn>& conn) {
  if (spawn_hook_) spawn_hook_();
  asio::co_spawn(conn->executor(), conn->Run(), [this, conn](std::exception_ptr, bool parked) {
    // A parked connection lives on in its wait, which spawns it again.
    if (!parked) Ended(conn);
  });
}

void ServerCore::Ended(const std::shared_ptr<ServerConn>& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(conn);
  cv_.notify_all();
}

std::shared_ptr<SocketStream> ServerCore::makeTLSStream(tcp::socket sock,
                                                        AcceptedSocket&& accepted) {
  auto session = tls::ServerSession::New(cfg_.tls, sock.native_handle());
  if (!session.ok()) {
    Log("http: TLS handshake error from " + accepted.remote_addr + ": " + session.error().Text());
    return nullptr;
  }
  return std::make_shared<SocketStream>(std::move(sock), std::move(*session), std::move(accepted));
}

// The caller holds mu_. Each posted handler owns a reference to its loop, and closing the acceptor
// or cancelling the timer wakes whichever wait the loop is in.
void ServerCore::closeListeners() {
  for (const auto& l : listeners_) {
    asio::post(l->acceptor.get_executor(), [l] {
      l->closed = true;
      boost::system::error_code ec;
      l->acceptor.close(ec);
      l->backoff.cancel();
    });
  }
}

base::Error ServerCore::Shutdown(base::Time deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  shutting_down_.store(true);
  closeListeners();
  for (const auto& c : conns_) {
    asio::post(c->executor(), [c] { c->CloseIfIdle(); });
  }
  auto until = std::chrono::steady_clock::now() + deadline.Sub(base::Time::Now());
  bool done = cv_.wait_until(lock, until, [this] { return conns_.empty() && starting_ == 0; });
  return done ? base::Error() : kShutdownTimeout;
}

void ServerCore::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  shutting_down_.store(true);
  closeListeners();
  for (const auto& c : conns_) {
    asio::post(c->executor(), [c] { c->Abort(); });
  }
}

Server::ConnectionCounts ServerCore::TakeConnectionCounts() {
  std::lock_guard<std::mutex> lock(mu_);
  Server::ConnectionCounts c{.open = static_cast<int64_t>(conns_.size() + starting_),
                             .peak = static_cast<int64_t>(peak_conns_)};
  peak_conns_ = conns_.size() + starting_;
  return c;
}

void ServerCore::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return conns_.empty() && starting_ == 0 && listeners_.empty(); });
}

// ---------------------------------------------------------------------------

Server::Server(ServerConfig config) : core_(std::make_shared<ServerCore>(std::move(config))) {}

// Drops this reference to the core; when it is the last, the core's destructor closes everything
// and blocks until it has ended.
Server::~Server() = default;

base::Error Server::Serve(Listener ln) { return core_->Serve(std::move(ln), false); }

base::Error Server::ServeTLS(Listener ln) { return core_->Serve(std::move(ln), true); }

base::Error Server::Shutdown(base::Time deadline) { return core_->Shutdown(deadline); }

void Server::Close() { core_->Close(); }

Server::ConnectionCounts Server::TakeConnectionCounts() { return core_->TakeConnectionCounts(); }

}  // namespace http
