// Directory listings: the exact body for ordering and escaping, the header
// set, HEAD, symbolic links to directories, long listings, and directories
// whose index page cannot serve.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr timespec kDirectoryTime = {1650000000, 900000000};
constexpr const char* kDirectoryDate = "Fri, 15 Apr 2022 05:20:00 GMT";

std::string Line(const std::string& href, const std::string& text) {
  return "<a href=\"" + href + "\">" + text + "</a>\n";
}

std::string Listing(const std::vector<std::string>& lines) {
  std::string body = "<pre>\n";
  for (const std::string& line : lines) body += line;
  return body + "</pre>\n";
}

// Checks the header set of a listing of `size` bytes short enough to be
// counted, which is the same for GET and HEAD.
void ExpectListingHeaders(const HttpResponse& response, std::size_t size) {
  EXPECT_EQ(response.status, 200);
  const std::vector<std::string> want_names = {"Content-Type", "Last-Modified",
                                               "Date", "Content-Length"};
  EXPECT_EQ(response.HeaderNames(), want_names);
  EXPECT_EQ(response.Header("Content-Type"), kHtml);
  EXPECT_EQ(response.Header("Last-Modified"), kDirectoryDate);
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(size));
}

using ListingTest = ServerFixture;

TEST_F(ListingTest, ListsEveryEntryByteForByte) {
  // Entries are made out of order, so that the file system's own order
  // cannot pass for the sorted one.
  tree_.AddFile("order/b.txt", "");
  tree_.AddFile("order/a", "");
  tree_.AddFile("order/a.txt", "");
  tree_.AddDirectory("order/a-dir");
  tree_.AddFile("order/A", "");
  tree_.AddFile("order/.hidden", "");

  for (const char* name :
       {"it's", "q?.txt", "\xff", "x:y", "*", "50%.txt", "a b&c.txt", "<b>",
        "\xc3\xa9", "#1", "\"quoted\""}) {
    tree_.AddFile(std::string("files/") + name, "");
  }
  // Names may not repeat within one directory, so the directories that
  // share a file's name live apart.
  tree_.AddDirectory("dirs/x:y");
  tree_.AddDirectory("dirs/*");
  tree_.AddDirectory("dirs/sp ace");

  tree_.AddDirectory("empty");

  struct Case {
    std::string directory;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"order", Listing({
                    Line(".hidden", ".hidden"),
                    Line("A", "A"),
                    Line("a", "a"),
                    Line("a-dir/", "a-dir/"),
                    Line("a.txt", "a.txt"),
                    Line("b.txt", "b.txt"),
                })},
      {"files", Listing({
                    Line("%22quoted%22", "&#34;quoted&#34;"),
                    Line("%231", "#1"),
                    Line("*", "*"),
                    Line("50%25.txt", "50%.txt"),
                    Line("%3Cb%3E", "&lt;b&gt;"),
                    Line("a%20b&amp;c.txt", "a b&amp;c.txt"),
                    Line("it%27s", "it&#39;s"),
                    Line("q%3F.txt", "q?.txt"),
                    Line("./x:y", "x:y"),
                    Line("%C3%A9", "\xc3\xa9"),
                    Line("%FF", "\xff"),
                })},
      {"dirs", Listing({
                   Line("%2A/", "*/"),
                   Line("sp%20ace/", "sp ace/"),
                   Line("./x:y/", "x:y/"),
               })},
      {"empty", "<pre>\n</pre>\n"},
  };
  for (const Case& c : cases)
    tree_.SetModificationTime(c.directory, kDirectoryTime);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  for (const Case& c : cases) {
    SCOPED_TRACE("directory " + c.directory);
    const HttpResponse response =
        Fetch(Request("GET", "/" + c.directory + "/"));
    ExpectListingHeaders(response, c.body.size());
    EXPECT_EQ(response.body, c.body)
        << "got \"" << Printable(response.body, 2000) << "\"";
  }
}

TEST_F(ListingTest, HeadCarriesTheListingHeadersWithoutTheBody) {
  tree_.AddFile("dir/one.txt", "1\n");
  tree_.AddFile("dir/two.txt", "2\n");
  tree_.SetModificationTime("dir", kDirectoryTime);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string body =
      Listing({Line("one.txt", "one.txt"), Line("two.txt", "two.txt")});

  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(Request("HEAD", "/dir/"))) << connection.error();
  const std::optional<HttpResponse> head =
      connection.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head.has_value()) << connection.error();
  ExpectListingHeaders(*head, body.size());

  // Had the HEAD answer carried the listing, it would now be read as the
  // start of this response.
  ASSERT_TRUE(connection.Send(Request("GET", "/dir/"))) << connection.error();
  const std::optional<HttpResponse> get = connection.ReadResponse();
  ASSERT_TRUE(get.has_value()) << connection.error();
  ExpectListingHeaders(*get, body.size());
  EXPECT_EQ(get->body, body);
}

