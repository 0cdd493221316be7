/*
 * Checks the ASCII helpers: case mapping that changes only the letters A to Z and a to z, the
 * upper and lower hex digit tables read back through HexDigitValue, and percent-encoding of single
 * bytes with a round trip through PercentDecode.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

TEST(AsciiCaseTest, OnlyAsciiLettersChange) {
  struct Case {
    char c;
    char lower;
    char upper;
  };
  // The neighbours of each letter range ('@' and '[' around A to Z, '`' and '{' around a to z),
  // NUL and bytes above 0x7F must come back unchanged.
  const Case cases[] = {
      {'A', 'a', 'A'},          {'Z', 'z', 'Z'},    {'a', 'a', 'A'},
      {'z', 'z', 'Z'},          {'@', '@', '@'},    {'[', '[', '['},
      {'`', '`', '`'},          {'{', '{', '{'},    {'0', '0', '0'},
      {'-', '-', '-'},          {'\0', '\0', '\0'}, {'\xC4', '\xC4', '\xC4'},
      {'\xE4', '\xE4', '\xE4'},
  };
  for (const Case& c : cases) {
    // The byte goes through unsigned char so that the trace shows 0xC4 as 196 rather than a
    // negative number.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(AsciiLower(c.c), c.lower);
    EXPECT_EQ(AsciiUpper(c.c), c.upper);
  }
  // The string form lowers only ASCII bytes, so the two-byte UTF-8 sequence after the space passes
  // through unchanged.
  EXPECT_EQ(AsciiLower("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
}

TEST(HexDigitsTest, EachCaseReadsBackToItsValue) {
  ASSERT_EQ(kUpperHexDigits.size(), 16u);
  ASSERT_EQ(kLowerHexDigits.size(), 16u);
  for (int value = 0; value < 16; ++value) {
    SCOPED_TRACE(value);
    const auto index = static_cast<std::size_t>(value);
    EXPECT_EQ(HexDigitValue(kUpperHexDigits[index]), value);
    EXPECT_EQ(HexDigitValue(kLowerHexDigits[index]), value);
    EXPECT_EQ(kLowerHexDigits[index], AsciiLower(kUpperHexDigits[index]));
  }
  EXPECT_EQ(kUpperHexDigits[0xB], 'B');
  EXPECT_EQ(kLowerHexDigits[0xB], 'b');
}

TEST(AppendPercentEncodedTest, TwoDigitsOfTheChosenCase) {
  struct Case {
    unsigned char byte;
    std::string_view upper;
    std::string_view lower;
  };
  // 0x2F is the smallest byte here whose digits include a letter, so it is the first case where
  // upper and lower output differ.
  const Case cases[] = {
      {0x00, "%00", "%00"}, {0x09, "%09", "%09"}, {0x20, "%20", "%20"},
      {0x2F, "%2F", "%2f"}, {0x7F, "%7F", "%7f"}, {0xA0, "%A0", "%a0"},
      {0xFF, "%FF", "%ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    // Starting from "x" checks that the call appends; without a digit table it is expected to
    // write upper-case digits.
    std::string upper = "x";
    AppendPercentEncoded(upper, c.byte);
    EXPECT_EQ(upper, "x" + std::string(c.upper));
    std::string lower;
    AppendPercentEncoded(lower, c.byte, kLowerHexDigits);
    EXPECT_EQ(lower, c.lower);
    // What is encoded decodes to the byte again.
    EXPECT_EQ(PercentDecode(lower), std::string(1, static_cast<char>(c.byte)));
  }
}

}  // namespace
}  // namespace base
