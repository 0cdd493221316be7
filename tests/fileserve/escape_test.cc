#include "fileserve/escape.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace fileserve {
namespace {

using std::string_view_literals::operator""sv;

struct EscapeCase {
  std::string_view input;
  std::string_view want;
};

constexpr EscapeCase kLinkPathCases[] = {
    {"", ""},
    {"a", "a"},
    {"a b", "a%20b"},
    {"a b&c.txt", "a%20b&c.txt"},
    {"50%.txt", "50%25.txt"},
    {"q?.txt", "q%3F.txt"},
    {"#", "%23"},
    {"a#b", "a%23b"},
    {"it's", "it%27s"},
    {"<b>", "%3Cb%3E"},
    {"\"", "%22"},

    // Letters, digits and the kept marks pass unchanged.
    {"ABCXYZabcxyz0189", "ABCXYZabcxyz0189"},
    {"-._~$&+,;=@", "-._~$&+,;=@"},
    {"a-dir/", "a-dir/"},
    {".hidden", ".hidden"},
    {"/a/b/", "/a/b/"},

    // Path characters that are escaped all the same.
    {"!'()", "%21%27%28%29"},
    {"[]{}|\\^`", "%5B%5D%7B%7D%7C%5C%5E%60"},

    // Control bytes, NUL and bytes from 0x80 up, in upper-case hex.
    {"\0"sv, "%00"},
    {"a\0b"sv, "a%00b"},
    {"\t\n\r", "%09%0A%0D"},
    {"\x1F\x7F", "%1F%7F"},
    {"\xC3\xA9", "%C3%A9"},
    {"caf\xC3\xA9.txt", "caf%C3%A9.txt"},
    {"\x80\xAB\xFF", "%80%AB%FF"},

    // Only a lone "*" stays; elsewhere it is escaped.
    {"*", "*"},
    {"*/", "%2A/"},
    {"**", "%2A%2A"},
    {"a*", "a%2A"},
    {"/*", "/%2A"},

    // A ":" in the first segment would read as a scheme.
    {"x:y", "./x:y"},
    {"x:y/", "./x:y/"},
    {":", "./:"},
    {"a:b/c:d", "./a:b/c:d"},
    {"a b:c", "./a%20b:c"},
    {"a/x:y", "a/x:y"},
    {"/x:y", "/x:y"},
    {"a/b:", "a/b:"},
};

TEST(EscapeLinkPathTest, Table) {
  for (const EscapeCase& c : kLinkPathCases) {
    SCOPED_TRACE(testing::Message()
                 << "input " << testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(EscapeLinkPath(c.input), c.want);
  }
}

// Each of the 256 byte values in the middle of a name: exactly letters,
// digits and "-._~$&+,/:;=@" pass, every other byte becomes %XX.
TEST(EscapeLinkPathTest, EveryByteInsideAName) {
  constexpr std::string_view kKept = "-._~$&+,/:;=@";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const bool kept = (value >= '0' && value <= '9') ||
                      (value >= 'A' && value <= 'Z') ||
                      (value >= 'a' && value <= 'z') ||
                      kKept.find(byte) != std::string_view::npos;
    std::string want = "a/";
    if (kept) {
      want += byte;
    } else {
      want += '%';
      want += kHex[static_cast<std::size_t>(value >> 4)];
      want += kHex[static_cast<std::size_t>(value & 0x0F)];
    }
    want += 'z';
    SCOPED_TRACE(testing::Message() << "byte " << value);
    EXPECT_EQ(EscapeLinkPath(std::string("a/") + byte + "z"), want);
  }
}

constexpr EscapeCase kHtmlCases[] = {
    {"", ""},
    {"plain text", "plain text"},
    {"it's", "it&#39;s"},
    {"<b>", "&lt;b&gt;"},
    {"a b&c.txt", "a b&amp;c.txt"},
    {"\"", "&#34;"},
    {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
    {"&&", "&amp;&amp;"},
    {"&amp;", "&amp;amp;"},
    {"/a/b?x=1&y=2", "/a/b?x=1&amp;y=2"},
    {"<<x>>", "&lt;&lt;x&gt;&gt;"},

    // Bytes that need no reference pass, valid UTF-8 or not.
    {"\xC3\xA9", "\xC3\xA9"},
    {"\xFF\xFE<\x80", "\xFF\xFE&lt;\x80"},
    {"a\0b"sv, "a\0b"sv},
    {"\0&"sv, "\0&amp;"sv},
    {"x:y/ * %20 # ? = ;", "x:y/ * %20 # ? = ;"},
    {"\t\r\n`", "\t\r\n`"},
};

TEST(EscapeHtmlTest, Table) {
  for (const EscapeCase& c : kHtmlCases) {
    SCOPED_TRACE(testing::Message()
                 << "input " << testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(EscapeHtml(c.input), c.want);
  }
}

// The local redirect's "Location" keeps a name's bytes but those a client
// would misread.
constexpr EscapeCase kLocationCases[] = {
    {"./", "./"},
    {"my docs/", "my docs/"},
    {"C# notes/", "C%23 notes/"},
    {"what? dir/", "what%3F dir/"},
    {"../100%25.txt", "../100%2525.txt"},
    {"back\\slash/", "back%5Cslash/"},
    {"%#?\\", "%25%23%3F%5C"},
    {"a:b/", "./a:b/"},
    {"../a:b", "../a:b"},
    {"caf\xC3\xA9 \t&*'/", "caf\xC3\xA9 \t&*'/"},
    {"\0\x7F"sv, "\0\x7F"sv},
};

TEST(EscapeLocationPathTest, Table) {
  for (const EscapeCase& c : kLocationCases) {
    SCOPED_TRACE(testing::Message()
                 << "input " << testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(EscapeLocationPath(c.input), c.want);
  }
}

// The directory listing writes each entry name, with "/" added for a
// directory, through both escapings: one for the link, one for its text.
struct ListingCase {
  std::string_view entry;
  std::string_view link;
  std::string_view text;
};

constexpr ListingCase kListingCases[] = {
    {"a-dir/", "a-dir/", "a-dir/"},
    {"a b&c.txt", "a%20b&amp;c.txt", "a b&amp;c.txt"},
    {"cut&copy.txt", "cut&amp;copy.txt", "cut&amp;copy.txt"},
    {"x:y", "./x:y", "x:y"},
    {"x:y/", "./x:y/", "x:y/"},
    {"*", "*", "*"},
    {"*/", "%2A/", "*/"},
    {"50%.txt", "50%25.txt", "50%.txt"},
    {"q?.txt", "q%3F.txt", "q?.txt"},
    {"it's", "it%27s", "it&#39;s"},
    {"<b>", "%3Cb%3E", "&lt;b&gt;"},
    {"\xC3\xA9", "%C3%A9", "\xC3\xA9"},
    {"#", "%23", "#"},
    {"\"q\"/", "%22q%22/", "&#34;q&#34;/"},
};

TEST(ListingEscapeTest, LinkAndText) {
  for (const ListingCase& c : kListingCases) {
    SCOPED_TRACE(testing::Message()
                 << "entry " << testing::PrintToString(std::string(c.entry)));
    std::string link;
    AppendEscapedHref(link, c.entry);
    EXPECT_EQ(link, c.link);
    EXPECT_EQ(EscapeHtml(c.entry), c.text);
  }
}

}  // namespace
}  // namespace fileserve
