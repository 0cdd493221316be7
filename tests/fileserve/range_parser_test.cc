#include "fileserve/range_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace fileserve {

// Lets failing rows print their ranges instead of raw bytes.
void PrintTo(const ByteRange& range, std::ostream* os) {
  *os << "{start " << range.start << ", length " << range.length << "}";
}

namespace {

using std::string_view_literals::operator""sv;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct ParseCase {
  std::string_view value;
  int64_t size;
  std::vector<ByteRange> want;      // compared when `error` is empty
  std::optional<RangeError> error;  // the error the value must give
};

constexpr std::optional<RangeError> kOk = std::nullopt;
constexpr RangeError kMalformed = RangeError::kMalformed;
constexpr RangeError kNoOverlap = RangeError::kNoOverlap;

const ParseCase kParseCases[] = {
    // No ranges at all.
    {"", 10, {}, kOk},
    {"bytes=", 10, {}, kOk},
    {"bytes= , , ", 10, {}, kOk},
    {"bytes=,,,", 10, {}, kOk},
    {"bytes=\t\r\n", 10, {}, kOk},
    {"", 0, {}, kOk},

    // The rows of a 10-byte file, and neighbours of each.
    {"bytes=0-", 10, {{0, 10}}, kOk},
    {"bytes=9-", 10, {{9, 1}}, kOk},
    {"bytes=-3", 10, {{7, 3}}, kOk},
    {"bytes=-1", 10, {{9, 1}}, kOk},
    {"bytes=-10", 10, {{0, 10}}, kOk},
    {"bytes=-50", 10, {{0, 10}}, kOk},
    {"bytes=5-100", 10, {{5, 5}}, kOk},
    {"bytes=0-9", 10, {{0, 10}}, kOk},
    {"bytes=0-10", 10, {{0, 10}}, kOk},
    {"bytes=0-0", 10, {{0, 1}}, kOk},
    {"bytes=9-9", 10, {{9, 1}}, kOk},
    {"bytes=+1-+2", 10, {{1, 2}}, kOk},
    {"bytes= 1 - 2", 10, {{1, 2}}, kOk},
    {"bytes=10-,0-1", 10, {{0, 2}}, kOk},
    {"bytes=0-1,10-", 10, {{0, 2}}, kOk},
    {"bytes=10-", 10, {}, kNoOverlap},
    {"bytes=11-20", 10, {}, kNoOverlap},
    {"bytes=10-,20-,30-40", 10, {}, kNoOverlap},
    {"bytes=0-", 0, {}, kNoOverlap},
    {"bytes=0-1,x", 10, {}, kMalformed},
    {"bytes=10-,x", 10, {}, kMalformed},
    {"Bytes=0-1", 10, {}, kMalformed},
    {"bytes =0-1", 10, {}, kMalformed},
    {"BYTES=0-1", 10, {}, kMalformed},
    {" bytes=0-1", 10, {}, kMalformed},
    {"items=0-1", 10, {}, kMalformed},
    {"bytes=5-2", 10, {}, kMalformed},
    {"bytes=1", 10, {}, kMalformed},
    {"bytes=-", 10, {}, kMalformed},
    {"bytes=--1", 10, {}, kMalformed},
    // The sum rule belongs to the caller: the parser keeps both copies.
    {"bytes=0-5,0-5", 10, {{0, 6}, {0, 6}}, kOk},
    {"bytes=0-4,0-4", 10, {{0, 5}, {0, 5}}, kOk},

    // Order is kept; nothing is merged or sorted.
    {"bytes=5-6,0-1,1-2", 10, {{5, 2}, {0, 2}, {1, 2}}, kOk},
    {"bytes=0-1,-2,8-", 10, {{0, 2}, {8, 2}, {8, 2}}, kOk},

    // A malformed element ends the parse whatever came before it.
    {"bytes=0-1,5-2", 10, {}, kMalformed},
    {"bytes=0-1,2-3,-", 10, {}, kMalformed},
    {"bytes=10-,1", 10, {}, kMalformed},
    // An element that starts past the end is dropped before its last part
    // is read.
    {"bytes=10-x", 10, {}, kNoOverlap},
    {"bytes=10-x,0-1", 10, {{0, 2}}, kOk},

    // Ranges of no bytes count as failing to overlap.
    {"bytes=-0", 10, {}, kNoOverlap},
    {"bytes=-+0", 10, {}, kNoOverlap},
    {"bytes=-5", 0, {}, kNoOverlap},
    {"bytes=-0", 0, {}, kNoOverlap},
    {"bytes=-0,0-1", 10, {{0, 2}}, kOk},
    {"bytes=0-1,-0", 10, {{0, 2}}, kOk},
    {"bytes=-0,10-", 10, {}, kNoOverlap},
    {"bytes=-0,x", 10, {}, kMalformed},
    {"bytes=-1,0-", 0, {}, kNoOverlap},

    // Signs: one optional "+" or "-" before the digits, and nothing else.
    {"bytes=+0-+0", 10, {{0, 1}}, kOk},
    {"bytes=-+3", 10, {{7, 3}}, kOk},
    {"bytes=+3-", 10, {{3, 7}}, kOk},
    {"bytes=0--0", 10, {{0, 1}}, kOk},  // "-0" is zero, which is not < 0
    {"bytes=1--0", 10, {}, kMalformed},
    {"bytes=2--1", 10, {}, kMalformed},
    {"bytes=1--5", 10, {}, kMalformed},
    {"bytes=-1-2", 10, {}, kMalformed},
    {"bytes=- -1", 10, {}, kMalformed},
    {"bytes=+-1", 10, {}, kMalformed},
    {"bytes=++1-2", 10, {}, kMalformed},
    {"bytes=+-", 10, {}, kMalformed},
    {"bytes=1-+", 10, {}, kMalformed},
    {"bytes=1--", 10, {}, kMalformed},
    {"bytes=-+", 10, {}, kMalformed},
    {"bytes=+ 1-2", 10, {}, kMalformed},

    // Anything but decimal digits.
    {"bytes=0x1-2", 10, {}, kMalformed},
    {"bytes=1.0-2", 10, {}, kMalformed},
    {"bytes=1e1-", 10, {}, kMalformed},
    {"bytes=a-b", 10, {}, kMalformed},
    {"bytes=1-2a", 10, {}, kMalformed},
    {"bytes=\xD9\xA1-2", 10, {}, kMalformed},  // ARABIC-INDIC DIGIT ONE
    {"bytes=1\0-2"sv, 10, {}, kMalformed},
    {"bytes=1-\0"sv, 10, {}, kMalformed},
    {"bytes=0-1;2-3", 10, {}, kMalformed},

    // Whitespace: space, tab, CR and LF around elements and around each
    // part; inside a number it is malformed, and other blanks are not
    // whitespace.
    {"bytes=\t0-1\r\n,\n2-3 ", 10, {{0, 2}, {2, 2}}, kOk},
    {"bytes=0-1,,, 2-3,", 10, {{0, 2}, {2, 2}}, kOk},
    {"bytes=  -  3  ", 10, {{7, 3}}, kOk},
    {"bytes=1\t-\t", 10, {{1, 9}}, kOk},
    {"bytes= 1 2-3", 10, {}, kMalformed},
    {"bytes=1-2 3", 10, {}, kMalformed},
    {"bytes=\v1-2", 10, {}, kMalformed},
    {"bytes=1-2\f", 10, {}, kMalformed},
    {"bytes=- 1-2", 10, {}, kMalformed},
    {"bytes =", 10, {}, kMalformed},
    {"bytes\t=0-1", 10, {}, kMalformed},

    // Absurd numbers are malformed when beyond 64 bits and clamped when
    // not; none of them may overflow on the way.
    {"bytes=9223372036854775807-", 10, {}, kNoOverlap},
    {"bytes=+9223372036854775807-", 10, {}, kNoOverlap},
    {"bytes=9223372036854775808-", 10, {}, kMalformed},
    {"bytes=99999999999999999999-", 10, {}, kMalformed},
    {"bytes=0-9223372036854775807", 10, {{0, 10}}, kOk},
    {"bytes=0-9223372036854775808", 10, {}, kMalformed},
    {"bytes=0-99999999999999999999", 10, {}, kMalformed},
    {"bytes=5-18446744073709551621", 10, {}, kMalformed},  // 2^64 + 5
    {"bytes=-9223372036854775807", 10, {{0, 10}}, kOk},
    {"bytes=-9223372036854775808", 10, {}, kMalformed},
    {"bytes=-99999999999999999999", 10, {}, kMalformed},
    {"bytes=0--9223372036854775807", 10, {}, kMalformed},
    {"bytes=0--9223372036854775808", 10, {}, kMalformed},
    {"bytes=0--9223372036854775809", 10, {}, kMalformed},
    {"bytes=00000000000000000000000000000003-", 10, {{3, 7}}, kOk},
    {"bytes=0-", kMax, {{0, kMax}}, kOk},
    {"bytes=-1", kMax, {{kMax - 1, 1}}, kOk},
    {"bytes=-9223372036854775807", kMax, {{0, kMax}}, kOk},
    {"bytes=0-9223372036854775807", kMax, {{0, kMax}}, kOk},
    {"bytes=9223372036854775806-9223372036854775807",
     kMax,
     {{kMax - 1, 1}},
     kOk},
    {"bytes=9223372036854775807-", kMax, {}, kNoOverlap},
};

TEST(RangeParserTest, Table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(testing::Message()
                 << "value " << testing::PrintToString(std::string(c.value))
                 << ", size " << c.size);
    const auto result = ParseRange(c.value, c.size);
    if (c.error) {
      ASSERT_FALSE(result.has_value())
          << "got " << testing::PrintToString(result.value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value())
          << "got error " << static_cast<int>(result.error());
      EXPECT_EQ(result.value(), c.want);
    }
  }
}

