#ifndef VESKARA_BASE_EXPECTED_H_
#define VESKARA_BASE_EXPECTED_H_

#include <utility>
#include <variant>

namespace base {

// Wraps an error so that it can be returned where an Expected is expected:
//   return Unexpected(ParseError::kBadDigit);
template <typename E>
struct Unexpected {
  explicit Unexpected(E e) : error(std::move(e)) {}
  E error;
};

// A value or the error that kept it from being made. Failures in this code
// base are values: every fallible operation returns one of these (or an
// error code) instead of throwing. A minimal stand-in for C++23's
// std::expected.
template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Unexpected<E> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// A value, or the errno of the system call that kept it from being made.
template <typename T>
using ErrnoOr = Expected<T, int>;

}  // namespace base

#endif  // VESKARA_BASE_EXPECTED_H_
