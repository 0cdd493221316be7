// Memory held for multipart answers. A request for a quarter of a million
// byte ranges may cost the server its list of ranges (16 bytes a range)
// and a little for the connection, not a part header and a piece for every
// range at once, however slowly the client reads; and once such clients are
// gone, the server's resident memory is back where it was.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/many_ranges.h"
#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr long kKib = 1024;
// The list of ranges one such request may cost, and what its connection may
// hold besides (buffers, the coroutine's frame, the allocator's rounding).
constexpr long kRangeListKib = 16 * static_cast<long>(kManyRanges) / kKib;
constexpr long kConnectionKib = 512;
// AddressSanitizer keeps a byte of shadow for every eight of the program's,
// resident beside the range list itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kShadowKib = kRangeListKib / 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kShadowKib = kRangeListKib / 8;
#else
constexpr long kShadowKib = 0;
#endif
#else
constexpr long kShadowKib = 0;
#endif
// Once the clients are gone, resident memory is within this fraction of its
// baseline, plus a fixed slack for the allocator's own bookkeeping.
constexpr double kReturnFraction = 0.10;
constexpr long kReturnSlackKib = 2 * 1024;
// How long the server may take to notice the closed connections and free
// what they held.
constexpr milliseconds kReturnWait{2000};

// A field of /proc/PID/status in KiB, or nothing when it cannot be read.
std::optional<long> StatusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  while (status >> name) {
    if (name == field + ":") {
      long kib = 0;
      if (status >> kib) return kib;
      return std::nullopt;
    }
    std::getline(status, name);
  }
  return std::nullopt;
}

std::string Figures(pid_t pid) {
  return "VmRSS " + std::to_string(StatusKib(pid, "VmRSS").value_or(-1)) +
         " KiB, RssAnon " +
         std::to_string(StatusKib(pid, "RssAnon").value_or(-1)) + " KiB";
}

// The sanitizer build's allocator keeps freed blocks in a quarantine of up
// to 256 MiB, to catch late uses of them. That memory is the sanitizer's,
// not the server's, so the server here runs without it; other builds ignore
// the variable.
ServerProcess::Options WithoutQuarantine() {
  std::string asan_options = "ASAN_OPTIONS=";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
    asan_options += std::string(inherited) + ":";
  }
  asan_options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  ServerProcess::Options options;
  options.argv = {"/usr/bin/env", asan_options, kServerPath};
  return options;
}

class MultipartMemoryTest : public ServerFixture {};

TEST_F(MultipartMemoryTest, UnreadManyRangeAnswersHoldOnlyTheirRangeLists) {
  tree_.AddFile("a.txt", "alpha\n");
  tree_.AddFile("big.bin", std::string(kManyRangesFileSize, 'b'));
  ASSERT_NO_FATAL_FAILURE(StartServer(WithoutQuarantine()));
  const pid_t pid = server_->pid();

  // Ordinary traffic first, so that the baseline holds what serving needs.
  for (int i = 0; i < 4; ++i) {
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(
        Request("GET", "/a.txt") + Request("GET", "/") + Request("GET", "/x") +
        Request("GET", "/big.bin", "HTTP/1.1", "Range: bytes=0-9,20-29\r\n")))
        << connection.error();
    for (int r = 0; r < 4; ++r) {
      ASSERT_TRUE(connection.ReadResponse().has_value()) << connection.error();
    }
  }
  std::this_thread::sleep_for(milliseconds(200));
  const std::optional<long> baseline = StatusKib(pid, "VmRSS");
  ASSERT_TRUE(baseline.has_value());
  const std::string baseline_figures = Figures(pid);

  // Each client reads the head at most: the body waits in the server.
  const std::string request = ManyRangesRequest("/big.bin");
  std::vector<RawConnection> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(port());
    ASSERT_TRUE(clients.back().Send(request)) << clients.back().error();
  }
  for (RawConnection& client : clients) {
    // Read as the answer to HEAD, the answer ends with its head.
    const std::optional<HttpResponse> head = client.ReadResponse(true);
    ASSERT_TRUE(head.has_value()) << client.error();
    ASSERT_TRUE(IsMultipartHead(head->head)) << Printable(head->head);
  }
  std::this_thread::sleep_for(milliseconds(200));
  const std::optional<long> open = StatusKib(pid, "VmRSS");
  ASSERT_TRUE(open.has_value());
  const std::string open_figures = Figures(pid);
  const long open_bound =
      *baseline + kClients * (kRangeListKib + kShadowKib + kConnectionKib);

  clients.clear();
  const long return_bound =
      *baseline +
      static_cast<long>(kReturnFraction * static_cast<double>(*baseline)) +
      kReturnSlackKib;
  const steady_clock::time_point deadline = steady_clock::now() + kReturnWait;
  std::optional<long> after = StatusKib(pid, "VmRSS");
  while (after && *after > return_bound && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    after = StatusKib(pid, "VmRSS");
  }
  ASSERT_TRUE(after.has_value());

  const std::string figures = "baseline: " + baseline_figures + "; with " +
                              std::to_string(kClients) +
                              " unread answers: " + open_figures +
                              "; after they closed: " + Figures(pid);
  EXPECT_LE(*open, open_bound) << figures;
  EXPECT_LE(*after, return_bound) << figures;
}

}  // namespace
}  // namespace veskara::e2e
