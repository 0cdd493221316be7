#include "base/read_at.h"

#include <unistd.h>

#include <cerrno>

namespace base {

ReadAtResult ReadAt(int fd, char* data, size_t size, int64_t offset) {
  ReadAtResult result;
  while (result.size < size) {
    const ssize_t n =
        pread(fd, data + result.size, size - result.size,
              static_cast<off_t>(offset) + static_cast<off_t>(result.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      break;
    }
    if (n == 0) break;
    result.size += static_cast<size_t>(n);
  }
  return result;
}

}  // namespace base
