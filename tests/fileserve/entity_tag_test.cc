/*
 * Table tests for the entity-tag helpers: ScanEntityTag takes one tag off the front of a header
 * value, StrongMatch and WeakMatch compare two tags, and ScanEntityTagList walks a whole list
 * against the current tag. Each table row runs under SCOPED_TRACE, with its inputs shown through
 * Show, so a failing row names itself even when it holds NUL or bytes from 0x80 up. The tests
 * share no state.
 */
#include "fileserve/entity_tag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace fileserve {
namespace {

using std::string_view_literals::operator""sv;

// Copies into std::string because the view's length, not a terminator, bounds the text, so an
// embedded NUL as in "a\0b" stays in what gtest prints.
std::string Show(std::string_view text) {
  return testing::PrintToString(std::string(text));
}

TEST(ScanEntityTagTest, Table) {
  struct Case {
    std::string_view text;
    std::optional<ScannedEntityTag> want;  // nothing: no tag
  };
  // A tag keeps its W/ mark and its quotes, and rest is whatever follows the closing quote once
  // the input's ends are trimmed: " W/\"x\", \"y\"" gives the tag W/"x" and the rest , "y". A
  // backslash escapes nothing, so in "a\" the quote after it closes the tag.
  const Case cases[] = {
      {"\"abc\"", ScannedEntityTag{"\"abc\"", ""}},
      {" W/\"x\", \"y\"", ScannedEntityTag{"W/\"x\"", ", \"y\""}},
      {"\"\"", ScannedEntityTag{"\"\"", ""}},
      {"W/\"\"", ScannedEntityTag{"W/\"\"", ""}},
      {"\"a\"b", ScannedEntityTag{"\"a\"", "b"}},
      {"\"a\"\"b\"", ScannedEntityTag{"\"a\"", "\"b\""}},
      {"\"a\" ,", ScannedEntityTag{"\"a\"", " ,"}},
      // Whitespace is trimmed at both ends: space, tab, CR and LF only.
      {"\t\r\n \"x\" \r\n\t", ScannedEntityTag{"\"x\"", ""}},
      {"\v\"x\"", std::nullopt},
      // Every byte an opaque part may hold, obs-text included.
      {"\"!#~\"", ScannedEntityTag{"\"!#~\"", ""}},
      {"\"\x80\xC3\xA9\xFF\"", ScannedEntityTag{"\"\x80\xC3\xA9\xFF\"", ""}},
      {"\"a,b*\"", ScannedEntityTag{"\"a,b*\"", ""}},
      // Bytes it may not hold.
      {"\"a b\"", std::nullopt},
      {"\"a\tb\"", std::nullopt},
      {"\"a\x7F\"", std::nullopt},
      {"\"a\0b\""sv, std::nullopt},
      {"\"a\\\"", ScannedEntityTag{"\"a\\\"", ""}},
      // No opening or closing quote.
      {"", std::nullopt},
      {" \t", std::nullopt},
      {"\"", std::nullopt},
      {"W/", std::nullopt},
      {"W/\"", std::nullopt},
      {"\"abc", std::nullopt},
      {"abc", std::nullopt},
      {"*", std::nullopt},
      // The weakness mark is "W/" exactly.
      {"w/\"x\"", std::nullopt},
      {"W\"x\"", std::nullopt},
      {"W/ \"x\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text " << Show(c.text));
    const std::optional<ScannedEntityTag> got = ScanEntityTag(c.text);
    if (!c.want) {
      // The streamed message is evaluated only when the expectation fails, which is when got holds
      // a value, so got->tag is read only then.
      EXPECT_FALSE(got.has_value()) << "tag " << Show(got->tag);
      continue;
    }
    // ASSERT rather than EXPECT, so a missing tag ends this row's checks before got is
    // dereferenced below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->tag, c.want->tag);
    EXPECT_EQ(got->rest, c.want->rest);
  }
}

TEST(EntityTagMatchTest, StrongAndWeak) {
  struct Case {
    std::string_view requested;
    std::string_view current;
    bool strong;
    bool weak;
  };
  // A strong match needs both tags byte-equal with neither marked weak. A weak match drops one
  // leading W/ from each side and then compares bytes, so "a" against "A" fails, and so does a
  // doubled W/W/.
  const Case cases[] = {
      {"\"a\"", "\"a\"", true, true},
      {"W/\"a\"", "W/\"a\"", false, true},
      {"W/\"a\"", "\"a\"", false, true},
      {"\"a\"", "W/\"a\"", false, true},
      {"\"a\"", "\"b\"", false, false},
      {"\"a\"", "\"A\"", false, false},
      {"W/\"a\"", "W/\"b\"", false, false},
      {"\"\"", "\"\"", true, true},
      // An empty current tag matches nothing.
      {"\"\"", "", false, false},
      {"W/\"a\"", "", false, false},
      // Only one weakness mark is dropped.
      {"W/W/\"a\"", "\"a\"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "requested " << Show(c.requested)
                                    << " current " << Show(c.current));
    EXPECT_EQ(StrongMatch(c.requested, c.current), c.strong);
    EXPECT_EQ(WeakMatch(c.requested, c.current), c.weak);
  }
}

TEST(ScanEntityTagListTest, Table) {
  struct Case {
    std::string_view list;
    std::string_view current;
    TagComparison comparison;
    TagListResult want;
  };
  constexpr auto kStrong = TagComparison::kStrong;
  constexpr auto kWeak = TagComparison::kWeak;
  // The first element that decides stops the scan: a "*" gives kAny whatever the current tag, a
  // matching tag gives kMatch, and an unparsable element gives kMalformed. Only reaching the end
  // gives kNoMatch. So "\"a\", x" matches before x is read, while in "\"b\", x, \"a\"" the x is
  // hit first.
  const Case cases[] = {
      // Exhausted: empty, only whitespace and commas, no tag matching.
      {"", "\"a\"", kStrong, TagListResult::kNoMatch},
      {",", "\"a\"", kStrong, TagListResult::kNoMatch},
      {" , ,, \t", "\"a\"", kStrong, TagListResult::kNoMatch},
      {"\"b\"", "\"a\"", kStrong, TagListResult::kNoMatch},
      {"\"b\", \"c\"", "\"a\"", kWeak, TagListResult::kNoMatch},
      {"\"a\"", "", kStrong, TagListResult::kNoMatch},
      {"\"a\"", "", kWeak, TagListResult::kNoMatch},
      // "*" wherever the scan reaches it.
      {"*", "", kStrong, TagListResult::kAny},
      {" *", "\"a\"", kWeak, TagListResult::kAny},
      {",*", "", kStrong, TagListResult::kAny},
      {"\"b\" *", "", kStrong, TagListResult::kAny},
      {"\"b\", *", "", kStrong, TagListResult::kAny},
      {"*, x", "", kStrong, TagListResult::kAny},
      {"*x", "", kStrong, TagListResult::kAny},
      // A malformed element stops the scan before anything after it.
      {"x", "\"a\"", kStrong, TagListResult::kMalformed},
      {"x, *", "", kStrong, TagListResult::kMalformed},
      {"\"b\", x, \"a\"", "\"a\"", kStrong, TagListResult::kMalformed},
      {"\"b\" \"c", "\"a\"", kStrong, TagListResult::kMalformed},
      {"W/", "\"a\"", kWeak, TagListResult::kMalformed},
      // Matches, with or without commas between the elements.
      {"\"b\", \"a\"", "\"a\"", kStrong, TagListResult::kMatch},
      {"\"b\"\"a\"", "\"a\"", kStrong, TagListResult::kMatch},
      {"\"a\", x", "\"a\"", kStrong, TagListResult::kMatch},
      {" ,\"a\" , ", "\"a\"", kStrong, TagListResult::kMatch},
      // The comparison decides what a weak tag matches.
      {"W/\"a\"", "\"a\"", kStrong, TagListResult::kNoMatch},
      {"W/\"a\"", "\"a\"", kWeak, TagListResult::kMatch},
      {"\"a\"", "W/\"a\"", kStrong, TagListResult::kNoMatch},
      {"\"a\"", "W/\"a\"", kWeak, TagListResult::kMatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "list " << Show(c.list) << " current " << Show(c.current)
                 << (c.comparison == kStrong ? " strong" : " weak"));
    EXPECT_EQ(ScanEntityTagList(c.list, c.current, c.comparison), c.want);
  }
}

}  // namespace
}  // namespace fileserve
