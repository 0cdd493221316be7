#include "fileserve/file_tree_handler.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error_text.h"
#include "http/open_memo.h"
#include "http/request.h"
#include "http/response.h"
#include "mediatype/media_type_table.h"
#include "tests/fileserve/scratch_directory.h"
#include "tests/seccomp_filter.h"

namespace fileserve {
namespace {

// Serves a scratch tree with a media type table of the test's own.
class FileTreeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    std::filesystem::create_directory("tree");
    { std::ofstream("tree/a.own") << "a"; }
    { std::ofstream("tree/b.later") << "b"; }
  }

  static std::string ContentType(const FileTreeHandler& handler,
                                 std::string_view path) {
    http::Request request;
    request.method = "GET";
    request.target = path;
    request.path = path;
    http::Response response(false);
    http::OpenMemo memo;
    handler.Serve(request, response, memo.Begin());
    EXPECT_EQ(response.status(), 200) << path;
    return std::string(response.GetHeader("Content-Type"));
  }

  ScratchWorkingDirectory scratch_;
};

TEST_F(FileTreeHandlerTest, TypesComeFromTheTableItWasGiven) {
  const std::string globs = (scratch_.path() / "globs2").string();
  const mediatype::LazyMediaTypeTable media_types(
      {.globs = {globs}, .type_files = {}});
  const FileTreeHandler handler(media_types);
  // The table is read at its first use, not when it is made.
  { std::ofstream(globs) << "50:text/x-own:*.own\n"; }
  EXPECT_EQ(ContentType(handler, "/tree/a.own"), "text/x-own; charset=utf-8");
  // Built-in rows stand beside the table's, and what no row names is
  // sniffed.
  { std::ofstream("tree/c.html") << "c"; }
  EXPECT_EQ(ContentType(handler, "/tree/c.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentType(handler, "/tree/b.later"), "text/plain; charset=utf-8");
  // Once read, the table does not change with its file.
  { std::ofstream(globs) << "50:text/x-later:*.later\n"; }
  EXPECT_EQ(ContentType(handler, "/tree/b.later"), "text/plain; charset=utf-8");
}

// Foresee names what Serve looks up, by the names Serve looks them up under,
// so that a loop that opens the foreseen names in a batch spares Serve the
// opens: a file, a directory and its index page (there or not), nothing for
// a link to a start page, which is redirected.
TEST_F(FileTreeHandlerTest, ForeseesWhatServeLooksUp) {
  std::filesystem::create_directories("tree/d");
  std::filesystem::create_directories("tree/e");
  { std::ofstream("tree/d/index.html") << "d"; }
  const mediatype::LazyMediaTypeTable media_types(
      {.globs = {}, .type_files = {}});
  const FileTreeHandler handler(media_types);
  struct Case {
    std::string_view path;
    std::vector<std::string_view> names;
  };
  const Case cases[] = {
      {"/tree/a.own", {"tree/a.own"}},
      {"/tree/d/", {"tree/d", "tree/d/index.html"}},
      {"/tree/e/", {"tree/e", "tree/e/index.html"}},
      {"/", {".", "index.html"}},
      {"/tree/d/index.html", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request request;
    request.method = "GET";
    request.target = request.path = c.path;
    http::OpenMemo::Names names;
    handler.Foresee(request, names);
    EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()),
              c.names);
    http::OpenMemo memo;
    http::Response response(false);
    handler.Serve(request, response, memo.Begin());
    for (std::string_view name : c.names) EXPECT_TRUE(memo.Has(name)) << name;
  }
}

// Several ranges need a boundary from the random source; without one the
// answer is a 500 that names the failure, not a fault.
TEST_F(FileTreeHandlerTest, ARandomSourceThatFailsGivesA500) {
  { std::ofstream("tree/digits.txt") << "0123456789"; }
  const mediatype::LazyMediaTypeTable media_types(
      {.globs = {}, .type_files = {}});
  const FileTreeHandler handler(media_types);
  struct Case {
    bool source_fails;
    int status;
    std::string_view content_type_start;
  };
  const Case cases[] = {
      {false, 206, "multipart/byteranges; boundary="},
      {true, 500, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_fails ? "source fails" : "source works");
    http::Request request;
    request.method = "GET";
    request.target = request.path = "/tree/digits.txt";
    request.header.Add("Range", "bytes=0-0,2-2");
    http::Response response(false);
    bool filtered = true;
    // The filter stays with the thread it was set on, and ends with it.
    std::thread([&] {
      if (c.source_fails)
        filtered = veskara::testing::FailSystemCall(SYS_getrandom, EIO);
      if (!filtered) return;
      http::OpenMemo memo;
      handler.Serve(request, response, memo.Begin());
    }).join();
    if (!filtered) GTEST_SKIP() << "no seccomp filter allowed here";
    EXPECT_EQ(response.status(), c.status);
    EXPECT_TRUE(
        response.GetHeader("Content-Type").starts_with(c.content_type_start))
        << response.GetHeader("Content-Type");
    if (c.source_fails) {
      EXPECT_EQ(response.body(), base::ErrorText(EIO) + "\n");
    }
  }
}

}  // namespace
}  // namespace fileserve
