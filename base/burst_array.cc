/*
 * Grows and frees the storage of a BurstArray: up to kHeapBytes through realloc, and beyond that
 * in anonymous private mappings that mremap enlarges. Whether storage is mapped is judged from
 * bytes_ alone, so bytes_ exceeds kHeapBytes exactly when data_ came from mmap.
 */
#include "base/burst_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace base {
namespace {

std::size_t WholePages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 262145 bytes round up to 266240.
  return (bytes + page - 1) / page * page;
}

}  // namespace

void BurstStorage::Grow(std::size_t bytes, std::size_t used) {
  if (bytes <= bytes_) return;
  if (bytes <= kHeapBytes) {
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    bytes_ = bytes;
    return;
  }
  bytes = WholePages(bytes);
  if (mapped()) {
    // The kernel moves the pages if it must, never their contents.
    void* grown = mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = grown;
    bytes_ = bytes;
    return;
  }
  void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  // Moving from the heap to a mapping happens once, and only the used bytes are copied before the
  // heap block is freed.
  if (used > 0) std::memcpy(mapping, data_, used);
  std::free(data_);
  data_ = mapping;
  bytes_ = bytes;
}

void BurstStorage::Free() noexcept {
  if (mapped()) {
    munmap(data_, bytes_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  bytes_ = 0;
}

}  // namespace base
