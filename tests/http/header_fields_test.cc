/*
 * Checks the header helpers: CanonicalHeaderName and HasToken through tables, and the HeaderFields
 * container through scenarios. The container keeps fields in insertion order and allows repeated
 * names. Get returns the first value, while Count and Has look names up by exact, case-sensitive
 * comparison. Set collapses every value of a name into one, and Remove drops all of them while the
 * rest keep their order. Because lookups are exact, names must be canonicalised before they are
 * stored or queried.
 */
#include "http/header_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/base/print_shelf_string.h"

namespace http {
namespace {

using Fields = HeaderFields::Fields;

// Quotes and escapes the text for trace messages, so names with spaces or non-ASCII bytes stay
// readable when a case fails.
std::string Quoted(std::string_view text) {
  return testing::PrintToString(std::string(text));
}

TEST(CanonicalHeaderNameTest, Table) {
  struct Case {
    std::string_view name;
    std::string_view canonical;
  };
  const Case cases[] = {
      {"content-TYPE", "Content-Type"},
      {"x-foo-bar", "X-Foo-Bar"},
      {"Content-Type", "Content-Type"},
      {"HOST", "Host"},
      {"etag", "Etag"},
      {"www-authenticate", "Www-Authenticate"},
      {"x", "X"},
      // Only a "-" starts a new word; digits and other token characters do
      // not, and letters after them are lower-cased.
      {"x-1a", "X-1a"},
      {"a_b", "A_b"},
      {"A.B", "A.b"},
      {"x--y", "X--Y"},
      {"-x-", "-X-"},
      // Names that are not tokens are left as they came.
      {"bad name", "bad name"},
      {"x-foo@BAR", "x-foo@BAR"},
      {"caf\xC3\xA9-x", "caf\xC3\xA9-x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "name " << Quoted(c.name));
    EXPECT_EQ(CanonicalHeaderName(c.name), c.canonical);
  }
}

TEST(HasTokenTest, Table) {
  struct Case {
    std::string_view list;
    std::string_view token;
    bool has;
  };
  // Matching ignores case and surrounding spaces or tabs, and skips empty members between commas.
  // A token must equal a whole member.
  const Case cases[] = {
      {"Keep-Alive, x", "keep-alive", true},
      {"close", "close", true},
      {"CLOSE", "close", true},
      {"keep-alive, close", "close", true},
      {"  close  ", "close", true},
      {"\tclose\t,x", "close", true},
      {"a,,close,", "close", true},
      {"100-Continue", "100-continue", true},
      // Whole list members only.
      {"closed", "close", false},
      {"xclose", "close", false},
      {"close-x, keep", "close", false},
      {"clo se", "close", false},
      {"", "close", false},
      {",", "close", false},
      {"keep-alive", "close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "list " << Quoted(c.list) << " token " << Quoted(c.token));
    EXPECT_EQ(HasToken(c.list, c.token), c.has);
  }
}

TEST(HeaderFieldsTest, AddKeepsOrderAndGetGivesFirstValue) {
  HeaderFields header;
  EXPECT_TRUE(header.empty());
  header.Add("Accept", "a");
  header.Add("X-B", "1");
  header.Add("Accept", "b");
  EXPECT_FALSE(header.empty());
  // Both Accept fields stay, in the order they were added, rather than being merged.
  EXPECT_EQ(header.fields(),
            (Fields{{"Accept", "a"}, {"X-B", "1"}, {"Accept", "b"}}));
  EXPECT_EQ(header.Get("Accept"), "a");
  // Count counts fields, not distinct names: two Accept lines give 2.
  EXPECT_EQ(header.Count("Accept"), 2u);
  EXPECT_EQ(header.Count("X-B"), 1u);
  EXPECT_EQ(header.Count("Missing"), 0u);
  EXPECT_TRUE(header.Has("X-B"));
  EXPECT_FALSE(header.Has("Missing"));
  EXPECT_EQ(header.Get("Missing"), "");
}

// Lookups are exact: callers canonicalise names first.
TEST(HeaderFieldsTest, NamesCompareExactly) {
  HeaderFields header;
  header.Add("Content-Type", "text/plain");
  EXPECT_FALSE(header.Has("content-type"));
  EXPECT_EQ(header.Get("CONTENT-TYPE"), "");
  EXPECT_EQ(header.Count("Content-Type"), 1u);
}

// An empty value is still a field: Has tells it from a missing one.
TEST(HeaderFieldsTest, EmptyValueIsPresent) {
  HeaderFields header;
  header.Add("Host", "");
  EXPECT_TRUE(header.Has("Host"));
  EXPECT_EQ(header.Count("Host"), 1u);
  EXPECT_EQ(header.Get("Host"), "");
}

TEST(HeaderFieldsTest, SetReplacesEveryValueOfTheName) {
  HeaderFields header;
  header.Add("A", "1");
  header.Add("B", "2");
  header.Add("A", "3");
  // Set leaves one A field. The size of 2 afterwards shows that both old A fields went and B
  // remained.
  header.Set("A", "4");
  EXPECT_EQ(header.Count("A"), 1u);
  EXPECT_EQ(header.Get("A"), "4");
  EXPECT_EQ(header.Get("B"), "2");
  EXPECT_EQ(header.fields().size(), 2u);

  // On a name not yet present, Set adds it, so the fields grow from 2 to 3.
  header.Set("C", "5");
  EXPECT_EQ(header.Get("C"), "5");
  EXPECT_EQ(header.fields().size(), 3u);
}

TEST(HeaderFieldsTest, RemoveTakesEveryValueAndKeepsTheRestInOrder) {
  HeaderFields header;
  header.Add("A", "1");
  header.Add("B", "2");
  header.Add("A", "3");
  header.Add("C", "4");
  header.Remove("A");
  EXPECT_EQ(header.fields(), (Fields{{"B", "2"}, {"C", "4"}}));
  // Removing an absent name leaves the fields unchanged.
  header.Remove("Missing");
  EXPECT_EQ(header.fields(), (Fields{{"B", "2"}, {"C", "4"}}));
  header.Remove("B");
  header.Remove("C");
  EXPECT_TRUE(header.empty());
}

}  // namespace
}  // namespace http
