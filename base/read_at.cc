/*
 * Reads a file range with pread, retrying after interrupts and after short reads.
 */
#include "base/read_at.h"

#include <unistd.h>

#include <cerrno>

namespace base {

ErrnoOr<size_t> ReadAt(int fd, char* data, size_t size, int64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n =
        pread(fd, data + got, size - got,
              static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // An error after some bytes came ends the loop as end of file does, and those bytes are kept.
    if (n < 0 && got == 0) return Unexpected(errno);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace base
