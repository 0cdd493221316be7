#ifndef VESKARA_BASE_NUMBERS_H_
#define VESKARA_BASE_NUMBERS_H_

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace base {

// Reads all of `text` as a decimal number: one or more ASCII digits and
// nothing else, so no sign, no white space and no "0x"; leading zeros are
// allowed. Nothing when the text has another form or the number does not fit
// in T, so a reader never sees a value that wrapped.
// ParseDecimal<int64_t>("007") gives 7; ParseDecimal<int64_t>("+1") and
// ParseDecimal<int64_t>("9223372036854775808") give nothing.
template <std::integral T>
constexpr std::optional<T> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr T kMax = std::numeric_limits<T>::max();
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace base

#endif  // VESKARA_BASE_NUMBERS_H_
