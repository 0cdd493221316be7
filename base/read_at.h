#ifndef VESKARA_BASE_READ_AT_H_
#define VESKARA_BASE_READ_AT_H_

#include <cstddef>
#include <cstdint>

#include "base/expected.h"

namespace base {

// Reads `size` bytes of the file at `offset` into `data` with pread, so the
// file's position stays where it was, and gives how many it read. Reads
// again after a short read and after an interrupted one. As read(2) does,
// it gives a short count where the file ends or where a read fails after
// some bytes came (those bytes count), and the errno only when nothing
// could be read because the first read failed (ESPIPE for a pipe, which has
// no offsets).
ErrnoOr<size_t> ReadAt(int fd, char* data, size_t size, int64_t offset);

}  // namespace base

#endif  // VESKARA_BASE_READ_AT_H_
