/*
 * Checks ParseMediaType and FormatMediaType against tables of expected results, one table row per
 * case inside a single test. The parse tables expect a lower-cased type, parameters sorted by
 * lower-cased name and RFC 2231 pieces joined into one value, or a specific MediaTypeError on bad
 * input. The format table expects one canonical string per MediaType, or an empty string when the
 * type or a parameter name is not a token. The round-trip test ties the two functions together:
 * parse, format, parse again, and require the same result and the same text.
 */
#include "mediatype/media_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mediatype {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Turns an error into its enumerator name so failure messages and comparisons show names instead
// of integers.
std::string ErrorName(MediaTypeError error) {
  switch (error) {
    case MediaTypeError::kNoMediaType:
      return "kNoMediaType";
    case MediaTypeError::kInvalidMediaType:
      return "kInvalidMediaType";
    case MediaTypeError::kInvalidParameter:
      return "kInvalidParameter";
    case MediaTypeError::kDuplicateParameter:
      return "kDuplicateParameter";
  }
  // Reached only for a value that matches no case, such as an integer cast to the enum.
  return "unknown";
}

// One accepted input with its expected type and its expected parameters, listed sorted by
// lower-cased name.
struct ParseCase {
  std::string_view input;
  std::string type;
  Params params;
};

// Rows expect names to be lower-cased and reordered, so "text/plain; b=2; A=1" yields
// {{"a","1"},{"b","2"}}. Values keep their bytes, and numbered title*N pieces are joined in
// numeric order, so *10 comes after *9.
TEST(ParseMediaTypeTest, Accepts) {
  const ParseCase cases[] = {
      {"text/html", "text/html", {}},
      {"text", "text", {}},
      {"Text/HTML; Charset=\"utf-8\"", "text/html", {{"charset", "utf-8"}}},
      {"  text/plain  ;  charset = utf-8  ",
       "text/plain",
       {{"charset", "utf-8"}}},
      {"\ttext/plain\t;\tcharset=utf-8", "text/plain", {{"charset", "utf-8"}}},
      {"image/X-Foo", "image/x-foo", {}},
      {"application/vnd.ms-fontobject", "application/vnd.ms-fontobject", {}},
      {"text/plain;format=flowed", "text/plain", {{"format", "flowed"}}},
      {"text/plain; b=2; A=1", "text/plain", {{"a", "1"}, {"b", "2"}}},
      // Values keep their case; only names are lower-cased.
      {"text/plain; Format=Flowed", "text/plain", {{"format", "Flowed"}}},
      // Trailing semicolons.
      {"text/plain;", "text/plain", {}},
      {"text/plain ; ", "text/plain", {}},
      {"text/plain; ;;", "text/plain", {}},
      {"text/plain; charset=utf-8;", "text/plain", {{"charset", "utf-8"}}},
      // Quoted strings.
      {"text/plain; a=\"\"", "text/plain", {{"a", ""}}},
      {"text/plain; a=\"x;y=z\"", "text/plain", {{"a", "x;y=z"}}},
      {"text/plain; a=\"q \\\"b\\\" \\\\ c\"",
       "text/plain",
       {{"a", "q \"b\" \\ c"}}},
      {"text/plain; a=\"\\x\"", "text/plain", {{"a", "x"}}},
      {"text/plain; a=\"caf\xC3\xA9\"", "text/plain", {{"a", "caf\xC3\xA9"}}},
      // RFC 2231 extended values and continuations.
      {"text/plain; title*=utf-8''%E2%82%AC%20rates",
       "text/plain",
       {{"title", "\xE2\x82\xAC rates"}}},
      {"text/plain; title*=US-ASCII'en-us'This%20is",
       "text/plain",
       {{"title", "This is"}}},
      {"text/plain; title*0=\"part one \"; title*1=two",
       "text/plain",
       {{"title", "part one two"}}},
      {"text/plain; title*0*=utf-8''%E2%82%AC; title*1*=%20x; "
       "title*2=\" y\"",
       "text/plain",
       {{"title", "\xE2\x82\xAC x y"}}},
      {"text/plain; TITLE*1=b; Title*0=a", "text/plain", {{"title", "ab"}}},
      {"text/plain; z=1; title*0=a; title*1=b; title*2=c; title*3=d; "
       "title*4=e; title*5=f; title*6=g; title*7=h; title*8=i; title*9=j; "
       "title*10=k",
       "text/plain",
       {{"title", "abcdefghijk"}, {"z", "1"}}},
  };
  for (const ParseCase& c : cases) {
    // Labels every failure with the row's input, because all rows share one test.
    SCOPED_TRACE(testing::Message() << "input: " << c.input);
    const auto parsed = ParseMediaType(c.input);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when there is no value. ASSERT ends the whole test, so later rows are not checked after a
    // failure.
    ASSERT_TRUE(parsed.has_value()) << ErrorName(parsed.error());
    // The type is compared with the lower-cased form.
    EXPECT_EQ(parsed->type, c.type);
    // Comparing the vectors also checks the order of the parameters.
    EXPECT_EQ(parsed->params, c.params);
  }
}

