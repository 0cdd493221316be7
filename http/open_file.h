#ifndef VESKARA_HTTP_OPEN_FILE_H_
#define VESKARA_HTTP_OPEN_FILE_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/expected.h"
#include "base/fd.h"
#include "base/shelf_allocator.h"

namespace http {

// Bytes read from an open file, kept alive by `hold` while they are used.
// A small file's bytes are read for one response and dropped after it, so
// they come off the thread's shelf.
struct FileBytes {
  std::shared_ptr<const base::ShelfString> hold;
  // Fewer bytes than asked for where the file ended first or a read failed.
  std::string_view view;
  // The errno when nothing could be read because the first read failed
  // (ESPIPE: no offsets), else 0. It stays beside an empty view rather than
  // in its place, since every reader takes the bytes there are, failed read
  // or not, and only a pipe needs telling apart.
  int error = 0;
};

// How a file is opened for a request: read-only, and without waiting where
// the name is a pipe or the like.
inline constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// A file opened for a request, with what examining it found. Responses that
// share an open share this object; its descriptor is closed when the last of
// them is complete. It never leaves the event loop that opened it.
class OpenFile {
 public:
  base::Fd fd;
  struct stat info {};

  // Files up to this size are read whole at the first read asked of them.
  static constexpr int64_t kReadWhole = 16384;

  // Up to `length` bytes from `offset`, not beyond the size examined of a
  // regular file. They are read once for all the responses that share the
  // open and ask for the same stretch: the whole of a small file, or a
  // stretch of a larger one (its start, which type sniffing reads, kept
  // apart from the others). A read of a larger file takes in at least
  // `read_ahead` bytes, so that stretches close behind it need no read.
  FileBytes Read(int64_t offset, int64_t length, int64_t read_ahead = 0);

  // Room for the whole of a small regular file, to be read into from
  // `bytes->data()`, and its keeping once all of it came: what the first
  // Read would have read, read before it was asked for.
  static std::shared_ptr<base::ShelfString> RoomFor(size_t size);
  void KeepWhole(std::shared_ptr<const base::ShelfString> bytes) {
    kept_[0] = {std::move(bytes), 0};
  }

 private:
  struct Kept {
    std::shared_ptr<const base::ShelfString> bytes;
    int64_t offset = 0;
  };
  Kept kept_[2];  // the stretch at the start, and the last one elsewhere
};

using SharedFile = std::shared_ptr<OpenFile>;

// A new open file with no descriptor yet. Every request that serves a file
// opens one, so it comes off the thread's shelf.
SharedFile NewSharedFile();

// The open file for a descriptor just opened with kOpenFlags, examined; or
// the errno of the examination, the descriptor closed.
base::ErrnoOr<SharedFile> Examine(base::Fd fd);

}  // namespace http

#endif  // VESKARA_HTTP_OPEN_FILE_H_
