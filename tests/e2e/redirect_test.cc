// Redirects: the router's clean-path redirect with its link body, and the
// file tree handler's bodiless relative redirects.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"

namespace veskara::e2e {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

// The body that a clean-path redirect sends to GET for `escaped_target`.
std::string LinkBody(const std::string& escaped_target) {
  return "<a href=\"" + escaped_target + "\">Moved Permanently</a>.\n\n";
}

struct RedirectCase {
  std::string request;
  bool head_request;
  std::string location;
  std::optional<std::string> content_type;  // Nothing: must be absent.
  std::string body;
  // Nothing: must be absent. The server counts a body it has buffered whole,
  // even an empty one, except for HEAD when nothing was written.
  std::optional<std::string> content_length;
};

class RedirectTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree_.AddFile("index.html", "<p>root</p>\n");
    tree_.AddFile("sub/index.html", "<p>sub</p>\n");
    tree_.AddFile("docs/index.html", "<p>docs</p>\n");
    tree_.AddDirectory("docs/old");
    tree_.AddDirectory("my docs");
    tree_.AddDirectory("new\nline");
    for (const char* name :
         {"C# notes", "what? dir", "100% dir", "a:b", "back\\slash"}) {
      tree_.AddDirectory(name);
    }
    tree_.AddFile("100%25.txt", "the file named 100%25\n");
    tree_.AddFile("100%.txt", "the file named 100%\n");
    tree_.AddFile("a.txt", "alpha\n");
    tree_.AddFile("outside.txt", "not outside at all\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
};

TEST_F(RedirectTest, AnswersEachPathWithItsRedirect) {
  const std::string link_ab = LinkBody("/a/b");
  const std::vector<RedirectCase> cases = {
      // The file tree handler's relative redirects carry no body and no
      // "Content-Type", whatever the method.
      {Request("GET", "/index.html"), false, "./", std::nullopt, "", "0"},
      {Request("GET", "/missing/index.html"), false, "./", std::nullopt, "",
       "0"},
      {Request("GET", "/sub/index.html?x=1"), false, "./?x=1", std::nullopt, "",
       "0"},
      {Request("GET", "/index.html/"), false, "../index.html", std::nullopt, "",
       "0"},
      {Request("GET", "/docs"), false, "docs/", std::nullopt, "", "0"},
      {Request("GET", "/docs?v=2"), false, "docs/?v=2", std::nullopt, "", "0"},
      {Request("GET", "/docs?"), false, "docs/", std::nullopt, "", "0"},
      {Request("GET", "/docs/old"), false, "old/", std::nullopt, "", "0"},
      {Request("GET", "/a.txt/"), false, "../a.txt", std::nullopt, "", "0"},
      {Request("GET", "/my%20docs"), false, "my docs/", std::nullopt, "", "0"},
      {Request("POST", "/docs"), false, "docs/", std::nullopt, "", "0"},
      // A line feed in a header value goes out as a space.
      {Request("GET", "/new%0Aline"), false, "new line/", std::nullopt, "",
       "0"},
      // Bytes a client would read as an escape, a fragment, a query or a
      // "/" are escaped; a first segment with ":" is not read as a scheme.
      {Request("GET", "/C%23%20notes"), false, "C%23 notes/", std::nullopt, "",
       "0"},
      {Request("GET", "/what%3F%20dir?q=%3F#"), false, "what%3F dir/?q=%3F#",
       std::nullopt, "", "0"},
      {Request("GET", "/100%25%20dir"), false, "100%25 dir/", std::nullopt, "",
       "0"},
      {Request("GET", "/100%2525.txt/"), false, "../100%2525.txt", std::nullopt,
       "", "0"},
      {Request("GET", "/a:b"), false, "./a:b/", std::nullopt, "", "0"},
      {Request("GET", "/back%5Cslash"), false, "back%5Cslash/", std::nullopt,
       "", "0"},
      // The router's clean-path redirects.
      {Request("GET", "/a//b"), false, "/a/b", kHtml, link_ab,
       std::to_string(link_ab.size())},
      {Request("HEAD", "/a//b"), true, "/a/b", kHtml, "", std::nullopt},
      {Request("POST", "/a//b"), false, "/a/b", std::nullopt, "", "0"},
      {Request("GET", "/a/./b?x=1&y=2"), false, "/a/b?x=1&y=2", kHtml,
       LinkBody("/a/b?x=1&amp;y=2"),
       std::to_string(LinkBody("/a/b?x=1&amp;y=2").size())},
      {Request("GET", "/%2e%2e/outside.txt"), false, "/outside.txt", kHtml,
       LinkBody("/outside.txt"),
       std::to_string(LinkBody("/outside.txt").size())},
      {Request("GET", "/sub/../a.txt"), false, "/a.txt", kHtml,
       LinkBody("/a.txt"), std::to_string(LinkBody("/a.txt").size())},
      {Request("GET", "/.."), false, "/", kHtml, LinkBody("/"),
       std::to_string(LinkBody("/").size())},
      {Request("GET", "http://x"), false, "/", kHtml, LinkBody("/"),
       std::to_string(LinkBody("/").size())},
      // The cleaned path is percent-encoded again for the target.
      {Request("GET", "/a//my%20file"), false, "/a/my%20file", kHtml,
       LinkBody("/a/my%20file"),
       std::to_string(LinkBody("/a/my%20file").size())},
      // Bytes from 0x80 up in the query are escaped in "Location" only.
      {Request("GET", "/a//b?q=\xc3\xa9"), false, "/a/b?q=%c3%a9", kHtml,
       LinkBody("/a/b?q=\xc3\xa9"),
       std::to_string(LinkBody("/a/b?q=\xc3\xa9").size())},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE("request \"" + Printable(c.request) + "\"");
    const HttpResponse response = Fetch(c.request, c.head_request);
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.reason, "Moved Permanently");
    EXPECT_EQ(response.HeaderCount("Location"), 1u);
    EXPECT_EQ(response.Header("Location"), c.location);
    EXPECT_EQ(response.Header("Content-Type"), c.content_type);
    EXPECT_EQ(response.Header("Content-Length"), c.content_length);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(RedirectTest, FollowingTheStartLineReachesTheStartPage) {
  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(Request("GET", "/index.html")))
      << connection.error();
  const std::optional<HttpResponse> redirect = connection.ReadResponse();
  ASSERT_TRUE(redirect.has_value()) << connection.error();
  ASSERT_EQ(redirect->Header("Location"), "./");

  // "./" resolved against /index.html is "/".
  ASSERT_TRUE(connection.Send(Request("GET", "/"))) << connection.error();
  const std::optional<HttpResponse> page = connection.ReadResponse();
  ASSERT_TRUE(page.has_value()) << connection.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), kHtml);
  EXPECT_EQ(page->body, "<p>root</p>\n");
}

}  // namespace
}  // namespace veskara::e2e
