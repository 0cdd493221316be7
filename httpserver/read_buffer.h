#ifndef VESKARA_HTTPSERVER_READ_BUFFER_H_
#define VESKARA_HTTPSERVER_READ_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace httpserver {

// Bytes read from a connection and not yet used. The storage exists only
// while bytes are pending: an idle connection releases it, so that thousands
// of idle keep-alive connections cost no buffers.
class ReadBuffer {
 public:
  static constexpr size_t kChunk = 4096;

  std::string_view view() const {
    return {data_.get() + begin_, end_ - begin_};
  }
  bool empty() const { return begin_ == end_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free room for at most `limit` more bytes, never empty: compacts the
  // storage, or doubles it when pending bytes fill it all.
  std::span<char> Space(size_t limit);
  void Commit(size_t n) { end_ += n; }
  // Frees the storage when nothing is pending.
  void ReleaseIfEmpty() {
    if (empty()) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

inline std::span<char> ReadBuffer::Space(size_t limit) {
  if (end_ == capacity_) {
    size_t pending = end_ - begin_;
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, pending);
    } else {
      size_t grown = capacity_ == 0 ? kChunk : capacity_ * 2;
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (pending > 0) std::memcpy(bigger.get(), data_.get(), pending);
      data_ = std::move(bigger);
      capacity_ = grown;
    }
    begin_ = 0;
    end_ = pending;
  }
  return {data_.get() + end_, std::min(capacity_ - end_, limit)};
}

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_READ_BUFFER_H_
