#include "httpserver/read_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <span>
#include <string>

#include "base/block_shelf.h"

namespace httpserver {
namespace {

constexpr size_t kChunk = ReadBuffer::kChunk;
constexpr size_t kNoLimit = size_t{1} << 30;

// Copies `bytes` into the free room, as a read from the socket would.
void Receive(ReadBuffer& buffer, const std::string& bytes) {
  const std::span<char> space = buffer.Space(bytes.size());
  ASSERT_EQ(space.size(), bytes.size());
  bytes.copy(space.data(), bytes.size());
  buffer.Commit(bytes.size());
}

// Random reads and uses against a plain string: whatever the buffer does
// with its storage, it holds exactly the bytes read and not yet used, and
// the room it offers is never empty nor past the limit asked.
TEST(ReadBufferTest, HoldsWhatWasReadAndNotUsed) {
  std::mt19937 random(7);
  auto below = [&random](size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
  };
  ReadBuffer buffer;
  std::string pending;
  char next = 'a';
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    switch (below(4)) {
      case 0:
      case 1: {
        const size_t limit = 1 + below(3 * kChunk);
        const std::span<char> space = buffer.Space(limit);
        ASSERT_GT(space.size(), 0u);
        ASSERT_LE(space.size(), limit);
        const size_t n = 1 + below(space.size());
        for (size_t i = 0; i < n; ++i) {
          space[i] = next;
          pending += next;
          next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        }
        buffer.Commit(n);
        break;
      }
      case 2: {
        const size_t n = pending.empty() ? 0 : below(pending.size() + 1);
        buffer.Consume(n);
        pending.erase(0, n);
        break;
      }
      case 3:
        buffer.Shrink();
        break;
    }
    ASSERT_EQ(buffer.view(), pending);
    ASSERT_EQ(buffer.empty(), pending.empty());
  }
}

TEST(ReadBufferTest, GrowsOnlyWhenPendingBytesFillIt) {
  ReadBuffer buffer;
  EXPECT_EQ(buffer.Space(kNoLimit).size(), kChunk);
  const std::string head(kChunk, 'h');
  Receive(buffer, head);
  // Full with nothing used: the storage doubles.
  EXPECT_EQ(buffer.Space(kNoLimit).size(), kChunk);
  EXPECT_EQ(buffer.view(), head);
  Receive(buffer, std::string(kChunk, 'b'));
  // Full again, but the front was used: the rest moves down instead.
  buffer.Consume(kChunk + 100);
  EXPECT_EQ(buffer.Space(kNoLimit).size(), kChunk + 100);
  EXPECT_EQ(buffer.view(), std::string(kChunk - 100, 'b'));
}

// Thousands of idle connections must cost no buffers: once every byte is
// used, the storage goes back to the shelf.
TEST(ReadBufferTest, GivesItsStorageBackWhenEmpty) {
  ReadBuffer buffer;
  const char* storage = buffer.Space(kNoLimit).data();
  Receive(buffer, "GET / HTTP/1.1\r\n");
  buffer.Shrink();
  EXPECT_EQ(buffer.view(), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(buffer.view().data(), storage);

  buffer.Consume(buffer.view().size());
  buffer.Shrink();
  void* block = base::TakeBlock(kChunk);
  EXPECT_EQ(block, storage) << "the storage was not given back";
  base::GiveBlock(block, kChunk);
  // Reading again takes fresh storage.
  Receive(buffer, "Host: x\r\n");
  EXPECT_EQ(buffer.view(), "Host: x\r\n");
}

// A head of a megabyte makes the storage grow; once what is pending fits
// one chunk again, the rest goes back.
TEST(ReadBufferTest, ShrinksBackToAChunkAfterALongHead) {
  ReadBuffer buffer;
  for (int i = 0; i < 4; ++i) Receive(buffer, std::string(kChunk, 'h'));
  Receive(buffer, "next");
  buffer.Consume(4 * kChunk);
  buffer.Shrink();
  EXPECT_EQ(buffer.view(), "next");
  EXPECT_EQ(buffer.Space(kNoLimit).size(), kChunk - 4);
}

}  // namespace
}  // namespace httpserver
