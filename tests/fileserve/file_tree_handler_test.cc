#include "fileserve/file_tree_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/open_memo.h"
#include "http/request.h"
#include "http/response.h"
#include "mediatype/media_type_table.h"
#include "tests/fileserve/scratch_directory.h"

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

}  // namespace
}  // namespace fileserve
