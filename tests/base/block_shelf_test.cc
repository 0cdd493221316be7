#include "base/block_shelf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "base/shelf_allocator.h"

namespace base {
namespace {

// That blocks are freed is left to the sanitizer build's leak check: it
// fails a test whose threads end with a block neither freed nor on the shelf
// of a thread still running.

TEST(BlockShelfTest, GivesABlockBackToTheNextRequestOfItsClass) {
  // Sizes 97 to 112 share a class; the block fits the largest of them.
  void* block = TakeBlock(100);
  std::memset(block, 1, 100);
  GiveBlock(block, 100);
  void* again = TakeBlock(112);
  EXPECT_EQ(again, block);
  std::memset(again, 2, 112);
  // Another class gets another block.
  void* other = TakeBlock(113);
  EXPECT_NE(other, again);
  GiveBlock(other, 113);
  GiveBlock(again, 112);
}

// Takes `count` blocks of `size`, gives them all back in the order taken,
// and takes as many again. The shelf hands out the blocks it kept, the last
// given first, before anything comes from the general allocator. Returns how
// many that were (0 when the second burst starts with a new block), or -1
// when it starts with a given block but not in that order.
int KeptOfABurst(int count, std::size_t size) {
  std::vector<void*> first;
  std::vector<void*> second;
  for (int i = 0; i < count; ++i) first.push_back(TakeBlock(size));
  for (void* block : first) GiveBlock(block, size);
  for (int i = 0; i < count; ++i) second.push_back(TakeBlock(size));
  for (void* block : second) GiveBlock(block, size);
  const auto last_kept = std::find(first.begin(), first.end(), second.front());
  if (last_kept == first.end()) return 0;
  const int kept = static_cast<int>(last_kept - first.begin()) + 1;
  for (int i = 0; i < kept; ++i) {
    if (second[static_cast<std::size_t>(i)] !=
        first[static_cast<std::size_t>(kept - 1 - i)]) {
      return -1;
    }
  }
  return kept;
}

// Memory taken in a burst is returned but for a few blocks per class, so
// that an idle server gives back what a busy moment took.
TEST(BlockShelfThreadTest, KeepsAFewBlocksPerClassWhateverTheBurst) {
  int kept_of_small_burst = 0;
  int kept_of_large_burst = 0;
  // A thread of its own starts with empty shelves.
  std::thread fresh([&] {
    kept_of_small_burst = KeptOfABurst(64, 256);
    kept_of_large_burst = KeptOfABurst(1000, 256);
  });
  fresh.join();
  EXPECT_GT(kept_of_small_burst, 0);
  EXPECT_LT(kept_of_small_burst, 64);
  EXPECT_EQ(kept_of_large_burst, kept_of_small_burst);
}

// A connection's memory may be given back on a thread that did not take it;
// the block then serves that thread.
TEST(BlockShelfThreadTest, BlockGivenBackOnAnotherThreadServesThatThread) {
  constexpr std::size_t kSize = 4096;
  std::vector<void*> taken;
  std::thread taker([&taken] {
    for (int i = 0; i < 4; ++i) {
      taken.push_back(TakeBlock(kSize));
      std::memset(taken.back(), 'a' + i, kSize);
    }
  });
  taker.join();
  std::vector<void*> reused;
  std::thread giver([&] {
    for (void* block : taken) GiveBlock(block, kSize);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      reused.push_back(TakeBlock(kSize));
      std::memset(reused.back(), 'z', kSize);
    }
    for (void* block : reused) GiveBlock(block, kSize);
  });
  giver.join();
  EXPECT_EQ(reused, std::vector<void*>(taken.rbegin(), taken.rend()));
}

// A container over the shelf allocator takes the block that the last one of
// its size class gave back, not a new one from the general allocator.
TEST(ShelfAllocatorTest, ContainersReuseShelvedBlocks) {
  const char* first = nullptr;
  {
    ShelfString text(100, 'a');  // 101 bytes: the class of 97 to 112
    first = text.data();
  }
  ShelfString again(105, 'b');
  EXPECT_EQ(again.data(), first);
}

// The shelf tells AddressSanitizer which of its blocks are out of use, so
// that the sanitizer build still catches the faults that the general
// allocator would show it.
#if defined(__SANITIZE_ADDRESS__)
#define VESKARA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESKARA_TEST_ASAN 1
#endif
#endif
#ifdef VESKARA_TEST_ASAN
TEST(BlockShelfDeathTest, AddressSanitizerSeesUsesOfShelvedBlocks) {
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile char*>(TakeBlock(64));
        GiveBlock(const_cast<char*>(block), 64);
        block[8] = 'x';
      },
      "use-after-poison");
  // Past the size asked, though still inside the block of its class.
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile char*>(TakeBlock(100));
        block[100] = 'x';
      },
      "use-after-poison");
  // A block reused for a smaller size is cut to it again.
  EXPECT_DEATH(
      {
        GiveBlock(TakeBlock(112), 112);
        auto* block = static_cast<volatile char*>(TakeBlock(97));
        block[104] = 'x';
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace base
