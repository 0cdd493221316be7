#include "base/block_shelf.h"

#include <array>
#include <new>

// AddressSanitizer cannot see inside the shelf: to it a shelved block is
// still allocated. So the shelf tells it itself, marking a block unusable
// while it waits on a shelf and the bytes past the size asked for while it
// is in use; a use after giving a block back, or past its end, is then
// reported as it would be for the general allocator. (GCC names the
// sanitizer by a macro, clang by a feature.)
#if defined(__SANITIZE_ADDRESS__)
#define VESKARA_POISON_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESKARA_POISON_BLOCKS 1
#endif
#endif
#ifdef VESKARA_POISON_BLOCKS
#include <sanitizer/asan_interface.h>
#endif

// ThreadSanitizer needs nothing of the kind, so the shelf runs there too: a
// block moves between threads only together with what owns it, through a
// hand-over that ThreadSanitizer watches, and each shelf belongs to one
// thread. A use of a block on one thread after another gave it back has no
// such hand-over to the writes of the block's next owner, and the first of
// them that meets the stale use is reported as a race.

namespace base {
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kLargest = 8192;
constexpr int kKeep = 16;

struct FreeBlock {
  FreeBlock* next;
};

// Marks `size` bytes of the block from `from` on as unusable, or the first
// `size` bytes as usable again.
void Poison([[maybe_unused]] void* block, [[maybe_unused]] std::size_t from,
            [[maybe_unused]] std::size_t size) {
#ifdef VESKARA_POISON_BLOCKS
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + from, size);
#endif
}
void Unpoison([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size) {
#ifdef VESKARA_POISON_BLOCKS
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
}

struct Shelf {
  FreeBlock* top = nullptr;
  int count = 0;
};

// Every size of a class gets a block of the class's largest size, so that
// a block fits whichever request of the class takes it next.
std::size_t ClassOf(std::size_t size) { return (size - 1) / kGranule; }
std::size_t ClassSize(std::size_t size) {
  return (ClassOf(size) + 1) * kGranule;
}

struct Shelves {
  std::array<Shelf, kLargest / kGranule> by_size;
  void Release() noexcept {
    for (std::size_t c = 0; c < by_size.size(); ++c) {
      Shelf& shelf = by_size[c];
      while (FreeBlock* block = shelf.top) {
        Unpoison(block, (c + 1) * kGranule);
        shelf.top = block->next;
        ::operator delete(block);
      }
      shelf.count = 0;
    }
  }
  ~Shelves() { Release(); }
};

thread_local Shelves shelves;

bool Shelved(std::size_t size) { return size > 0 && size <= kLargest; }

}  // namespace

void* TakeBlock(std::size_t size) {
  if (!Shelved(size)) return ::operator new(size);
  const std::size_t class_size = ClassSize(size);
  Shelf& shelf = shelves.by_size[ClassOf(size)];
  void* block;
  if (FreeBlock* top = shelf.top) {
    Unpoison(top, class_size);
    shelf.top = top->next;
    --shelf.count;
    block = top;
  } else {
    block = ::operator new(class_size);
  }
  Poison(block, size, class_size - size);
  return block;
}

void GiveBlock(void* block, std::size_t size) noexcept {
  if (!Shelved(size)) {
    ::operator delete(block);
    return;
  }
  const std::size_t class_size = ClassSize(size);
  Unpoison(block, class_size);
  Shelf& shelf = shelves.by_size[ClassOf(size)];
  if (shelf.count == kKeep) {
    ::operator delete(block);
    return;
  }
  shelf.top = new (block) FreeBlock{shelf.top};
  ++shelf.count;
  Poison(block, 0, class_size);
}

void ReleaseShelvedBlocks() noexcept { shelves.Release(); }

}  // namespace base
