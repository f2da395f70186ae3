#include "token/base64.h"

#include <array>

namespace token {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> DecodeMap(const char* alphabet) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; i++) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr std::array<uint8_t, 256> kStdDecode = DecodeMap(kStdAlphabet);
constexpr std::array<uint8_t, 256> kURLDecode = DecodeMap(kURLAlphabet);

std::string encode(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18 & 0x3f]);
    out.push_back(alphabet[v >> 12 & 0x3f]);
    out.push_back(alphabet[v >> 6 & 0x3f]);
    out.push_back(alphabet[v & 0x3f]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out.push_back(alphabet[v >> 18 & 0x3f]);
  out.push_back(alphabet[v >> 12 & 0x3f]);
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 0x3f]);
  } else if (pad) {
    out.push_back('=');
  }
  if (pad) out.push_back('=');
  return out;
}

base::Error corrupt(size_t at) {
  return base::Error::New("illegal base64 data at input byte " + std::to_string(at));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeStd(std::span<const uint8_t> data) { return encode(data, kStdAlphabet, true); }

std::string EncodeRawURL(std::span<const uint8_t> data) {
  return encode(data, kURLAlphabet, false);
}

// Works quantum by quantum (four characters, three bytes), so that the
// position reported for a fault is the one a reader of the text expects.
base::Result<std::vector<uint8_t>> DecodeStd(std::string_view src) {
  std::vector<uint8_t> dst;
  dst.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t q[4] = {0, 0, 0, 0};
    int qlen = 4;
    for (int j = 0; j < 4; j++) {
      if (si == src.size()) {
        if (j == 0) return dst;  // only line breaks were left
        return corrupt(si - j);  // a partial quantum without its padding
      }
      char in = src[si++];
      uint8_t v = kStdDecode[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (isNewline(in)) {
        j--;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: it must complete this quantum and end the input.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) si++;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        si++;
      }
      while (si < src.size() && isNewline(src[si])) si++;
      if (si < src.size()) return corrupt(si);
      qlen = j;
      break;
    }
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    dst.push_back(static_cast<uint8_t>(v >> 16));
    if (qlen >= 3) dst.push_back(static_cast<uint8_t>(v >> 8));
    if (qlen == 4) dst.push_back(static_cast<uint8_t>(v));
  }
  return dst;
}

std::optional<size_t> RawDecodedLen(size_t chars) {
  switch (chars % 4) {
    case 0:
      return chars / 4 * 3;
    case 2:
      return chars / 4 * 3 + 1;
    case 3:
      return chars / 4 * 3 + 2;
    default:
      return std::nullopt;
  }
}

bool DecodeRawURLStrict(std::string_view text, uint8_t* out) {
  if (!RawDecodedLen(text.size())) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint8_t a = kURLDecode[p[i]], b = kURLDecode[p[i + 1]], c = kURLDecode[p[i + 2]],
            d = kURLDecode[p[i + 3]];
    if ((a | b | c | d) & 0xc0) return false;  // kInvalid is the only value above 63
    uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    *out++ = static_cast<uint8_t>(v >> 16);
    *out++ = static_cast<uint8_t>(v >> 8);
    *out++ = static_cast<uint8_t>(v);
  }
  size_t rest = n - i;
  if (rest == 0) return true;
  uint8_t a = kURLDecode[p[i]], b = kURLDecode[p[i + 1]];
  uint8_t c = rest == 3 ? kURLDecode[p[i + 2]] : 0;
  if ((a | b | c) & 0xc0) return false;
  uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6;
  // The bits beyond the last whole byte must be zero, so that every byte
  // string has exactly one encoding.
  if (rest == 2) {
    if (v & 0xffff) return false;
    *out++ = static_cast<uint8_t>(v >> 16);
  } else {
    if (v & 0xff) return false;
    *out++ = static_cast<uint8_t>(v >> 16);
    *out++ = static_cast<uint8_t>(v >> 8);
  }
  return true;
}

std::optional<std::vector<uint8_t>> DecodeRawURLStrict(std::string_view text) {
  auto len = RawDecodedLen(text.size());
  if (!len) return std::nullopt;
  std::vector<uint8_t> out(*len);
  if (!DecodeRawURLStrict(text, out.data())) return std::nullopt;
  return out;
}

}  // namespace token
