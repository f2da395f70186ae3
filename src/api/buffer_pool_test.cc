#include "api/buffer_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "api/payload.h"

namespace api {
namespace {

TEST(BufferPoolTest, ReusesBuffersAndKeepsABoundedNumberIdle) {
  BufferPool pool(1024, 2);
  char* first;
  {
    BufferPool::Buffer a = pool.Get();
    EXPECT_EQ(a.size(), 1024u);
    EXPECT_EQ(a.span().size(), 1024u);
    first = a.data();
  }
  EXPECT_EQ(pool.Idle(), 1u);
  {
    BufferPool::Buffer again = pool.Get();
    EXPECT_EQ(again.data(), first);  // reused
    EXPECT_EQ(pool.Idle(), 0u);
    BufferPool::Buffer b = pool.Get();
    BufferPool::Buffer c = pool.Get();
    BufferPool::Buffer moved = std::move(c);
    EXPECT_NE(b.data(), again.data());
  }
  EXPECT_EQ(pool.Idle(), 2u);  // the third one was freed
  EXPECT_EQ(pool.Lent(), 0u);
}

TEST(BufferPoolTest, ConcurrentUse) {
  BufferPool pool(4096, 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        BufferPool::Buffer b = pool.Get();
        b.span()[0] = static_cast<char>(i);
        b.span()[4095] = static_cast<char>(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.Idle(), 4u);
  EXPECT_GE(pool.Idle(), 1u);
}

// A thread that returns a buffer gets that very buffer back; other threads
// do not take it meanwhile. A thread that ends, and a pool that goes while a
// thread still keeps one of its buffers, lose nothing and free nothing twice.
TEST(BufferPoolTest, EachThreadKeepsItsOwnBuffer) {
  BufferPool pool(1024, 8);
  char* mine;
  {
    BufferPool::Buffer b = pool.Get();
    mine = b.data();
  }
  EXPECT_EQ(pool.Idle(), 1u);
  std::thread([&] {
    BufferPool::Buffer other = pool.Get();
    EXPECT_NE(other.data(), mine);  // kept for the main thread
    EXPECT_EQ(pool.Idle(), 1u);
  }).join();
  // The other thread's buffer went back to the shared ones when it ended.
  EXPECT_EQ(pool.Idle(), 2u);
  for (int i = 0; i < 3; i++) {
    BufferPool::Buffer b = pool.Get();
    EXPECT_EQ(b.data(), mine) << i;
  }

  // A pool that goes while this thread keeps one of its buffers: the next
  // buffer returned takes that one's place safely.
  std::optional<BufferPool::Buffer> held(pool.Get());
  {
    BufferPool second(512, 2);
    { BufferPool::Buffer b = second.Get(); }
    EXPECT_EQ(second.Idle(), 1u);
  }
  char* again = held->data();
  held.reset();
  EXPECT_EQ(pool.Get().data(), again);

  // A buffer outlives its pool.
  std::optional<BufferPool::Buffer> late;
  {
    BufferPool third(256, 1);
    late.emplace(third.Get());
  }
  late->span()[255] = 'x';
  late.reset();
}

TEST(PayloadTest, DiffersAtEveryStartAndIsNoFixedPattern) {
  auto a = NewPayload();
  auto b = NewPayload();
  ASSERT_EQ(a->size(), kPayloadSize);
  ASSERT_EQ(b->size(), kPayloadSize);
  EXPECT_NE(0, std::memcmp(a->data(), b->data(), kPayloadSize));
  // Roughly uniform bytes: every value appears, none far too often.
  std::vector<int> counts(256);
  for (char c : a->span()) counts[static_cast<unsigned char>(c)]++;
  for (int n : counts) {
    EXPECT_GT(n, 15000);
    EXPECT_LT(n, 17800);
  }
  // Its 256 KiB chunks are not copies of each other.
  EXPECT_NE(0, std::memcmp(a->data(), a->data() + 262144, 262144));
}

TEST(PayloadTest, ItsFileHoldsTheSameBytesAndIsOpenOnlyToThisProcess) {
  auto p = NewPayload();
  ASSERT_GE(p->fd(), 0);
  std::vector<char> got(kPayloadSize);
  size_t done = 0;
  while (done < got.size()) {
    ssize_t n = pread(p->fd(), got.data() + done, got.size() - done, static_cast<off_t>(done));
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(0, std::memcmp(got.data(), p->data(), kPayloadSize));
  EXPECT_EQ(FD_CLOEXEC, fcntl(p->fd(), F_GETFD) & FD_CLOEXEC);
  // No name in any directory: nothing else can open it.
  struct stat st {};
  ASSERT_EQ(0, fstat(p->fd(), &st));
  EXPECT_EQ(0u, st.st_nlink);
  EXPECT_EQ(static_cast<off_t>(kPayloadSize), st.st_size);
}

}  // namespace
}  // namespace api
