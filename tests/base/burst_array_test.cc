#include "base/burst_array.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace base {
namespace {

// Values that tell their place, so that a value lost or moved in a growth
// shows as the wrong number at its index.
uint64_t ValueAt(std::size_t i) { return i * 2654435761u + 7; }

// Growing one value at a time, by Append and by Resize, the array keeps
// every value it had as it moves from the heap to pages of its own and
// grows there, and a moved array keeps them too.
TEST(BurstArrayTest, KeepsItsValuesAsItGrowsPastTheHeap) {
  constexpr std::size_t kPastHeap =
      3 * BurstStorage::kHeapBytes / sizeof(uint64_t) + 5;
  struct Case {
    const char* how;
    void (*grow)(BurstArray<uint64_t>&, std::size_t count);
  };
  const Case cases[] = {
      {"push_back",
       [](BurstArray<uint64_t>& a, std::size_t count) {
         for (std::size_t i = 0; i < count; ++i) a.push_back(ValueAt(i));
       }},
      {"Append in odd pieces",
       [](BurstArray<uint64_t>& a, std::size_t count) {
         uint64_t piece[997];
         for (std::size_t i = 0; i < count;) {
           std::size_t n = 0;
           for (; n < 997 && i + n < count; ++n) piece[n] = ValueAt(i + n);
           a.Append(piece, n);
           i += n;
         }
       }},
      {"Resize in doubling steps",
       [](BurstArray<uint64_t>& a, std::size_t count) {
         for (std::size_t size = 1; a.size() < count;) {
           const std::size_t from = a.size();
           size = std::min(count, size * 2);
           a.Resize(size);
           for (std::size_t i = from; i < size; ++i) a[i] = ValueAt(i);
         }
       }},
  };
  for (const Case& c : cases) {
    BurstArray<uint64_t> grown;
    c.grow(grown, kPastHeap);
    BurstArray<uint64_t> array = std::move(grown);
    EXPECT_TRUE(grown.empty()) << c.how;
    ASSERT_EQ(array.size(), kPastHeap) << c.how;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kPastHeap; ++i) wrong += array[i] != ValueAt(i);
    EXPECT_EQ(wrong, 0u) << c.how;
    array.Clear();
    EXPECT_TRUE(array.empty()) << c.how;
    // A cleared array starts again in the heap.
    array.push_back(1);
    EXPECT_EQ(array[0], 1u) << c.how;
  }
}

}  // namespace
}  // namespace base
