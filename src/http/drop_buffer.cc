/*
 * Keeps one lazily allocated buffer per thread, so the returned span dies with its thread.
 */
#include "http/drop_buffer.h"

#include <memory>

namespace http {

std::span<char> DropBuffer() {
  constexpr size_t kSize = 64 * 1024;
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique<char[]>(kSize);
  return {buf.get(), kSize};
}

}  // namespace http
