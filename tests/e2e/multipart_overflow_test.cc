// A multipart answer whose length does not fit a signed 64-bit count. Each
// range fits the file and together they do not exceed it, yet the part
// headers push the body past 2^63 - 1 bytes. Such an answer must not
// announce a wrapped length: the whole file goes out instead, as when the
// ranges add up to more than the file. The file is sparse, on a tmpfs, the
// only common filesystem that takes files this large; only heads are read.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

// A few hundred bytes of part headers are enough to pass the largest count.
constexpr std::int64_t kFileSize =
    std::numeric_limits<std::int64_t>::max() - 100;

class MultipartOverflowTest : public ServerFixture {};

TEST_F(MultipartOverflowTest, AnswersTheWholeFileInsteadOfAWrappedLength) {
  TempTree shm("/dev/shm");
  shm.AddFile("sparse.bin", "");
  if (truncate(shm.PathOf("sparse.bin").c_str(), kFileSize) != 0) {
    GTEST_SKIP() << "/dev/shm refuses a file of " << kFileSize
                 << " bytes: " << std::strerror(errno);
  }
  tree_.AddSymlink("sparse.bin", shm.PathOf("sparse.bin"));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  const std::string size = std::to_string(kFileSize);
  for (const std::string method : {"HEAD", "GET"}) {
    SCOPED_TRACE(method);
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(
        Request(method, "/sparse.bin", "HTTP/1.1", "Range: bytes=0-0,1-\r\n")))
        << connection.error();
    // A body of 2^63 bytes is never read: read as the answer to HEAD, the
    // answer ends with its head.
    const std::optional<HttpResponse> answer = connection.ReadResponse(true);
    ASSERT_TRUE(answer.has_value()) << connection.error();
    const HttpResponse& response = *answer;
    EXPECT_EQ(response.status, 200) << Printable(response.head, 1000);
    EXPECT_EQ(response.Header("Content-Length"), size);
    EXPECT_EQ(response.Header("Content-Range"), std::nullopt);
    EXPECT_EQ(response.Header("Transfer-Encoding"), std::nullopt);
  }
}

}  // namespace
}  // namespace veskara::e2e
