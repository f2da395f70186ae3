/*
 * Turns refusal messages into kinds and back through one table, and keeps request counts in
 * per-thread slots. Download, Upload and Refused each fetch the calling thread's slot with mine(),
 * which takes the mutex only when the thread's cached slot belongs to another instance. Totals
 * takes the same mutex to walk the slots and adds them up while their owners may go on writing.
 */
#include "api/traffic.h"

namespace api {

namespace {

struct refusalName {
  std::string_view text;
  bool prefix;  // the message goes on with the limit
};

// Row order is the order of Refusal, since RefusalOf casts a row index to the enum and RefusalText
// indexes by it. kOther comes last and has no row.
constexpr std::array<refusalName, kRefusalKinds - 1> kRefusalNames = {{
    {"invalid token", false},
    {"token is for another account", false},
    {"rate limited", false},
    {"client address not allowed", false},
    {"signing keys expired", false},
    {"bytes above limit", true},
    {"body above limit", true},
    {"incomplete body", false},
}};

// Distinguishes instances, so that a thread's cached slot is never taken for
// the slot of another instance that reuses the address of a destroyed one.
std::atomic<uint64_t> next_id{1};

// The slot of the instance that this thread counted for last.
struct cachedSlot {
  uint64_t id = 0;
  void* slot = nullptr;
};
thread_local cachedSlot cached;

}  // namespace

Refusal RefusalOf(std::string_view message) {
  for (size_t i = 0; i < kRefusalNames.size(); i++) {
    const refusalName& r = kRefusalNames[i];
    if (r.prefix ? message.starts_with(r.text) : message == r.text) return static_cast<Refusal>(i);
  }
  return Refusal::kOther;
}

std::string_view RefusalText(Refusal r) {
  size_t i = static_cast<size_t>(r);
  return i < kRefusalNames.size() ? kRefusalNames[i].text : "other";
}

bool TrafficTotals::Empty() const { return *this == TrafficTotals{}; }

TrafficTotals TrafficTotals::operator-(const TrafficTotals& earlier) const {
  TrafficTotals d;
  d.requests = requests - earlier.requests;
  d.downloads = downloads - earlier.downloads;
  d.uploads = uploads - earlier.uploads;
  d.bytes_sent = bytes_sent - earlier.bytes_sent;
  d.bytes_received = bytes_received - earlier.bytes_received;
  for (size_t i = 0; i < kRefusalKinds; i++) d.refused[i] = refused[i] - earlier.refused[i];
  return d;
}

Traffic::Traffic() : id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}

Traffic::~Traffic() = default;

Traffic::slot& Traffic::mine() {
  // Ids start at 1, so the initial cached id of 0 matches no instance and a thread's first count
  // goes to lookUp().
  if (cached.id == id_) return *static_cast<slot*>(cached.slot);
  return lookUp();
}

// A thread that alternates between two instances comes here on each switch; by_thread_ then
// returns its existing slot, so no second one is made.
Traffic::slot& Traffic::lookUp() {
  std::lock_guard lock(mu_);
  slot*& s = by_thread_[std::this_thread::get_id()];
  if (s == nullptr) {
    slots_.push_back(std::make_unique<slot>());
    s = slots_.back().get();
  }
  cached = {id_, s};
  return *s;
}

void Traffic::Download(int64_t bytes_sent, bool complete) {
  slot& s = mine();
  s.add(kRequests, 1);
  if (complete) s.add(kDownloads, 1);
  s.add(kBytesSent, bytes_sent);
}

void Traffic::Upload(int64_t bytes_received, bool complete) {
  slot& s = mine();
  s.add(kRequests, 1);
  if (complete) s.add(kUploads, 1);
  s.add(kBytesReceived, bytes_received);
}

void Traffic::Refused(Refusal r, int64_t bytes_received) {
  slot& s = mine();
  s.add(kRequests, 1);
  // kRefusedFirst is 5, so kRateLimited (2) adds to counter 7; Totals maps back the same way.
  s.add(static_cast<counter>(kRefusedFirst + static_cast<size_t>(r)), 1);
  if (bytes_received != 0) s.add(kBytesReceived, bytes_received);
}

// A read that falls between the stores of one request can include that request but not yet its
// bytes.
TrafficTotals Traffic::Totals() const {
  std::lock_guard lock(mu_);
  std::array<int64_t, kCounters> sum{};
  for (const auto& s : slots_) {
    for (size_t i = 0; i < kCounters; i++) sum[i] += s->n[i].load(std::memory_order_relaxed);
  }
  TrafficTotals t;
  t.requests = sum[kRequests];
  t.downloads = sum[kDownloads];
  t.uploads = sum[kUploads];
  t.bytes_sent = sum[kBytesSent];
  t.bytes_received = sum[kBytesReceived];
  for (size_t i = 0; i < kRefusalKinds; i++) t.refused[i] = sum[kRefusedFirst + i];
  return t;
}

}  // namespace api