// One rejected input with the error the parser must report for it.
struct RejectCase {
  std::string_view input;
  MediaTypeError error;
};

// `using enum` (C++20) lets the table name the enumerators without the MediaTypeError:: prefix.
TEST(ParseMediaTypeTest, Rejects) {
  using enum MediaTypeError;
  // The row with an embedded NUL is built from a length of 11, so the string_view keeps the byte
  // after the NUL instead of stopping at it.
  const RejectCase cases[] = {
      {"", kNoMediaType},
      {"   ", kNoMediaType},
      {"/plain", kNoMediaType},
      {";charset=utf-8", kNoMediaType},
      {"\"text\"/plain", kNoMediaType},
      {"text/", kInvalidMediaType},
      {"text/plain/x", kInvalidMediaType},
      {"text /plain", kInvalidMediaType},
      {"text/ plain", kInvalidMediaType},
      {"text/plain x", kInvalidMediaType},
      {"text/pl@in", kInvalidMediaType},
      {"t\xC3\xA9xt/plain", kInvalidMediaType},
      {std::string_view("text/pl\0ain", 11), kInvalidMediaType},
      {"text/plain; charset", kInvalidParameter},
      {"text/plain; =utf-8", kInvalidParameter},
      {"text/plain; charset=", kInvalidParameter},
      {"text/plain; charset=;", kInvalidParameter},
      {"text/plain; charset=\"utf-8", kInvalidParameter},
      {"text/plain; a=b c", kInvalidParameter},
      {"text/plain; a=b c=d", kInvalidParameter},
      {"text/plain;; a=b", kInvalidParameter},
      {"text/plain; a=b;; c=d", kInvalidParameter},
      {"text/plain; a=\"x\"y", kInvalidParameter},
      {"text/plain; a=caf\xC3\xA9", kInvalidParameter},
      {"text/plain; a=\"x\ry\"", kInvalidParameter},
      {"text/plain; a=\"x\\\ny\"", kInvalidParameter},
      {"text/plain; a=\"x\\", kInvalidParameter},
      // RFC 2231 pieces that do not fit together.
      {"text/plain; title*1=x", kInvalidParameter},
      {"text/plain; title*0=a; title*2=c", kInvalidParameter},
      {"text/plain; title*01=x", kInvalidParameter},
      {"text/plain; title*x=1", kInvalidParameter},
      {"text/plain; title**=1", kInvalidParameter},
      {"text/plain; *=x", kInvalidParameter},
      {"text/plain; *0=x", kInvalidParameter},
      {"text/plain; title*=utf-8''%E2%8", kInvalidParameter},
      {"text/plain; title*=utf-8''%ZZ", kInvalidParameter},
      {"text/plain; title*=latin1''x", kInvalidParameter},
      {"text/plain; title*=''x", kInvalidParameter},
      {"text/plain; title*=noquotes", kInvalidParameter},
      {"text/plain; title*0*=x", kInvalidParameter},
      {"text/plain; title*0=a; title*1*=%G0", kInvalidParameter},
      // The same parameter twice.
      {"text/plain; a=1; A=2", kDuplicateParameter},
      {"text/plain; a=1; a=1", kDuplicateParameter},
      {"text/plain; title=x; title*=utf-8''y", kDuplicateParameter},
      {"text/plain; title*=utf-8''x; title*0=y", kDuplicateParameter},
      {"text/plain; title*0=c; title*1=a; title*1*=b", kDuplicateParameter},
      {"text/plain; title*0=a; title*0=b", kDuplicateParameter},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.input);
    const auto parsed = ParseMediaType(c.input);
    // The streamed message runs only on failure, which here means a value exists, so value() is
    // always safe at that point.
    ASSERT_FALSE(parsed.has_value())
        << "parsed as " << FormatMediaType(parsed.value());
    // Comparing names rather than enums makes a mismatch print both names.
    EXPECT_EQ(ErrorName(parsed.error()), ErrorName(c.error));
  }
}

