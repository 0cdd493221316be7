#ifndef VESKARA_BASE_FD_H_
#define VESKARA_BASE_FD_H_

#include <unistd.h>

#include <type_traits>
#include <utility>

namespace base {

// Owns one file descriptor and closes it when destroyed. Move-only, so a
// descriptor has exactly one owner and is closed exactly once on every way
// out; empty (-1) after a move.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

static_assert(!std::is_copy_constructible_v<Fd>);
static_assert(!std::is_copy_assignable_v<Fd>);

}  // namespace base

#endif  // VESKARA_BASE_FD_H_
