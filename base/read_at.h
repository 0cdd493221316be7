#ifndef VESKARA_BASE_READ_AT_H_
#define VESKARA_BASE_READ_AT_H_

#include <cstddef>
#include <cstdint>

namespace base {

// How a ReadAt went.
struct ReadAtResult {
  size_t size = 0;  // bytes read into the buffer
  int error = 0;    // the errno of the read that failed; 0 for none
};

// Reads `size` bytes of the file at `offset` into `data` with pread, so the
// file's position stays where it was. Reads again after a short read and
// after an interrupted one; stops early only at the end of the file or at a
// read that fails, whose errno it reports (ESPIPE for a pipe, which has no
// offsets).
ReadAtResult ReadAt(int fd, char* data, size_t size, int64_t offset);

}  // namespace base

#endif  // VESKARA_BASE_READ_AT_H_
