// A shortage of descriptors passes; what the server answers after it must
// not be marked by it. The media type table is read at the first response
// that needs a type: a system table that could not be opened then for want
// of a descriptor is read again at a later response.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/e2e/server_fixture.h"

namespace veskara::e2e {
namespace {

class DescriptorShortageTest : public ServerFixture {};

TEST_F(DescriptorShortageTest, MediaTypesAreReadAgainOnceDescriptorsAreBack) {
  // The csv row comes from the system's tables alone (Debian's media-types
  // and shared-mime-info), not from the server's built-in rows.
  if (access("/etc/mime.types", R_OK) != 0 &&
      access("/usr/share/mime/globs2", R_OK) != 0) {
    GTEST_SKIP() << "no system media type table to read";
  }
  tree_.AddFile("data.csv", "a,b\n1,2\n");
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // The connection is in place before the shortage, and a missing file
  // needs no media type, so the table is still unread.
  RawConnection client(port());
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.Send(Request("GET", "/missing")));
  std::optional<HttpResponse> missing = client.ReadResponse();
  ASSERT_TRUE(missing) << client.error();
  ASSERT_EQ(missing->status, 404);

  // One descriptor left: data.csv takes it, and the system's tables cannot
  // be opened.
  rlimit saved{};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit lowered{server_->DescriptorLimitLeaving(1), saved.rlim_max};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  ASSERT_TRUE(client.Send(Request("GET", "/data.csv")));
  std::optional<HttpResponse> short_of_descriptors = client.ReadResponse();
  ASSERT_TRUE(short_of_descriptors) << client.error();
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  // Answered from the built-in rows and the file's first bytes, as the
  // server answers whenever the tables are out of reach.
  EXPECT_EQ(short_of_descriptors->status, 200);
  EXPECT_EQ(short_of_descriptors->Header("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(short_of_descriptors->body, "a,b\n1,2\n");

  // With descriptors back, the tables are read after all.
  ASSERT_TRUE(client.Send(Request("GET", "/data.csv")));
  std::optional<HttpResponse> later = client.ReadResponse();
  ASSERT_TRUE(later) << client.error();
  EXPECT_EQ(later->status, 200);
  EXPECT_EQ(later->Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(later->body, "a,b\n1,2\n");
}

}  // namespace
}  // namespace veskara::e2e
