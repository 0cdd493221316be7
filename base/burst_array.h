#ifndef VESKARA_BASE_BURST_ARRAY_H_
#define VESKARA_BASE_BURST_ARRAY_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace base {

// Where a BurstArray keeps its values; see there.
class BurstStorage {
 public:
  // Arrays up to this size stay in the general heap.
  static constexpr std::size_t kHeapBytes = 256 * 1024;

  BurstStorage() = default;
  BurstStorage(BurstStorage&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  BurstStorage& operator=(BurstStorage&& other) noexcept {
    if (this != &other) {
      Free();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BurstStorage() { Free(); }

  void* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }
  // Makes room for at least `bytes`, keeping the first `used` bytes; throws
  // std::bad_alloc when the system refuses.
  void Grow(std::size_t bytes, std::size_t used);
  // Gives everything back.
  void Free() noexcept;

 private:
  bool mapped() const { return bytes_ > kHeapBytes; }

  void* data_ = nullptr;
  std::size_t bytes_ = 0;  // the room, a whole number of pages when mapped
};

// A growing array of plain values for what one answer gathers in a burst
// (a listing's names and entries). Up to BurstStorage::kHeapBytes it lives
// in the general heap, so that small and medium answers pay for no fresh
// pages. Beyond that it moves to pages mapped for it alone, which grow
// without being copied (mremap) and go back to the system whole when the
// array ends: a burst leaves nothing in the heap that a later block could
// pin there, and the room not yet used holds no memory.
//   BurstArray<char> names;
//   names.Append("index.html");
template <typename T>
class BurstArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  BurstArray() = default;
  BurstArray(BurstArray&& other) noexcept
      : storage_(std::move(other.storage_)),
        size_(std::exchange(other.size_, 0)) {}
  BurstArray& operator=(BurstArray&& other) noexcept {
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return static_cast<T*>(storage_.data()); }
  const T* data() const { return static_cast<const T*>(storage_.data()); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }

  void push_back(const T& value) {
    Reserve(size_ + 1);
    data()[size_++] = value;
  }
  // Appends `count` values from `values`.
  void Append(const T* values, std::size_t count) {
    Reserve(size_ + count);
    if (count > 0) std::memcpy(data() + size_, values, count * sizeof(T));
    size_ += count;
  }
  // Makes the array `count` values long; new values are left unset.
  void Resize(std::size_t count) {
    Reserve(count);
    size_ = count;
  }
  // Ends the array and gives its memory back.
  void Clear() {
    storage_.Free();
    size_ = 0;
  }

 private:
  void Reserve(std::size_t count) {
    if (count * sizeof(T) <= storage_.bytes()) return;
    const std::size_t doubled = 2 * storage_.bytes();
    storage_.Grow(std::max(count * sizeof(T),
                           std::max<std::size_t>(doubled, 16 * sizeof(T))),
                  size_ * sizeof(T));
  }

  BurstStorage storage_;
  std::size_t size_ = 0;
};

}  // namespace base

#endif  // VESKARA_BASE_BURST_ARRAY_H_
