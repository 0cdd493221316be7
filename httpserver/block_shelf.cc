#include "httpserver/block_shelf.h"

#include <array>
#include <new>

namespace httpserver {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under the sanitizers every block comes from the allocator they watch, so
// that a block used after it was given back is still caught.
constexpr bool kShelve = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kShelve = false;
#else
constexpr bool kShelve = true;
#endif
#else
constexpr bool kShelve = true;
#endif

constexpr std::size_t kGranule = 16;
constexpr std::size_t kLargest = 8192;
constexpr int kKeep = 16;

struct FreeBlock {
  FreeBlock* next;
};

struct Shelf {
  FreeBlock* top = nullptr;
  int count = 0;
};

struct Shelves {
  std::array<Shelf, kLargest / kGranule> by_size;
  ~Shelves() {
    for (Shelf& shelf : by_size) {
      while (FreeBlock* block = shelf.top) {
        shelf.top = block->next;
        ::operator delete(block);
      }
    }
  }
};

thread_local Shelves shelves;

bool Shelved(std::size_t size) {
  return kShelve && size > 0 && size <= kLargest;
}

// Every size of a class gets a block of the class's largest size, so that
// a block fits whichever request of the class takes it next.
std::size_t ClassOf(std::size_t size) { return (size - 1) / kGranule; }

}  // namespace

void* TakeBlock(std::size_t size) {
  if (!Shelved(size)) return ::operator new(size);
  Shelf& shelf = shelves.by_size[ClassOf(size)];
  if (FreeBlock* block = shelf.top) {
    shelf.top = block->next;
    --shelf.count;
    return block;
  }
  return ::operator new((ClassOf(size) + 1) * kGranule);
}

void GiveBlock(void* block, std::size_t size) noexcept {
  if (!Shelved(size)) {
    ::operator delete(block);
    return;
  }
  Shelf& shelf = shelves.by_size[ClassOf(size)];
  if (shelf.count == kKeep) {
    ::operator delete(block);
    return;
  }
  shelf.top = new (block) FreeBlock{shelf.top};
  ++shelf.count;
}

}  // namespace httpserver
