#include "fileserve/clean_path.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/base/print_shelf_string.h"

namespace fileserve {
namespace {

using std::string_view_literals::operator""sv;

struct CleanCase {
  std::string_view path;
  std::string_view clean;     // CleanPath
  std::string_view elements;  // CleanPathElements
};

// Inputs with NUL bytes are written with the sv suffix so that the byte and
// what follows it stay part of the input.
constexpr CleanCase kCleanCases[] = {
    // Already clean.
    {"/", "/", "/"},
    {"/a", "/a", "/a"},
    {"/a/b", "/a/b", "/a/b"},
    {"/a/b/", "/a/b/", "/a/b"},
    {"/docs/", "/docs/", "/docs"},
    {"/index.html/", "/index.html/", "/index.html"},

    // Empty and relative paths are rooted first.
    {"", "/", "/"},
    {"a", "/a", "/a"},
    {"a/b/", "/a/b/", "/a/b"},
    {".", "/", "/"},
    {"./", "/", "/"},
    {"..", "/", "/"},
    {"../a", "/a", "/a"},
    {"a/../..", "/", "/"},

    // Runs of "/".
    {"/a//b", "/a/b", "/a/b"},
    {"//", "/", "/"},
    {"////", "/", "/"},
    {"//a///b////", "/a/b/", "/a/b"},
    {"///a", "/a", "/a"},

    // "." elements.
    {"/a/./b/", "/a/b/", "/a/b"},
    {"/.", "/", "/"},
    {"/./", "/", "/"},
    {"/a/.", "/a", "/a"},
    {"/a/./", "/a/", "/a"},
    {"/././a/./.", "/a", "/a"},

    // ".." elements, also above the root.
    {"/a/../../b", "/b", "/b"},
    {"/a/..", "/", "/"},
    {"/a/../", "/", "/"},
    {"/..", "/", "/"},
    {"/../", "/", "/"},
    {"/a/b/..", "/a", "/a"},
    {"/a/b/../", "/a/", "/a"},
    {"/a/b/c/../../d", "/a/d", "/a/d"},
    {"/x/../y/../z/", "/z/", "/z"},
    {"/../../..", "/", "/"},
    {"/../a/../..", "/", "/"},
    {"/a/./../b", "/b", "/b"},
    {"/a//..//b", "/b", "/b"},
    {"/abc/def/../../ghi", "/ghi", "/ghi"},

    // A request for /%2e%2e/outside.txt reaches the cleaning decoded; it must
    // not climb out of the root. Undecoded escapes are just bytes.
    {"/../outside.txt", "/outside.txt", "/outside.txt"},
    {"/%2e%2e/outside.txt", "/%2e%2e/outside.txt", "/%2e%2e/outside.txt"},

    // Names that merely contain dots are ordinary.
    {"/...", "/...", "/..."},
    {"/..a", "/..a", "/..a"},
    {"/a..", "/a..", "/a.."},
    {"/.a/", "/.a/", "/.a"},
    {"/a/.../..", "/a", "/a"},
    {"/..a/../b", "/b", "/b"},
    {"/a./b", "/a./b", "/a./b"},

    // NUL and bytes from 0x80 up are ordinary bytes of a name.
    {"/a\0b"sv, "/a\0b"sv, "/a\0b"sv},
    {"/a\0b/"sv, "/a\0b/"sv, "/a\0b"sv},
    {"/a\0b/../c"sv, "/c", "/c"},
    {"/\0/.."sv, "/", "/"},
    {"/a/\0"sv, "/a/\0"sv, "/a/\0"sv},
    {"/.\0"sv, "/.\0"sv, "/.\0"sv},
    {"/..\0/x"sv, "/..\0/x"sv, "/..\0/x"sv},
    {"/caf\xC3\xA9/./", "/caf\xC3\xA9/", "/caf\xC3\xA9"},
    {"/\xFF/..", "/", "/"},
};

TEST(CleanPathTest, Table) {
  for (const CleanCase& c : kCleanCases) {
    SCOPED_TRACE(testing::Message()
                 << "path " << testing::PrintToString(std::string(c.path)));
    EXPECT_EQ(CleanPath(c.path), c.clean);
    EXPECT_EQ(CleanPathElements(c.path), c.elements);
  }
}

// Cleaning a clean path changes nothing: the router relies on this to tell
// whether a redirect is needed, and would otherwise redirect forever.
TEST(CleanPathTest, CleanPathIsIdempotent) {
  for (const CleanCase& c : kCleanCases) {
    SCOPED_TRACE(testing::Message()
                 << "path " << testing::PrintToString(std::string(c.path)));
    const base::ShelfString once = CleanPath(c.path);
    EXPECT_EQ(CleanPath(once), once);
    const base::ShelfString elements = CleanPathElements(c.path);
    EXPECT_EQ(CleanPathElements(elements), elements);
  }
}

// A straightforward model of the cleaning: split at "/", keep a stack of
// elements, join. Slow but obviously right.
std::string ModelCleanPath(std::string_view path) {
  std::vector<std::string_view> stack;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(element);
  }
  std::string out;
  for (std::string_view element : stack) {
    out += '/';
    out += element;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

// Every path of up to eight bytes over "/", "." and "a" gives the same result
// as the model, which covers every arrangement of separators, dot elements
// and names the table could miss.
TEST(CleanPathTest, AgreesWithModelOnAllShortPaths) {
  constexpr std::string_view kAlphabet = "/.a";
  constexpr std::size_t kMaxLength = 8;
  std::vector<std::string> paths = {""};
  std::size_t checked = 0;
  for (std::size_t length = 0; length <= kMaxLength; ++length) {
    std::vector<std::string> longer;
    for (const std::string& path : paths) {
      const std::string want = ModelCleanPath(path);
      ASSERT_EQ(std::string_view(CleanPath(path)), want) << "path " << path;
      std::string want_elements = want;
      if (want_elements.size() > 1 && want_elements.back() == '/') {
        want_elements.pop_back();
      }
      ASSERT_EQ(std::string_view(CleanPathElements(path)), want_elements)
          << "path " << path;
      ++checked;
      for (char c : kAlphabet) longer.push_back(path + c);
    }
    paths = std::move(longer);
  }
  EXPECT_EQ(checked, std::size_t{9841});  // 3^0 + 3^1 + ... + 3^8
}

}  // namespace
}  // namespace fileserve