// Every kept range lies inside the file and holds at least one byte, also
// for the clamped and suffix forms and for files of every small size.
TEST(RangeParserTest, KeptRangesLieInsideTheFile) {
  constexpr std::string_view kValues[] = {
      "bytes=0-",  "bytes=-1",  "bytes=-3",    "bytes=-50", "bytes=2-",
      "bytes=2-3", "bytes=0-0", "bytes=1-100", "bytes=-0",  "bytes=5-5",
  };
  for (const std::string_view value : kValues) {
    for (int64_t size = 0; size <= 12; ++size) {
      SCOPED_TRACE(testing::Message()
                   << "value " << value << ", size " << size);
      const auto result = ParseRange(value, size);
      if (!result.has_value()) {
        EXPECT_EQ(result.error(), RangeError::kNoOverlap);
        continue;
      }
      for (const ByteRange& range : *result) {
        EXPECT_GE(range.start, 0);
        EXPECT_GE(range.length, 1);
        EXPECT_LE(range.start + range.length, size);
      }
    }
  }
}

TEST(RangeParserTest, ManyTinyRangesKeepTheirOrder) {
  constexpr int64_t kCount = 10000;
  std::string value = "bytes=";
  // Written from the last byte down, with blanks and empty elements in
  // between, so that any sorting or loss of elements shows.
  for (int64_t i = kCount - 1; i >= 0; --i) {
    value += std::to_string(i) + "-" + std::to_string(i);
    value += i % 3 == 0 ? " , ," : ",";
  }
  const auto result = ParseRange(value, kCount);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), static_cast<size_t>(kCount));
  for (size_t k = 0; k < result->size(); ++k) {
    const int64_t want = kCount - 1 - static_cast<int64_t>(k);
    ASSERT_EQ((*result)[k], (ByteRange{want, 1})) << "element " << k;
  }
}

TEST(RangeParserTest, ManyTinyRangesThenOneMalformed) {
  std::string value = "bytes=";
  for (int i = 0; i < 10000; ++i) value += "0-0,";
  value += "1";
  const auto result = ParseRange(value, 10);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), RangeError::kMalformed);
}

}  // namespace
}  // namespace fileserve
