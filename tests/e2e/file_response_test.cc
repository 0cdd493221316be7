// File responses: the exact header set, HEAD, media types by name and by
// content and the encodings files declare, "Last-Modified" from the file's
// time, symbolic links and methods.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// 1,000 bytes of style sheet.
std::string StyleSheet() {
  std::string css;
  while (css.size() < 1000) css += "p { margin: 0; }\n";
  css.resize(1000);
  return css;
}

using FileResponseTest = ServerFixture;

TEST_F(FileResponseTest, GetAndHeadCarryTheSameFileHeaders) {
  const std::string css = StyleSheet();
  // The nanoseconds are dropped from "Last-Modified".
  tree_.AddFile("site.css", css, timespec{1700000000, 123456789});
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // The handler's fields come sorted by name, then the server's "Date".
  const std::vector<std::string> want_names = {"Accept-Ranges",
                                               "Content-Length", "Content-Type",
                                               "Last-Modified", "Date"};
  const std::vector<HeaderField> want_fields = {
      {"Accept-Ranges", "bytes"},
      {"Content-Length", "1000"},
      {"Content-Type", "text/css; charset=utf-8"},
      {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
  };
  const std::regex date(kImfFixdatePattern);

  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(Request("GET", "/site.css")))
      << connection.error();
  const std::optional<HttpResponse> get = connection.ReadResponse();
  ASSERT_TRUE(get.has_value()) << connection.error();
  EXPECT_EQ(get->head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(get->HeaderNames(), want_names);
  for (const HeaderField& field : want_fields) {
    EXPECT_EQ(get->Header(field.name), field.value) << field.name;
  }
  const std::string get_date = get->Header("Date").value_or("");
  EXPECT_EQ(get_date.size(), 29u);
  EXPECT_TRUE(std::regex_match(get_date, date)) << get_date;
  EXPECT_EQ(get->framing, Framing::kContentLength);
  EXPECT_EQ(get->body, css);

  ASSERT_TRUE(connection.Send(Request("HEAD", "/site.css")))
      << connection.error();
  const std::optional<HttpResponse> head =
      connection.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head.has_value()) << connection.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->HeaderNames(), want_names);
  for (const HeaderField& field : want_fields) {
    EXPECT_EQ(head->Header(field.name), field.value) << field.name;
  }
  EXPECT_TRUE(std::regex_match(head->Header("Date").value_or(""), date));

  // Had the HEAD answer carried body bytes, they would now be read as the
  // start of this response.
  ASSERT_TRUE(connection.Send(Request("GET", "/site.css")))
      << connection.error();
  const std::optional<HttpResponse> again = connection.ReadResponse();
  ASSERT_TRUE(again.has_value()) << connection.error();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, css);
}

struct MediaCase {
  std::string name;
  std::string content;
  std::string type;
};

TEST_F(FileResponseTest, MediaTypeComesFromTheNameOrTheContent) {
  const std::string png_bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::string long_text;
  while (long_text.size() < 3000) long_text += "a line of plain text\n";
  const std::vector<MediaCase> cases = {
      // Known extensions decide without looking at the bytes.
      {"page.html", "<p>x</p>\n", kHtml},
      {"PAGE.HTML", "<p>x</p>\n", kHtml},
      {"picture.png", "not really a picture", "image/png"},
      {"app.js", "let x = 1;\n", "text/javascript; charset=utf-8"},
      {"data.json", "{\"a\": 1}\n", "application/json"},
      {"icon.svg", "<svg/>", "image/svg+xml"},
      {"binary.html", png_bytes, kHtml},
      // Without a known extension the first bytes decide.
      {"doc", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", "application/pdf"},
      {"notes", "just some text\n", kPlainText},
      {"image", png_bytes, "image/png"},
      {"empty", "", kPlainText},
      {"page", "<html><body>hi</body></html>", kHtml},
      {"trailing.", "%PDF-1.4\n", "application/pdf"},
      {"blob.zzqq", std::string("\0\1\2\3", 4), "application/octet-stream"},
      // Sniffing reads the start of the file; the body must still be whole.
      {"long", long_text, kPlainText},
  };
  for (const MediaCase& c : cases) tree_.AddFile(c.name, c.content);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  for (const MediaCase& c : cases) {
    SCOPED_TRACE("file \"" + c.name + "\" holding \"" + Printable(c.content) +
                 "\"");
    const HttpResponse response = Fetch(Request("GET", "/" + c.name));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), c.type);
    EXPECT_EQ(response.Header("Content-Length"),
              std::to_string(c.content.size()));
    EXPECT_EQ(response.framing, Framing::kContentLength);
    EXPECT_EQ(response.body, c.content);
  }
}

