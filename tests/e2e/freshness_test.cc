// No answer is ever stale. Requests served together may share an open
// file, and 64 connections asking for the same paths as fast as they can
// make sure such sharing happens all the time; one more connection changes
// the tree between two of its own requests, and its next answer must show
// each change at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

constexpr int kLoaders = 64;
constexpr int kRounds = 10;
constexpr const char* kLoadedPaths[] = {"/page.txt", "/site/", "/list/"};

// Writes `content` into the existing file in place: same inode, new length.
void Rewrite(const std::string& path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  close(fd);
}

class FreshnessTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree_.AddFile("page.txt", "page, first version");
    tree_.AddFile("site/index.html", "<p>first index</p>");
    tree_.AddFile("list/a.txt", "a");
    // As nobody, so that a file made unreadable is unreadable to the server.
    std::optional<ServerProcess::Options> nobody = NobodyOptions();
    as_nobody_ = nobody.has_value();
    ASSERT_NO_FATAL_FAILURE(
        StartServer(nobody.value_or(ServerProcess::Options{})));
    for (int i = 0; i < kLoaders; ++i) {
      loaders_.emplace_back([this, i] { Load(kLoadedPaths[i % 3]); });
    }
  }

  void TearDown() override {
    stop_ = true;
    for (std::thread& loader : loaders_) loader.join();
    EXPECT_EQ(load_failures_.load(), 0) << "loader failures";
    // The load really was on while the tree changed.
    EXPECT_GT(loaded_.load(), kLoaders * kRounds);
  }

  // Asks for one path over and over on one connection; any answer the
  // tree could give counts, anything malformed is a failure. The file that
  // is cut in place may shrink between its examination and its read: the
  // server then closes the connection short of the announced length, as it
  // must, and the loader goes on with a new connection.
  void Load(const char* path) {
    const std::string request = Request("GET", path);
    while (!stop_) {
      RawConnection connection(port());
      while (!stop_) {
        if (!connection.Send(request)) return;
        std::optional<HttpResponse> response = connection.ReadResponse();
        if (!response && std::string_view(path) == "/page.txt" &&
            connection.error().starts_with(
                "connection closed before the end of the body")) {
          break;
        }
        if (!response || (response->status != 200 && response->status != 403 &&
                          response->status != 404)) {
          ++load_failures_;
          ADD_FAILURE() << path << ": " << connection.error();
          return;
        }
        ++loaded_;
      }
    }
  }

  HttpResponse Get(RawConnection& connection, std::string_view path) {
    EXPECT_TRUE(connection.Send(Request("GET", path))) << connection.error();
    std::optional<HttpResponse> response = connection.ReadResponse();
    EXPECT_TRUE(response) << connection.error();
    return response.value_or(HttpResponse{});
  }

  bool as_nobody_ = false;
  std::vector<std::thread> loaders_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> load_failures_ = 0;
  std::atomic<long> loaded_ = 0;
};

TEST_F(FreshnessTest, EveryChangeShowsInTheNextAnswer) {
  const std::string page = tree_.PathOf("page.txt");
  const std::string index = tree_.PathOf("site/index.html");
  const std::string spare = tree_.PathOf("spare");
  RawConnection observer(port());
  ASSERT_TRUE(observer.connected()) << observer.error();

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::string n = std::to_string(round);

    // The file, written in place to another length.
    const std::string in_place = "rewritten in place, round " + n + "!";
    ASSERT_NO_FATAL_FAILURE(Rewrite(page, in_place));
    EXPECT_EQ(Get(observer, "/page.txt").body, in_place);

    // Replaced by another file renamed over it.
    const std::string renamed = "renamed in, round " + n;
    tree_.AddFile("spare", renamed);
    ASSERT_EQ(rename(spare.c_str(), page.c_str()), 0);
    EXPECT_EQ(Get(observer, "/page.txt").body, renamed);

    // Truncated to nothing.
    ASSERT_EQ(truncate(page.c_str(), 0), 0);
    HttpResponse empty = Get(observer, "/page.txt");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    // Unreadable, then readable again.
    if (as_nobody_) {
      ASSERT_EQ(chmod(page.c_str(), 0), 0);
      EXPECT_EQ(Get(observer, "/page.txt").status, 403);
      ASSERT_EQ(chmod(page.c_str(), 0644), 0);
      EXPECT_EQ(Get(observer, "/page.txt").status, 200);
    }

    // Deleted, then back.
    ASSERT_EQ(unlink(page.c_str()), 0);
    EXPECT_EQ(Get(observer, "/page.txt").status, 404);
    tree_.AddFile("page.txt", "back again, round " + n);
    EXPECT_EQ(Get(observer, "/page.txt").body, "back again, round " + n);

    // The index page: replaced, removed (the directory is listed), back.
    const std::string new_index = "<p>index of round " + n + "</p>";
    tree_.AddFile("spare", new_index);
    ASSERT_EQ(rename(spare.c_str(), index.c_str()), 0);
    EXPECT_EQ(Get(observer, "/site/").body, new_index);
    ASSERT_EQ(unlink(index.c_str()), 0);
    EXPECT_EQ(Get(observer, "/site/").body, "<pre>\n</pre>\n");
    tree_.AddFile("site/index.html", new_index);
    EXPECT_EQ(Get(observer, "/site/").body, new_index);

    // A directory's entries.
    const std::string entry = "entry-" + n + ".txt";
    tree_.AddFile("list/" + entry, "x");
    EXPECT_NE(Get(observer, "/list/").body.find(entry), std::string::npos);
    ASSERT_EQ(unlink(tree_.PathOf("list/" + entry).c_str()), 0);
    EXPECT_EQ(Get(observer, "/list/").body.find(entry), std::string::npos);
  }
}

}  // namespace
}  // namespace veskara::e2e