TEST_F(ListingTest, LongListingIsSentWhole) {
  // Names that a natural sort would order differently ("n10" before "n2"
  // here), and enough of them to pass the server's body buffer.
  std::vector<std::string> names;
  for (int i = 299; i >= 0; --i) names.push_back("n" + std::to_string(i));
  for (const std::string& name : names) tree_.AddFile("many/" + name, "");
  tree_.SetModificationTime("many", kDirectoryTime);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  std::sort(names.begin(), names.end());
  std::vector<std::string> lines;
  for (const std::string& name : names) lines.push_back(Line(name, name));
  const std::string body = Listing(lines);
  ASSERT_GT(body.size(), 2048u);

  const HttpResponse response = Fetch(Request("GET", "/many/"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), kHtml);
  EXPECT_EQ(response.Header("Last-Modified"), kDirectoryDate);
  EXPECT_EQ(response.framing, Framing::kChunked);
  EXPECT_TRUE(response.body == body)
      << "got \"" << Printable(response.body, 400) << "\"";
}

TEST_F(ListingTest, LinkToDirectoryIsListedAsALink) {
  tree_.AddFile("links/real/inner.txt", "inner\n");
  tree_.AddSymlink("links/link", "real");
  tree_.AddSymlink("links/file-link", "real/inner.txt");
  tree_.SetModificationTime("links", kDirectoryTime);
  tree_.SetModificationTime("links/real", kDirectoryTime);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // The directory records links as links, whatever they point to.
  const HttpResponse listing = Fetch(Request("GET", "/links/"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body,
            Listing({Line("file-link", "file-link"), Line("link", "link"),
                     Line("real/", "real/")}));

  // Following the link reaches a directory, so the "/" is added then.
  const HttpResponse redirect = Fetch(Request("GET", "/links/link"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "link/");
  EXPECT_EQ(redirect.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(redirect.body, "");

  const HttpResponse through = Fetch(Request("GET", "/links/link/"));
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.Header("Last-Modified"), kDirectoryDate);
  EXPECT_EQ(through.body, Listing({Line("inner.txt", "inner.txt")}));
}

TEST_F(ListingTest, IndexPageThatIsADirectoryCountsAsAbsent) {
  tree_.AddFile("site/index.html/inner.txt", "inner\n");
  tree_.AddFile("site/x.txt", "x\n");
  tree_.SetModificationTime("site/index.html", {1500000000, 0});
  tree_.SetModificationTime("site", kDirectoryTime);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // The listing, its date and its links are those of the directory asked
  // for, so every link leads somewhere.
  const std::string body =
      Listing({Line("index.html/", "index.html/"), Line("x.txt", "x.txt")});
  const HttpResponse response = Fetch(Request("GET", "/site/"));
  ExpectListingHeaders(response, body.size());
  EXPECT_EQ(response.body, body);
}

TEST_F(ListingTest, UnreadableIndexPageLeavesTheListing) {
  tree_.AddFile("locked/index.html", "<p>secret</p>\n", std::nullopt, 0000);
  tree_.AddFile("locked/other.txt", "other\n");
  tree_.SetModificationTime("locked", kDirectoryTime);
  tree_.AddFile("open/index.html", "<p>open</p>\n");
  const std::optional<ServerProcess::Options> options = NobodyOptions();
  if (!options) GTEST_SKIP() << "cannot run the server as nobody";
  // Root reads every file whatever its mode, so the server runs as nobody.
  ASSERT_NO_FATAL_FAILURE(StartServer(*options));

  const std::string body = Listing(
      {Line("index.html", "index.html"), Line("other.txt", "other.txt")});
  const HttpResponse locked = Fetch(Request("GET", "/locked/"));
  ExpectListingHeaders(locked, body.size());
  EXPECT_EQ(locked.body, body);

  // The same user reads an index page that allows it.
  const HttpResponse open = Fetch(Request("GET", "/open/"));
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "<p>open</p>\n");
}

}  // namespace
}  // namespace veskara::e2e