// A page or style sheet that declares an encoding other than UTF-8 gets no
// charset parameter, which would outrank its declaration; HEAD and ranges
// carry the same type. A page larger than a small body is not read whole,
// only the start that holds its declaration.
TEST_F(FileResponseTest, DeclaredEncodingDropsTheCharsetParameter) {
  const std::string latin1 =
      "<html><head><meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=iso-8859-1\"></head>"
      "<body>Pokorn\xFD</body></html>\n";
  std::string large = "<!DOCTYPE html>\n<meta charset=windows-1252>\n";
  while (large.size() < 40000) large += "<p>Pokorn\xFD</p>\n";
  // The declaration begins after byte 1024.
  const std::string late = "<!DOCTYPE html>\n<title>" + std::string(1010, 'x') +
                           "</title><meta charset=windows-1252>\n";
  const std::vector<MediaCase> cases = {
      {"latin1.html", latin1, "text/html"},
      {"latin1", latin1, "text/html"},  // sniffed
      {"utf8.html", "<meta charset=\"utf-8\"><p>Pokorn\xC3\xBD</p>\n", kHtml},
      {"none.html", "<p>Pokorn\xC3\xBD</p>\n", kHtml},
      {"large.html", large, "text/html"},
      {"late.html", late, kHtml},
      {"legacy.css",
       "@charset \"windows-1252\";\np::after { content: \"\xFD\" }\n",
       "text/css"},
      {"modern.css", "@charset \"utf-8\";\np { margin: 0 }\n",
       "text/css; charset=utf-8"},
  };
  for (const MediaCase& c : cases) tree_.AddFile(c.name, c.content);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  for (const MediaCase& c : cases) {
    SCOPED_TRACE("file \"" + c.name + "\"");
    const HttpResponse get = Fetch(Request("GET", "/" + c.name));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.Header("Content-Type"), c.type);
    EXPECT_EQ(get.body, c.content);

    const HttpResponse head =
        Fetch(Request("HEAD", "/" + c.name), /*head_request=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Type"), c.type);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(c.content.size()));

    const size_t middle = c.content.size() / 2;
    const HttpResponse range =
        Fetch(Request("GET", "/" + c.name, "HTTP/1.1",
                      "Range: bytes=" + std::to_string(middle) + "-" +
                          std::to_string(middle + 9) + "\r\n"));
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.Header("Content-Type"), c.type);
    EXPECT_EQ(range.body, c.content.substr(middle, 10));
  }
}

// A named pipe opens like a file but cannot be read at its start again
// after its first bytes were looked at: unnamed, it is an error; with a
// known extension nothing needs looking at and its size of 0 is the body.
TEST_F(FileResponseTest, NamedPipeCannotBeSniffed) {
  tree_.AddFile("index.html", "x");
  ASSERT_EQ(mkfifo((tree_.path() + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((tree_.path() + "/pipe.txt").c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  const HttpResponse unnamed = Fetch(Request("GET", "/pipe"));
  EXPECT_EQ(unnamed.status, 500);
  EXPECT_EQ(unnamed.body, "seeker can't seek\n");
  EXPECT_TRUE(unnamed.Header("Last-Modified").has_value());

  const HttpResponse named = Fetch(Request("GET", "/pipe.txt"));
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.Header("Content-Type"), kPlainText);
  EXPECT_EQ(named.Header("Content-Length"), "0");
  EXPECT_EQ(named.body, "");
}

TEST_F(FileResponseTest, DirectoryIsAnsweredWithItsIndexPage) {
  tree_.AddFile("index.html", "<p>root</p>\n");
  tree_.AddFile("docs/index.html", "<p>docs</p>\n");
  ASSERT_NO_FATAL_FAILURE(StartServer());

  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/", "<p>root</p>\n"},
      {"/docs/", "<p>docs</p>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path);
    const HttpResponse response = Fetch(Request("GET", c.path));
    EXPECT_EQ(response.status, 200);
    // The type comes from the name "index.html", not the directory's name.
    EXPECT_EQ(response.Header("Content-Type"), kHtml);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(FileResponseTest, LastModifiedFollowsTheFileTime) {
  struct Case {
    std::string name;
    timespec mtime;
    std::optional<std::string> last_modified;  // Nothing: must be absent.
  };
  const std::vector<Case> cases = {
      {"epoch.txt", {0, 0}, std::nullopt},
      {"half-second.txt", {0, 500000000}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"before-epoch.txt", {-1, 0}, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"leap-day.txt", {951782400, 999999999}, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const Case& c : cases) tree_.AddFile(c.name, "x", c.mtime);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  for (const Case& c : cases) {
    SCOPED_TRACE("file " + c.name + " with mtime " +
                 std::to_string(c.mtime.tv_sec) + "." +
                 std::to_string(c.mtime.tv_nsec));
    const HttpResponse response = Fetch(Request("GET", "/" + c.name));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Last-Modified"), c.last_modified);
    EXPECT_EQ(response.body, "x");
  }
}

TEST_F(FileResponseTest, SymbolicLinkOutOfTheTreeIsFollowed) {
  TempTree elsewhere;
  elsewhere.AddFile("far.html", "from elsewhere\n");
  // The media type comes from the link's own name, not its target's.
  tree_.AddSymlink("near.css", elsewhere.PathOf("far.html"));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  const HttpResponse response = Fetch(Request("GET", "/near.css"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(response.body, "from elsewhere\n");
}

TEST_F(FileResponseTest, EveryMethodButHeadReadsTheFile) {
  tree_.AddFile("a.css", "body {}\n");
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // Methods are compared byte for byte, so "head" is not HEAD. CONNECT with
  // a path skips cleaning, but the file opened is the cleaned one.
  struct Case {
    std::string method;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"POST", "/a.css"},   {"OPTIONS", "/a.css"},      {"PUT", "/a.css"},
      {"DELETE", "/a.css"}, {"get", "/a.css"},          {"head", "/a.css"},
      {"BREW", "/a.css"},   {"CONNECT", "/x/../a.css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse response = Fetch(Request(c.method, c.target));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(response.body, "body {}\n");
  }
}

}  // namespace
}  // namespace veskara::e2e
