#include "fileserve/open_under_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fileserve/open_failure.h"
#include "tests/fileserve/scratch_directory.h"

namespace fileserve {
namespace {

using namespace std::string_literals;

TEST(OpenUnderRootTest, NamesArePathsBelowTheWorkingDirectory) {
  EXPECT_EQ(NameUnderRoot("/"), ".");
  EXPECT_EQ(NameUnderRoot("/docs/a.txt"), "docs/a.txt");
  EXPECT_EQ(NameUnderRoot("/docs"), "docs");
}

// Runs each case inside a scratch tree made the working directory, since
// the opener resolves names against it.
class OpenUnderRootTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    std::filesystem::create_directory("dir");
    { std::ofstream("dir/a.txt") << "a"; }
    std::filesystem::create_symlink("loop", "loop");
    std::filesystem::create_symlink("missing", "broken");
    std::filesystem::create_symlink("dir", "link-to-dir");
    // A socket in the tree exists but cannot be opened (ENXIO).
    socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (scratch_.path() / "sock").string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
  }
  void TearDown() override { close(socket_); }

  ScratchWorkingDirectory scratch_;
  int socket_ = -1;
};

TEST_F(OpenUnderRootTreeTest, OpensOrTellsWhy) {
  struct Case {
    std::string path;
    bool opens;
    OpenFailure failure;
  };
  const Case cases[] = {
      {"/", true, {}},
      {"/dir", true, {}},
      {"/dir/a.txt", true, {}},
      {"/link-to-dir/a.txt", true, {}},
      {"/missing.txt", false, OpenFailure::kNotExist},
      {"/broken", false, OpenFailure::kNotExist},
      // The system says "not a directory"; the prefix walk finds that a
      // leading element is a file, so the path simply does not exist.
      {"/dir/a.txt/more", false, OpenFailure::kNotExist},
      {"/dir/a.txt/more/deeper", false, OpenFailure::kNotExist},
      {"/loop", false, OpenFailure::kOther},
      {"/loop/x", false, OpenFailure::kOther},
      {"/" + std::string(300, 'n'), false, OpenFailure::kOther},
      // A NUL byte must not open the shorter name in front of it.
      {"/dir\0/a.txt"s, false, OpenFailure::kOther},
      {"/dir/a.txt\0"s, false, OpenFailure::kOther},
      // A file that exists but cannot be opened is a failure of the server,
      // not a missing page.
      {"/sock", false, OpenFailure::kOther},
      {"/sock/x", false, OpenFailure::kNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = OpenUnderRoot(c.path);
    EXPECT_EQ(opened.has_value(), c.opens);
    if (opened) {
      EXPECT_TRUE(opened->valid());
      int flags = fcntl(opened->get(), F_GETFD);
      EXPECT_TRUE(flags & FD_CLOEXEC);
    } else {
      EXPECT_EQ(opened.error(), c.failure);
    }
  }
}

TEST_F(OpenUnderRootTreeTest, RunningOutOfDescriptorsIsNoMissingFile) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Take every descriptor number below a low limit, then lower the limit.
  std::vector<int> taken;
  for (int fd = dup(0); fd >= 0; fd = dup(0)) {
    taken.push_back(fd);
    if (fd >= 63) break;
  }
  rlimit low{64, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto opened = OpenUnderRoot("/dir/a.txt");
  auto deeper = OpenUnderRoot("/dir/a.txt/more");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : taken) close(fd);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), OpenFailure::kOther);
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error(), OpenFailure::kNotExist);
}

}  // namespace
}  // namespace fileserve
