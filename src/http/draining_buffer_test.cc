#include "http/draining_buffer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair of loopback sockets on one context, the server end read
// with DrainingBuffer: into a buffer of its own, or (the parameter) into the
// space that a BufferSource gives.
class DrainingBufferTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(sock_);
    ASSERT_TRUE(ReportInputLeft(sock_.native_handle()));
    peer_.set_option(tcp::no_delay(true));
  }

  // Starts a read of at most max bytes.
  void startRead(size_t max) {
    result_.reset();
    buf_.assign(max, '\0');
    holding_ = false;
    BufferSource source{[](void* t) {
                          auto* self = static_cast<DrainingBufferTest*>(t);
                          EXPECT_FALSE(self->holding_) << "space taken twice";
                          self->holding_ = true;
                          return std::span<char>(self->buf_);
                        },
                        [](void* t) {
                          auto* self = static_cast<DrainingBufferTest*>(t);
                          EXPECT_TRUE(self->holding_) << "space put back that was not taken";
                          self->holding_ = false;
                        },
                        this};
    sock_.async_read_some(
        GetParam() ? DrainingBuffer(source) : DrainingBuffer(buf_.data(), buf_.size()),
        [this](boost::system::error_code ec, size_t n) {
          // A read that brought something holds its space; one that failed
          // has put it back.
          if (GetParam()) {
            EXPECT_EQ(holding_, !ec && n > 0);
          }
          result_ = ec ? "error: " + ec.message() : buf_.substr(0, n);
        });
  }
  // Runs the context until the read has completed, for at most 5 s.
  std::string finishRead() {
    ctx_.restart();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!result_ && std::chrono::steady_clock::now() < end) ctx_.run_one_for(10ms);
    return result_.value_or("(still waiting)");
  }
  void send(const std::string& s) { asio::write(peer_, asio::buffer(s)); }
  // Lets the reactor see what the peer sent while no read waits.
  void settle() {
    std::this_thread::sleep_for(20ms);
    ctx_.restart();
    ctx_.poll();
  }

  asio::io_context ctx_{1};
  tcp::socket sock_{ctx_};
  tcp::socket peer_{ctx_};
  std::string buf_;
  std::optional<std::string> result_;
  bool holding_ = false;  // the source's space is taken
};

INSTANTIATE_TEST_SUITE_P(OwnBufferOrSource, DrainingBufferTest, ::testing::Bool());

// Every way input can meet a read after a read that emptied the socket: the
// read never misses input that is there, and never returns before some is.
TEST_P(DrainingBufferTest, InputAfterAShortReadIsAlwaysRead) {
  send("ab");
  startRead(16);
  EXPECT_EQ(finishRead(), "ab");

  // Input that arrives while no read waits, seen by the reactor first.
  send("cd");
  settle();
  startRead(16);
  EXPECT_EQ(finishRead(), "cd");

  // Input that arrives while no read waits, not yet seen by the reactor.
  send("ef");
  std::this_thread::sleep_for(20ms);
  startRead(16);
  EXPECT_EQ(finishRead(), "ef");

  // A read that waits, then input. From a source, it holds no space while
  // it waits.
  startRead(16);
  ctx_.restart();
  ctx_.poll();
  EXPECT_FALSE(result_.has_value());
#ifdef TARVELO_DRAINING_READS
  EXPECT_FALSE(holding_);
#endif
  send("gh");
  EXPECT_EQ(finishRead(), "gh");

  // A read that fills its buffer leaves the rest for the next one.
  send("0123456789");
  settle();
  startRead(4);
  EXPECT_EQ(finishRead(), "0123");
  startRead(4);
  EXPECT_EQ(finishRead(), "4567");
  startRead(4);
  EXPECT_EQ(finishRead(), "89");

  // A read that empties the socket exactly.
  send("wxyz");
  settle();
  startRead(4);
  EXPECT_EQ(finishRead(), "wxyz");
  send("v");
  startRead(4);
  EXPECT_EQ(finishRead(), "v");

  // The end of the stream right behind the last input, both there before
  // the read.
  send("end");
  peer_.shutdown(tcp::socket::shutdown_send);
  settle();
  startRead(16);
  EXPECT_EQ(finishRead(), "end");
  startRead(16);
  EXPECT_EQ(finishRead(), "error: End of file");
}

// A peer that answers each message at once or after a pause, while the
// reader goes through its context between reads: any input left unseen would
// stall the exchange. The pauses bring reads that the reactor tries and that
// find nothing: from a source, each puts its space back (the source checks
// that no space is taken twice).
TEST_P(DrainingBufferTest, ExchangeNeverStalls) {
  constexpr int kRounds = 2000;
  std::thread peer([this] {
    std::mt19937 rng(7);
    char c;
    boost::system::error_code ec;
    for (int i = 0; i < kRounds && !ec; i++) {
      if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      // One message in one or two pieces.
      if (rng() % 4 == 0) {
        asio::write(peer_, asio::buffer("p", 1), ec);
        if (!ec) asio::write(peer_, asio::buffer("q", 1), ec);
      } else {
        asio::write(peer_, asio::buffer("pq", 2), ec);
      }
      if (!ec) asio::read(peer_, asio::buffer(&c, 1), ec);
    }
  });
  int stalled = 0;
  for (int i = 0; i < kRounds && stalled == 0; i++) {
    std::string got;
    while (got.size() < 2) {
      startRead(2 - got.size());
      std::string r = finishRead();
      if (r == "(still waiting)" || r.starts_with("error")) {
        stalled = i + 1;
        break;
      }
      got += r;
    }
    if (stalled == 0) asio::write(sock_, asio::buffer("r", 1));
    ctx_.restart();
    ctx_.poll();
  }
  if (stalled != 0) sock_.close();  // ends the peer's wait for the answer
  peer.join();
  EXPECT_EQ(stalled, 0) << "the exchange stalled in round " << stalled;
}

}  // namespace
}  // namespace http
