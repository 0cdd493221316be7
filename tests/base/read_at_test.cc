/*
 * Tests ReadAt, which reads up to a given number of bytes from a given offset of a descriptor and
 * returns either the count or the errno. One test reads stretches of a ten-byte temporary file,
 * some of them past its end, and checks that the file's position is untouched. The other passes
 * descriptors that cannot be read at an offset, expects each one's errno, and checks that a pipe's
 * bytes stay unread.
 */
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
  // Unlinking right after creation leaves no file behind even if the test fails, and the data
  // stays reachable through fd until it is closed.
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
    std::string_view want;  // what is read: short past the end, no error
  };
  // A read that starts at or past the end returns zero bytes rather than an error; for example,
  // offset 7 with size 10 yields the three bytes "789", and offset 20 yields none.
  const Case cases[] = {
      {0, 10, "0123456789"}, {0, 4, "0123"}, {3, 4, "3456"}, {7, 10, "789"},
      {10, 5, ""},           {20, 5, ""},    {0, 0, ""},     {5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "offset " << c.offset << ", size " << c.size);
    std::string buffer(c.size, '\0');
    const ErrnoOr<size_t> read =
        ReadAt(file.get(), buffer.data(), c.size, c.offset);
    ASSERT_TRUE(read.has_value()) << "errno " << read.error();
    EXPECT_EQ(buffer.substr(0, *read), c.want);
  }
  // The file's own position is left alone.
  EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR),
            static_cast<off_t>(kContent.size()));
}

TEST(ReadAtTest, GivesTheErrnoWhenTheFirstReadFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Fd read_end(fds[0]);
  const Fd write_end(fds[1]);
  ASSERT_EQ(write(write_end.get(), "abc", 3), 3);
  const Fd directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  struct Case {
    const char* what;
    int fd;
    int error;
  };
  const Case cases[] = {
      {"pipe", read_end.get(), ESPIPE},  // a pipe has no offsets
      {"directory", directory.get(), EISDIR},
      {"closed descriptor", -1, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[8];
    const ErrnoOr<size_t> read = ReadAt(c.fd, buffer, sizeof buffer, 0);
    ASSERT_FALSE(read.has_value()) << "read " << *read << " bytes";
    EXPECT_EQ(read.error(), c.error);
  }
  // The bytes in the pipe stay unread.
  char rest[8];
  // Exactly the three bytes written earlier remain, which shows that the failed ReadAt on the pipe
  // consumed nothing.
  ASSERT_EQ(read(read_end.get(), rest, sizeof rest), 3);
  EXPECT_EQ(std::string_view(rest, 3), "abc");
}

}  // namespace
}  // namespace base