// A MediaType to format and the exact text expected, with an empty string meaning it cannot be
// written.
struct FormatCase {
  MediaType media_type;
  std::string_view formatted;
};

TEST(FormatMediaTypeTest, WritesCanonicalForm) {
  const FormatCase cases[] = {
      {{"text/plain", {{"charset", "utf-8"}}}, "text/plain; charset=utf-8"},
      {{"Text/Plain", {}}, "text/plain"},
      {{"text", {}}, "text"},
      {{"text/plain", {{"format", "flowed"}, {"charset", "utf-8"}}},
       "text/plain; charset=utf-8; format=flowed"},
      {{"text/plain", {{"Charset", "UTF-8"}}}, "text/plain; charset=UTF-8"},
      {{"text/plain", {{"a", ""}}}, "text/plain; a=\"\""},
      {{"text/plain", {{"a", "x y"}}}, "text/plain; a=\"x y\""},
      {{"text/plain", {{"a", "x;y"}}}, "text/plain; a=\"x;y\""},
      {{"text/plain", {{"a", "say \"hi\" \\o/"}}},
       "text/plain; a=\"say \\\"hi\\\" \\\\o/\""},
      {{"text/plain", {{"a", "~!#$%&'*+-.^_`|"}}},
       "text/plain; a=~!#$%&'*+-.^_`|"},
      {{"text/plain", {{"title", "\xE2\x82\xAC rates"}}},
       "text/plain; title*=utf-8''%E2%82%AC%20rates"},
      {{"text/plain", {{"a", "x*'%\"y"}}}, "text/plain; a=\"x*'%\\\"y\""},
      {{"text/plain", {{"a", "\xFF*'%\"/"}}},
       "text/plain; a*=utf-8''%FF%2A%27%25%22%2F"},
      {{"text/plain", {{"a", "tab\there"}}},
       "text/plain; a*=utf-8''tab%09here"},
      {{"text/plain", {{"a", "del\x7F"}}}, "text/plain; a*=utf-8''del%7F"},
      {{"text/plain", {{"a", std::string("nul\0", 4)}}},
       "text/plain; a*=utf-8''nul%00"},
      // Not tokens: nothing can be written.
      {{"", {}}, ""},
      {{"text/", {}}, ""},
      {{"/plain", {}}, ""},
      {{"te xt/plain", {}}, ""},
      {{"text/plain/x", {}}, ""},
      {{"text/plain", {{"a b", "1"}}}, ""},
      {{"text/plain", {{"", "1"}}}, ""},
  };
  for (const FormatCase& c : cases) {
    // The trace names the type, since the input here is a struct and not a string.
    SCOPED_TRACE(testing::Message() << "type: " << c.media_type.type);
    EXPECT_EQ(FormatMediaType(c.media_type), c.formatted);
  }
}

TEST(FormatMediaTypeTest, RoundTripsThroughParse) {
  // These inputs exercise case folding, escapes, extended values and continuations. The tab row
  // starts as a quoted value but is written back in the utf-8'' form, so the round trip crosses
  // between the two encodings.
  const std::string_view inputs[] = {
      "text/plain; charset=utf-8",
      "Text/Plain; Z=1; a=\"x y\"; M=\"q\\\"\\\\\"",
      "text/plain; title*=utf-8''%E2%82%AC%20rates",
      "text/plain; title*0*=utf-8''%C3%A9; title*1=\" and more\"",
      "application/octet-stream; a=\"\"",
      "text/plain; a=\"tab\there\"",
  };
  for (std::string_view input : inputs) {
    SCOPED_TRACE(testing::Message() << "input: " << input);
    const auto first = ParseMediaType(input);
    // The input itself must parse, or the round trip means nothing.
    ASSERT_TRUE(first.has_value()) << ErrorName(first.error());
    const std::string formatted = FormatMediaType(*first);
    // The canonical text must be accepted by the parser again.
    const auto second = ParseMediaType(formatted);
    ASSERT_TRUE(second.has_value()) << formatted;
    // Parsing the formatted text must give back the same type and parameters as the first parse.
    EXPECT_EQ(second->type, first->type);
    EXPECT_EQ(second->params, first->params);
    // Formatting the second parse must give the same text, so the canonical form is stable.
    EXPECT_EQ(FormatMediaType(*second), formatted);
  }
}

}  // namespace
}  // namespace mediatype
