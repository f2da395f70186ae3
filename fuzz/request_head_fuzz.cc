// The quick parse of a request head: http::QuickParseHead, held to Beast's
// parser.
//
// Input: a byte choosing the size limit, then the bytes of a head. Every head
// that the quick parse takes, Beast's parser takes as well, given the same
// bytes in one piece, with the same method, target, version, keep-alive,
// length, Host count, fields and size. A head rebuilt from the input's
// printable bytes as a plain request (a token method, a target, HTTP/1.1, a
// few fields) is taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "http/testing/beast_head.h"

namespace {

constexpr size_t kLimits[] = {16, 64, 256, 8192, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = kLimits[data[0] % std::size(kLimits)];
  std::string_view in = fuzz::View(data + 1, size - 1);

  if (auto quick = http::testing::QuickHeadOf(in, limit)) {
    auto beast = http::testing::BeastHead(in, limit);
    FUZZ_CHECK(beast.has_value());
    FUZZ_CHECK(*quick == *beast);
  }

  // A plain head made of the input's bytes.
  std::string target = "/", value;
  for (unsigned char c : in) {
    if (c > 0x20 && c < 0x7f) target.push_back(static_cast<char>(c));
    if (c >= 0x20 && c < 0x7f) value.push_back(static_cast<char>(c));
  }
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: h\r\nX-Value: " + value +
                           "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  auto quick = http::testing::QuickHeadOf(head, 1 << 20);
  FUZZ_CHECK(quick.has_value());
  FUZZ_CHECK(quick == http::testing::BeastHead(head, 1 << 20));
  return 0;
}
