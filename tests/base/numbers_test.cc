/*
 * Checks that ParseDecimal turns a string of ASCII digits into a number of the requested integer
 * type, and gives no value for anything else: empty text, signs, spaces, other notations, and
 * values beyond the type's range. The table cases run through one loop for int64_t, and a second
 * test probes the bounds of narrower and unsigned types.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {
namespace {

using namespace std::string_view_literals;

TEST(ParseDecimalTest, DigitsOnlyAndNoOverflow) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> value;
  };
  // Leading zeros are allowed and do not count towards overflow: "09223372036854775807" still
  // parses to INT64_MAX, so the limit is on the value, not on the length of the text.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"000", 0},
      {"1234567890", 1234567890},
      {"9223372036854775807", INT64_MAX},
      {"09223372036854775807", INT64_MAX},
      // One past the largest value, and far past it.
      {"9223372036854775808", std::nullopt},
      {"9223372036854775810", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64: wraps to 0 unchecked
      {"18446744073709551621", std::nullopt},  // 2^64 + 5
      {"99999999999999999999", std::nullopt},
      // Nothing but digits: no sign, no space, no other base or notation.
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\t", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"1,000", std::nullopt},
      {"1\0"sv, std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      // The bytes just below and just above the digits.
      {"/", std::nullopt},
      {":", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "text " << testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ParseDecimal<int64_t>(c.text), c.value);
  }
}

TEST(ParseDecimalTest, RangeIsTheTypes) {
  // Each type's own maximum parses and one past it fails; for example, 255 fits uint8_t while 256
  // gives nullopt. The static_assert also shows that ParseDecimal can run at compile time.
  EXPECT_EQ(ParseDecimal<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseDecimal<uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseDecimal<uint8_t>("255"), uint8_t{255});
  EXPECT_EQ(ParseDecimal<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(ParseDecimal<int8_t>("127"), int8_t{127});
  EXPECT_EQ(ParseDecimal<int8_t>("128"), std::nullopt);
  static_assert(ParseDecimal<std::size_t>("42") == std::size_t{42});
}

}  // namespace
}  // namespace base
