// With its descriptors used up, the server cannot take a waiting
// connection: it says so and tries again after a delay that doubles from
// 5ms up to 1s, and starts over at 5ms once an accept has worked again.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace veskara::e2e {
namespace {

// Waits for `count` retry lines and gives the delay texts of all written
// so far, in order.
std::vector<std::string> RetryDelays(ServerProcess& server, size_t count) {
  const std::regex line(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
      "http: Accept error: accept tcp 127\\.0\\.0\\.1:" +
      std::to_string(server.port()) +
      ": accept4: too many open files; retrying in (\\w+)\n");
  std::vector<std::string> delays;
  for (const std::string& text :
       server.WaitForLines(line, count).value_or(std::vector<std::string>{})) {
    std::smatch match;
    std::regex_match(text, match, line);
    delays.push_back(match[1]);
  }
  return delays;
}

class AcceptRetryTest : public ServerFixture {};

TEST_F(AcceptRetryTest, DelaysDoubleToOneSecondAndStartOverAfterSuccess) {
  tree_.AddFile("a.txt", "a");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Leave the server a few free descriptor numbers, then connect more
  // clients than fit. A connection the server is still closing may free
  // one more, so two extra clients are sure to overflow it. Once the clients
  // but the last have gone, there is room for the last, the file it asks for
  // and the pipe the sanitizers' checks open on first use.
  constexpr size_t kFree = 5;
  const rlim_t limit = server_->DescriptorLimitLeaving(kFree);
  const rlimit lowered{limit, limit};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (size_t i = 0; i < kFree + 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(held.back()->connected());
  }

  const std::regex capped(".* retrying in 1s\n");
  ASSERT_TRUE(server_->WaitForLines(capped, 2)) << server_->stderr_text();
  const std::vector<std::string> expected = {"5ms",  "10ms",  "20ms",  "40ms",
                                             "80ms", "160ms", "320ms", "640ms",
                                             "1s",   "1s"};
  const std::vector<std::string> delays = RetryDelays(*server_, 0);
  EXPECT_NE(std::search(delays.begin(), delays.end(), expected.begin(),
                        expected.end()),
            delays.end())
      << "delays: " << ::testing::PrintToString(delays);

  // Freeing the descriptors lets the last connection in, and it is served
  // as soon as the server has also closed the others (it notices their
  // closes in its own time; until then opening the file may fail).
  std::unique_ptr<RawConnection> last = std::move(held.back());
  held.clear();
  std::optional<HttpResponse> served;
  const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(last->Send(Request("GET", "/a.txt")));
    served = last->ReadResponse();
    ASSERT_TRUE(served) << last->error();
    if (served->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "a");

  // Overflowing the server again starts the delays over at 5ms.
  const size_t before = RetryDelays(*server_, 0).size();
  for (size_t i = 0; i < kFree + 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
  }
  const std::vector<std::string> after = RetryDelays(*server_, before + 1);
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after[before], "5ms");
}

}  // namespace
}  // namespace veskara::e2e
