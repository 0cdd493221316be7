#include "fileserve/directory_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/turn_budget.h"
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

// A directory of `count` entries with random names of letters and digits
// (which neither escaping changes), every name whose length is a multiple of
// five a directory; removed with the object.
class ScratchListing {
 public:
  ScratchListing(size_t count, unsigned seed) {
    if (mkdtemp(path_) == nullptr) ADD_FAILURE() << "mkdtemp, errno " << errno;
    constexpr std::string_view kBytes =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::mt19937 random(seed);
    while (names_.size() < count) {
      std::string name = "n";
      for (size_t k = random() % 12; k > 0; --k) {
        name += kBytes[random() % kBytes.size()];
      }
      names_.insert(name);
    }
    for (const std::string& name : names_) {
      const std::string path = Path(name);
      if (IsDirectory(name)) {
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
      } else {
        base::Fd file(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        EXPECT_TRUE(file.valid()) << path;
      }
    }
  }
  ~ScratchListing() {
    for (const std::string& name : names_) {
      const std::string path = Path(name);
      if (IsDirectory(name)) {
        rmdir(path.c_str());
      } else {
        unlink(path.c_str());
      }
    }
    rmdir(path_);
  }
  ScratchListing(const ScratchListing&) = delete;
  ScratchListing& operator=(const ScratchListing&) = delete;

  const char* path() const { return path_; }
  // The body its listing must have.
  std::string Expected() const {
    std::string want = "<pre>\n";
    for (const std::string& name : names_) {
      const std::string shown = IsDirectory(name) ? name + "/" : name;
      want += "<a href=\"" + shown + "\">" + shown + "</a>\n";
    }
    return want + "</pre>\n";
  }

 private:
  static bool IsDirectory(const std::string& name) {
    return name.size() % 5 == 0;
  }
  std::string Path(const std::string& name) const {
    return std::string(path_) + "/" + name;
  }

  char path_[32] = "/tmp/veskara-many-XXXXXX";
  std::set<std::string> names_;
};

// The listing is made a turn at a time, reading, sorting its runs and
// merging them as it writes, and stopping wherever a turn ends. The tests
// choose where: the clock moves a fraction of a turn at each look, so a
// turn holds a fixed number of steps. Whatever the turn's length, for one
// entry, for a run and one more, and for three runs with a shorter last,
// the lines come out whole and in byte order, directories marked; and the
// reading alone takes at least as many turns as a turn's steps allow.
TEST(DirectoryListingTest, ComesOutSortedWhereverItsTurnsEnd) {
  for (const size_t count : {size_t{1}, size_t{1025}, size_t{3001}}) {
    const ScratchListing directory(count, static_cast<unsigned>(count));
    for (const unsigned looks : {1u, 2u, 3u, 7u}) {
      SCOPED_TRACE(std::to_string(count) + " entries, turns of " +
                   std::to_string(looks) + " looks");
      base::SteppedClock clock = base::SteppedClock::TurnOfLooks(looks);
      base::TurnBudget turn(clock);
      http::Response response(false);
      WriteDirectoryListing(
          response, base::Fd(open(directory.path(), O_RDONLY | O_CLOEXEC)),
          "many");
      const std::unique_ptr<http::BodySource> source = response.TakeSource();
      ASSERT_NE(source, nullptr);
      size_t turns = 1;
      http::BodySource::Prepared prepared;
      while ((prepared = source->Prepare(response, turn)) ==
             http::BodySource::Prepared::kMore) {
        turn.Renew();
        ++turns;
        ASSERT_LT(turns, 100000u) << "no end to the preparation";
      }
      ASSERT_EQ(prepared, http::BodySource::Prepared::kReady);
      EXPECT_GE(turns, count / (base::TurnBudget::kStepsPerLook * looks))
          << "the work was not spread over turns";
      EXPECT_EQ(response.status(), 200);
      std::string body;
      for (size_t produced = 0; !source->Produce(body, turn); ++produced) {
        turn.Renew();
        ASSERT_LT(produced, 100000u) << "no end to the body";
      }
      EXPECT_EQ(body, directory.Expected());
    }
  }
}

}  // namespace
}  // namespace fileserve
