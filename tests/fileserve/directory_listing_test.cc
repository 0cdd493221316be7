#include "fileserve/directory_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "http/response.h"

namespace fileserve {
namespace {

// Reads a whole file from its start.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  while (true) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return text;
}

// A file under /tmp, removed with its descriptor when the test ends.
class TempFile {
 public:
  TempFile() {
    fd_ = mkstemp(path_);
    if (fd_ < 0) ADD_FAILURE() << "mkstemp failed, errno " << errno;
  }
  ~TempFile() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const char* path() const { return path_; }

 private:
  char path_[32] = "/tmp/veskara-listing-XXXXXX";
  int fd_ = -1;
};

// Sends standard error into a file for as long as it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(int into) : saved_(dup(STDERR_FILENO)) {
    if (saved_ < 0 || dup2(into, STDERR_FILENO) < 0) {
      ADD_FAILURE() << "cannot redirect standard error, errno " << errno;
    }
  }
  ~CapturedStderr() { Restore(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_;
};

TEST(DirectoryListingTest, FileThatIsNoDirectoryIsAReadFailure) {
  TempFile plain;
  TempFile log;
  ASSERT_GE(plain.fd(), 0);
  ASSERT_GE(log.fd(), 0);
  ASSERT_EQ(write(plain.fd(), "not a listing\n", 14), 14);
  base::Fd opened(open(plain.path(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened.valid()) << "errno " << errno;
  const int opened_number = opened.get();

  http::Response response(/*head_request=*/false);
  // A date set before the listing stays on its error response.
  response.SetHeader("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
  {
    CapturedStderr captured(log.fd());
    WriteDirectoryListing(response, std::move(opened), "docs/plain.txt");
    // The listing owned the descriptor, so it is closed on this way out too.
    errno = 0;
    EXPECT_EQ(fcntl(opened_number, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
  }

  EXPECT_EQ(response.status(), 500);
  EXPECT_EQ(response.body(), "Error reading directory\n");
  EXPECT_EQ(response.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.GetHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.GetHeader("Last-Modified"),
            "Tue, 14 Nov 2023 22:13:20 GMT");

  const std::string text = ReadAll(log.fd());
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: error reading directory: )"
      R"(readdirent docs/plain\.txt: not a directory\n)");
  EXPECT_TRUE(std::regex_match(text, line))
      << "standard error: \"" << text << "\"";
}

// The listing is made a turn at a time, its sort stopping and resuming
// anywhere; over enough entries for several merge passes (and a last run
// shorter than the others) the lines still come out whole and in byte
// order, directories marked.
TEST(DirectoryListingTest, ManyEntriesComeOutSortedOverManyTurns) {
  char dir_path[] = "/tmp/veskara-many-XXXXXX";
  ASSERT_NE(mkdtemp(dir_path), nullptr);
  std::set<std::string> names;
  // Letters and digits only, which neither escaping changes.
  constexpr std::string_view kBytes =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::mt19937 random(3);
  while (names.size() < 3001) {
    std::string name = "n";
    for (size_t k = random() % 12; k > 0; --k) {
      name += kBytes[random() % kBytes.size()];
    }
    names.insert(name);
  }
  for (const std::string& name : names) {
    const std::string path = std::string(dir_path) + "/" + name;
    if (name.size() % 5 == 0) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    } else {
      base::Fd file(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(file.valid()) << path;
    }
  }

  http::Response response(false);
  WriteDirectoryListing(response,
                        base::Fd(open(dir_path, O_RDONLY | O_CLOEXEC)), "many");
  const std::unique_ptr<http::BodySource> source = response.TakeSource();
  ASSERT_NE(source, nullptr);
  int turns = 0;
  http::BodySource::Prepared prepared;
  while ((prepared = source->Prepare(response)) ==
         http::BodySource::Prepared::kMore) {
    ++turns;
  }
  ASSERT_EQ(prepared, http::BodySource::Prepared::kReady);
  EXPECT_GT(turns, 2) << "the work was not spread over turns";
  std::string body;
  while (!source->Produce(body)) {
  }

  std::string want = "<pre>\n";
  for (const std::string& name : names) {
    const std::string shown = name.size() % 5 == 0 ? name + "/" : name;
    want += "<a href=\"" + shown + "\">" + shown + "</a>\n";
  }
  want += "</pre>\n";
  EXPECT_EQ(body, want);
  EXPECT_EQ(response.status(), 200);

  for (const std::string& name : names) {
    const std::string path = std::string(dir_path) + "/" + name;
    if (name.size() % 5 == 0) {
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  rmdir(dir_path);
}

}  // namespace
}  // namespace fileserve
