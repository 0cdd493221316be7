#ifndef VESKARA_BASE_SHELF_ALLOCATOR_H_
#define VESKARA_BASE_SHELF_ALLOCATOR_H_

#include <cstddef>
#include <string>

#include "base/block_shelf.h"

namespace base {

// A standard allocator over the thread's block shelf, for what a request
// builds and drops again (its header fields, the open file it shares, a
// small file's bytes): their memory comes back at the next request instead
// of from the general allocator. Blocks of up to 8 KiB are shelved, larger
// ones go to the general allocator as before, and blocks come 16-byte
// aligned, so no type of stricter alignment may use it.
//   std::vector<int, base::ShelfAllocator<int>> numbers;
template <typename T>
class ShelfAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  ShelfAllocator() = default;
  template <typename U>
  ShelfAllocator(const ShelfAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(TakeBlock(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    GiveBlock(block, n * sizeof(T));
  }

  // Any one shelf allocator may free what another took.
  template <typename U>
  bool operator==(const ShelfAllocator<U>&) const noexcept {
    return true;
  }
};

// Text that a request builds and drops again.
using ShelfString =
    std::basic_string<char, std::char_traits<char>, ShelfAllocator<char>>;

}  // namespace base

#endif  // VESKARA_BASE_SHELF_ALLOCATOR_H_
