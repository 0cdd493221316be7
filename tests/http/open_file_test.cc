/*
 * Tests that OpenFile::Read keeps the bytes it has read and serves later reads on the same open
 * from them. A rewrite through pwrite therefore shows only in stretches that were not read before.
 * Each file comes from FileHolding, which fills it, unlinks it and records fstat into info before
 * any Read.
 */
#include "http/open_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace http {
namespace {

void Overwrite(const OpenFile& file, std::string_view content) {
  if (pwrite(file.fd.get(), content.data(), content.size(), 0) !=
      static_cast<ssize_t>(content.size())) {
    ADD_FAILURE() << "pwrite failed, errno " << errno;
  }
}

// An open, examined file holding `content`, unlinked at once.
OpenFile FileHolding(std::string_view content) {
  OpenFile file;
  std::string path = testing::TempDir() + "open_file_test_XXXXXX";
  // mkstemp replaces the XXXXXX in place, so it needs the string's mutable buffer.
  file.fd = base::Fd(mkstemp(path.data()));
  if (!file.fd.valid()) {
    ADD_FAILURE() << "mkstemp failed, errno " << errno;
    return file;
  }
  // Once unlinked, the file is reachable only through fd, and nothing stays behind in TempDir.
  unlink(path.c_str());
  Overwrite(file, content);
  fstat(file.fd.get(), &file.info);
  return file;
}

std::string Pattern(char first, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(first + static_cast<char>(i % 26));
  return out;
}

// Responses that share an open see the bytes as they stood at its first
// read, so a rewrite in between shows only where nothing was read yet.
TEST(OpenFileTest, SharesWhatWasReadAmongTheResponsesOfAnOpen) {
  OpenFile small = FileHolding("hello world");
  EXPECT_EQ(small.Read(0, 5).view, "hello");
  Overwrite(small, "HELLO WORLD");
  EXPECT_EQ(small.Read(6, 100).view, "world");  // read whole at first
  EXPECT_EQ(small.Read(11, 1).view, "");

  const std::string old_bytes = Pattern('a', 65536);
  OpenFile large = FileHolding(old_bytes);
  EXPECT_EQ(large.Read(0, 512).view, old_bytes.substr(0, 512));
  EXPECT_EQ(large.Read(40000, 1024).view, old_bytes.substr(40000, 1024));
  const std::string new_bytes = Pattern('A', 65536);
  Overwrite(large, new_bytes);
  EXPECT_EQ(large.Read(100, 412).view, old_bytes.substr(100, 412));
  EXPECT_EQ(large.Read(40000, 1024).view, old_bytes.substr(40000, 1024));
  // Offset 50000 lies outside both earlier stretches (0-512 and 40000-41024), so it sees the
  // rewrite.
  EXPECT_EQ(large.Read(50000, 10).view, new_bytes.substr(50000, 10));

  // A read ahead serves the stretches close behind it.
  OpenFile ahead = FileHolding(old_bytes);
  EXPECT_EQ(ahead.Read(20000, 10, 4096).view, old_bytes.substr(20000, 10));
  Overwrite(ahead, new_bytes);
  // 24000 plus 96 ends at 24096, the end of the 4096 bytes read from 20000; the next read runs
  // past that end.
  EXPECT_EQ(ahead.Read(24000, 96).view, old_bytes.substr(24000, 96));
  EXPECT_EQ(ahead.Read(24090, 10).view, new_bytes.substr(24090, 10));
}

TEST(OpenFileTest, KeepsNoStretchThatCameShort) {
  OpenFile file = FileHolding("0123456789");
  // The file is cut to 4 bytes, so the 10-byte read comes short without an error.
  ASSERT_EQ(ftruncate(file.fd.get(), 4), 0);
  const FileBytes cut = file.Read(0, 10);
  EXPECT_EQ(cut.view, "0123");
  EXPECT_EQ(cut.error, 0);
  Overwrite(file, "abcdefghij");
  EXPECT_EQ(file.Read(0, 10).view, "abcdefghij");
}

TEST(OpenFileTest, ReportsAFileWithoutOffsets) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  OpenFile file;
  file.fd = base::Fd(ends[0]);
  const base::Fd write_end(ends[1]);
  ASSERT_EQ(fstat(file.fd.get(), &file.info), 0);
  // A pipe has no offsets, and Read reports this as ESPIPE.
  EXPECT_EQ(file.Read(0, 512).error, ESPIPE);
}

}  // namespace
}  // namespace http
