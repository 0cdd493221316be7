#ifndef VESKARA_HTTPSERVER_READ_BUFFER_H_
#define VESKARA_HTTPSERVER_READ_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "base/block_shelf.h"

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
    begin_ += static_cast<uint32_t>(n);
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free room for at most `limit` more bytes, never empty: compacts the
  // storage, or doubles it when pending bytes fill it all.
  std::span<char> Space(size_t limit);
  void Commit(size_t n) { end_ += static_cast<uint32_t>(n); }
  // Makes room for `total` bytes in all at once, so that a long head is read
  // into one allocation, each page touched once, rather than copied into
  // ever larger ones.
  void Reserve(size_t total) {
    if (data_.size() >= total) return;
    Storage bigger(total);
    const uint32_t pending = end_ - begin_;
    if (pending > 0) std::memcpy(bigger.get(), data_.get() + begin_, pending);
    data_ = std::move(bigger);
    begin_ = 0;
    end_ = pending;
  }
  // Frees the storage when nothing is pending, and gives back what a long
  // head made it grow to when what is pending fits one chunk again.
  void Shrink() {
    if (empty()) {
      data_ = Storage();
    } else if (data_.size() > kChunk && end_ - begin_ <= kChunk) {
      Storage smaller(kChunk);
      std::memcpy(smaller.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      data_ = std::move(smaller);
    }
  }

 private:
  // The storage comes off the thread's shelf: nearly every request takes
  // one chunk and gives it back.
  class Storage {
   public:
    Storage() = default;
    explicit Storage(size_t size)
        : data_(static_cast<char*>(base::TakeBlock(size))),
          size_(static_cast<uint32_t>(size)) {}
    Storage(Storage&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    Storage& operator=(Storage&& other) noexcept {
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
      return *this;
    }
    ~Storage() {
      if (data_ != nullptr) base::GiveBlock(data_, size_);
    }
    char* get() const { return data_; }
    size_t size() const { return size_; }

   private:
    char* data_ = nullptr;
    uint32_t size_ = 0;
  };

  // Offsets of 32 bits, since a head is at most about a megabyte: an idle
  // connection holds this object.
  Storage data_;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

inline std::span<char> ReadBuffer::Space(size_t limit) {
  if (end_ == data_.size()) {
    const uint32_t pending = end_ - begin_;
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, pending);
    } else {
      Storage bigger(data_.size() == 0 ? kChunk : data_.size() * 2);
      if (pending > 0) std::memcpy(bigger.get(), data_.get(), pending);
      data_ = std::move(bigger);
    }
    begin_ = 0;
    end_ = pending;
  }
  return {data_.get() + end_, std::min(data_.size() - end_, limit)};
}

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_READ_BUFFER_H_
