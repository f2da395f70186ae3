// Traffic counts of the measurement API: what was measured and what was
// refused, for the periodic "traffic" record.
//
// Counting is on the request path, so it shares nothing between threads:
// every thread that counts owns one cache-line-aligned slot of running totals
// that only it writes (a relaxed load and store, no read-modify-write). Totals
// sums the slots for a reader on any thread; the sum of totals read at two
// moments is the traffic in between.
//
//   api::Traffic& t = server->traffic();
//   api::TrafficTotals before = t.Totals();
//   ...
//   api::TrafficTotals since = t.Totals() - before;
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace api {

// A measurement request's refusal, by the message that the client sees.
enum class Refusal : uint8_t {
  kInvalidToken,     // "invalid token"
  kOtherAccount,     // "token is for another account"
  kRateLimited,      // "rate limited"
  kNotAllowed,       // "client address not allowed"
  kKeysExpired,      // "signing keys expired"
  kBytesAboveLimit,  // "bytes above limit of N"
  kBodyAboveLimit,   // "body above limit of N"
  kIncompleteBody,   // "incomplete body"
  kOther,            // every other message
};
inline constexpr size_t kRefusalKinds = 9;

// The refusal that an error message names.
Refusal RefusalOf(std::string_view message);
// The message of a refusal, without the limit ("bytes above limit"); "other"
// for kOther.
std::string_view RefusalText(Refusal r);

// Running totals, or (as a difference) the counts of an interval.
struct TrafficTotals {
  int64_t requests = 0;                          // measurement requests answered or abandoned
  int64_t downloads = 0;                         // downloads that sent every byte asked for
  int64_t uploads = 0;                           // uploads read to their end and answered 200
  int64_t bytes_sent = 0;                        // download body bytes written
  int64_t bytes_received = 0;                    // upload body bytes read
  std::array<int64_t, kRefusalKinds> refused{};  // by Refusal

  int64_t Refused(Refusal r) const { return refused[static_cast<size_t>(r)]; }
  bool Empty() const;
  TrafficTotals operator-(const TrafficTotals& earlier) const;
  friend bool operator==(const TrafficTotals&, const TrafficTotals&) = default;
};

class Traffic {
 public:
  Traffic();
  ~Traffic();
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  // Counting one measurement request, on the calling thread's slot. A
  // transfer that broke off, or was abandoned, is not complete; its bytes
  // count all the same. A refused upload may have read bytes before.
  void Download(int64_t bytes_sent, bool complete);
  void Upload(int64_t bytes_received, bool complete);
  void Refused(Refusal r, int64_t bytes_received);

  // The totals since construction, summed over every thread's slot.
  TrafficTotals Totals() const;

 private:
  enum counter : size_t {
    kRequests,
    kDownloads,
    kUploads,
    kBytesSent,
    kBytesReceived,
    kRefusedFirst,
    kCounters = kRefusedFirst + kRefusalKinds,
  };
  struct alignas(64) slot {
    std::array<std::atomic<int64_t>, kCounters> n{};
    // Only the owning thread adds, so no read-modify-write is needed.
    void add(counter c, int64_t v) {
      n[c].store(n[c].load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
    }
  };

  slot& mine();
  slot& lookUp();

  const uint64_t id_;  // tells a thread's cached slot of this instance apart
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<slot>> slots_;              // guarded by mu_; never shrinks
  std::unordered_map<std::thread::id, slot*> by_thread_;  // guarded by mu_
};

}  // namespace api
