#ifndef VESKARA_BASE_BLOCK_SHELF_H_
#define VESKARA_BASE_BLOCK_SHELF_H_

#include <cstddef>

namespace base {

// Memory for the blocks that every request takes and gives back (coroutine
// frames, the read buffer, header fields; see base/shelf_allocator.h for
// standard containers). A freed block waits on its thread's shelf for
// the next request of that size instead of going back through the general
// allocator, which costs more than the rest of the request's own work. A
// shelf keeps only a few blocks per size, so that memory taken in a burst
// is still returned. Blocks may be given back on any thread.
void* TakeBlock(std::size_t size);
void GiveBlock(void* block, std::size_t size) noexcept;
// Gives the calling thread's shelved blocks back to the general allocator,
// so that a trim can return their pages once a burst is over.
void ReleaseShelvedBlocks() noexcept;

}  // namespace base

#endif  // VESKARA_BASE_BLOCK_SHELF_H_
