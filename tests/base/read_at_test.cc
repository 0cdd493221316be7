#include "base/read_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace base {
namespace {

constexpr std::string_view kContent = "0123456789";

// A file holding kContent, unlinked at once: the descriptor keeps it.
Fd ContentFile() {
  std::string path = testing::TempDir() + "read_at_test_XXXXXX";
  Fd fd(mkstemp(path.data()));
  if (!fd.valid()) {
    ADD_FAILURE() << "mkstemp failed, errno " << errno;
    return fd;
  }
  unlink(path.c_str());
  if (write(fd.get(), kContent.data(), kContent.size()) !=
      static_cast<ssize_t>(kContent.size())) {
    ADD_FAILURE() << "write failed, errno " << errno;
  }
  return fd;
}

TEST(ReadAtTest, ReadsTheStretchAndStopsAtTheEnd) {
  const Fd file = ContentFile();
  ASSERT_TRUE(file.valid());
  struct Case {
    int64_t offset;
    size_t size;
    std::string_view want;  // all of it read, error 0
  };
  const Case cases[] = {
      {0, 10, "0123456789"}, {0, 4, "0123"}, {3, 4, "3456"}, {7, 10, "789"},
      {10, 5, ""},           {20, 5, ""},    {0, 0, ""},     {5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "offset " << c.offset << ", size " << c.size);
    std::string buffer(c.size, '\0');
    const ReadAtResult read =
        ReadAt(file.get(), buffer.data(), c.size, c.offset);
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(buffer.substr(0, read.size), c.want);
  }
  // The file's own position is left alone.
  EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR),
            static_cast<off_t>(kContent.size()));
}

TEST(ReadAtTest, ReportsTheErrorThatStoppedIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Fd read_end(fds[0]);
  const Fd write_end(fds[1]);
  ASSERT_EQ(write(write_end.get(), "abc", 3), 3);
  char buffer[8];
  // A pipe has no offsets, and the bytes in it stay unread.
  const ReadAtResult from_pipe =
      ReadAt(read_end.get(), buffer, sizeof buffer, 0);
  EXPECT_EQ(from_pipe.size, 0u);
  EXPECT_EQ(from_pipe.error, ESPIPE);

  const Fd directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  const ReadAtResult from_directory =
      ReadAt(directory.get(), buffer, sizeof buffer, 0);
  EXPECT_EQ(from_directory.size, 0u);
  EXPECT_EQ(from_directory.error, EISDIR);

  const ReadAtResult closed = ReadAt(-1, buffer, sizeof buffer, 0);
  EXPECT_EQ(closed.size, 0u);
  EXPECT_EQ(closed.error, EBADF);
}

}  // namespace
}  // namespace base
