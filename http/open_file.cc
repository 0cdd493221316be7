/*
 * Serves reads of an opened file from up to two kept buffers: slot 0 holds the stretch from offset
 * 0 (a small regular file's whole, or a larger one's start), slot 1 the last stretch read
 * elsewhere. Read clamps to the examined size, answers from a kept buffer that covers the range,
 * and otherwise reads once and keeps the result when the read came back complete. Examine fills
 * `info` with fstat, which every later Read depends on.
 */
#include "http/open_file.h"

#include <algorithm>
#include <cerrno>

#include "base/read_at.h"

namespace http {

FileBytes OpenFile::Read(int64_t offset, int64_t length, int64_t read_ahead) {
  // Only a regular file's size bounds what a read can give.
  const bool regular = S_ISREG(info.st_mode);
  // Size 100, offset 90, length 50 gives 10; an offset at or past the end gives 0 and an empty
  // answer.
  if (regular) length = std::clamp<int64_t>(info.st_size - offset, 0, length);
  if (length <= 0) return {};
  for (const Kept& kept : kept_) {
    if (kept.bytes && kept.offset <= offset &&
        offset + length <=
            kept.offset + static_cast<int64_t>(kept.bytes->size())) {
      return {kept.bytes,
              std::string_view(*kept.bytes)
                  .substr(static_cast<size_t>(offset - kept.offset),
                          static_cast<size_t>(length)),
              0};
    }
  }
  // A small regular file is read whole from offset 0, whatever offset was asked.
  const bool whole = regular && info.st_size <= kReadWhole;
  const int64_t from = whole ? 0 : offset;
  int64_t stretch = std::max(length, read_ahead);
  // Size 100000, offset 99000, read_ahead 4096 gives 1000.
  if (regular) stretch = std::min(stretch, info.st_size - offset);
  const auto want = static_cast<size_t>(whole ? info.st_size : stretch);
  auto bytes = RoomFor(want);
  const base::ErrnoOr<size_t> read =
      base::ReadAt(fd.get(), bytes->data(), want, from);
  bytes->resize(read ? *read : 0);
  // A stretch that came short (the file shrank, or a read failed) is the
  // answer for this read only.
  if (bytes->size() == want) kept_[from == 0 ? 0 : 1] = {bytes, from};
  // The clamp keeps substr's start within a short read, so it cannot throw.
  const auto at = std::min(static_cast<size_t>(offset - from), bytes->size());
  std::string_view view =
      std::string_view(*bytes).substr(at, static_cast<size_t>(length));
  return {std::move(bytes), view, read ? 0 : read.error()};
}

std::shared_ptr<base::ShelfString> OpenFile::RoomFor(size_t size) {
  return std::allocate_shared<base::ShelfString>(
      base::ShelfAllocator<base::ShelfString>(), size, '\0');
}

SharedFile NewSharedFile() {
  return std::allocate_shared<OpenFile>(base::ShelfAllocator<OpenFile>());
}

base::ErrnoOr<SharedFile> Examine(base::Fd fd) {
  SharedFile file = NewSharedFile();
  file->fd = std::move(fd);
  // On failure `file` is released, and the descriptor with it.
  if (fstat(file->fd.get(), &file->info) != 0) return base::Unexpected(errno);
  return file;
}

}  // namespace http
