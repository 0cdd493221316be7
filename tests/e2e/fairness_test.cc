// Fairness between connections: clients that ask for the most expensive
// answers the server has (a multipart body of a quarter of a million byte
// ranges, the listing of a directory of 100,000 entries) and read them as
// fast as they can must not hold up a small request on a fresh connection.
// The server runs on one processor, so that every connection, the fresh ones
// included, shares one event loop with the expensive ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

constexpr int kRangeClients = 2;
constexpr int kListingClients = 16;
constexpr int kListingEntries = 100000;
// Samplers take turns: one sample every kSampleSpacing over all of them,
// each on a fresh connection, so a slow answer delays only its own sampler.
constexpr int kSamplers = 4;
constexpr int kSamples = 160;
constexpr milliseconds kSampleSpacing{20};
// What a small request may take at the 99th percentile while the load runs.
// A server that bounds the work of each turn answers in a few milliseconds,
// also in the sanitizer build.
constexpr double kP99BoundMs = 50;
// The many-range answers start at once on a fair server; on an unfair one
// they may wait for the listings, and sampling does not wait longer.
constexpr milliseconds kLoadStart{2000};
// How long samples may still wait after the last slot before the test ends
// the server under them.
constexpr milliseconds kSamplingGrace{1000};

// What the load clients saw, shared between their threads.
class LoadTally {
 public:
  void CountResponse(bool ranges) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(ranges ? range_responses_ : listings_);
  }
  void CountStall() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stalls_;
  }
  // A response of the wrong kind: the load is not what the test says.
  void Wrong(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wrong_.empty()) wrong_ = what;
  }
  std::string wrong() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrong_;
  }
  std::string Summary() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::to_string(range_responses_) + " many-range responses and " +
           std::to_string(listings_) + " listings read whole, " +
           std::to_string(stalls_) + " load requests cut short";
  }

 private:
  std::mutex mutex_;
  int range_responses_ = 0;
  int listings_ = 0;
  int stalls_ = 0;
  std::string wrong_;
};

// Sends `request` on a fresh connection and reads the answer to its end,
// as often as it can until `stop`. `check_head` must accept the head of
// every answer; the first accepted one raises `started`.
template <typename CheckHead>
void Repeat(int port, const std::string& request, bool ranges,
            CheckHead check_head, const std::atomic<bool>& stop,
            std::atomic<int>& started, LoadTally& tally) {
  bool counted = false;
  while (!stop) {
    RawConnection connection(port);
    std::optional<HttpResponse> head;
    // Read as the answer to HEAD, the answer ends with its head; the body
    // is read to the close below.
    if (connection.Send(request)) head = connection.ReadResponse(true);
    if (stop) break;
    if (!head) {
      tally.CountStall();
      continue;
    }
    if (!check_head(head->head)) {
      tally.Wrong("unexpected head \"" + Printable(head->head) + "\"");
      break;
    }
    if (!counted) {
      ++started;
      counted = true;
    }
    // The body is dropped as it comes, up to the close.
    while (!connection.ReadAtLeast(1).empty()) {
    }
    if (stop) break;
    tally.CountResponse(ranges);
  }
}

// Milliseconds from the connect to the last byte of the answer for a small
// file. An answer that is not the file sets `error`; its time still counts.
double SampleOnce(int port, std::string& error) {
  const steady_clock::time_point start = steady_clock::now();
  RawConnection connection(port);
  std::optional<HttpResponse> response;
  if (connection.Send(Request("GET", "/ten.txt"))) {
    response = connection.ReadResponse();
  }
  const std::chrono::duration<double, std::milli> took =
      steady_clock::now() - start;
  if (!response) {
    error = connection.error();
  } else if (response->status != 200 || response->body != "0123456789") {
    error = "status " + std::to_string(response->status) + ", body \"" +
            Printable(response->body) + "\"";
  }
  return took.count();
}

// The value that `fraction` of the `sorted` values do not exceed.
double Percentile(const std::vector<double>& sorted, double fraction) {
  const auto rank = static_cast<std::size_t>(
      std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

class FairnessTest : public ServerFixture {};

TEST_F(FairnessTest, SmallRequestIsAnsweredPromptlyBesideExpensiveOnes) {
  tree_.AddFile("ten.txt", "0123456789");
  tree_.AddFile("big.bin", std::string(kManyRangesFileSize, 'b'));
  for (int i = 0; i < kListingEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "huge/entry-%06d", i);
    tree_.AddFile(name, "");
  }
  ServerProcess::Options options;
  options.one_cpu = true;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));

  const std::string ranges_request =
      ManyRangesRequest("/big.bin", "Connection: close\r\n");
  const std::string listing_request =
      Request("GET", "/huge/", "HTTP/1.1", "Connection: close\r\n");
  std::atomic<bool> stop{false};
  std::atomic<int> ranges_started{0};
  std::atomic<int> listings_started{0};
  LoadTally tally;
  std::vector<std::thread> load;
  for (int i = 0; i < kRangeClients; ++i) {
    load.emplace_back([&] {
      Repeat(port(), ranges_request, true, IsMultipartHead, stop,
             ranges_started, tally);
    });
  }
  for (int i = 0; i < kListingClients; ++i) {
    load.emplace_back([&] {
      Repeat(
          port(), listing_request, false,
          [](std::string_view head) {
            return head.starts_with("HTTP/1.1 200 OK\r\n");
          },
          stop, listings_started, tally);
    });
  }
  // Sampling starts once both many-range answers are on their way, or
  // after kLoadStart whatever the server is doing.
  const steady_clock::time_point load_deadline =
      steady_clock::now() + kLoadStart;
  while (ranges_started < kRangeClients &&
         steady_clock::now() < load_deadline && tally.wrong().empty()) {
    std::this_thread::sleep_for(milliseconds(5));
  }

  std::mutex samples_mutex;
  // The time each sample waited. One still unanswered when sampling ends is
  // cut short and counts with the time it had waited by then.
  std::vector<double> waited;
  int unanswered = 0;
  std::vector<std::string> wrong;
  std::vector<std::thread> samplers;
  std::atomic<int> samplers_done{0};
  {
    const steady_clock::time_point first = steady_clock::now();
    for (int s = 0; s < kSamplers; ++s) {
      samplers.emplace_back([&, s] {
        for (int slot = s; slot < kSamples && !stop; slot += kSamplers) {
          const steady_clock::time_point at = first + slot * kSampleSpacing;
          // A slot that passed while the last sample waited is skipped.
          if (steady_clock::now() > at) continue;
          std::this_thread::sleep_until(at);
          std::string error;
          const double took = SampleOnce(port(), error);
          std::lock_guard<std::mutex> lock(samples_mutex);
          waited.push_back(took);
          if (!error.empty()) {
            if (stop) {
              ++unanswered;
            } else {
              wrong.push_back(error);
            }
          }
        }
        ++samplers_done;
      });
    }
    const steady_clock::time_point sampling_end =
        first + kSamples * kSampleSpacing + kSamplingGrace;
    while (samplers_done < kSamplers && steady_clock::now() < sampling_end) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  stop = true;
  // Ending the server ends every connection at once, the samples still
  // waiting included.
  server_.reset();
  for (std::thread& sampler : samplers) sampler.join();
  for (std::thread& client : load) client.join();

  ASSERT_EQ(tally.wrong(), "");
  EXPECT_TRUE(wrong.empty())
      << wrong.size() << " samples failed, first: " << wrong.front();
  ASSERT_FALSE(waited.empty());
  std::sort(waited.begin(), waited.end());
  const double p50 = Percentile(waited, 0.50);
  const double p99 = Percentile(waited, 0.99);
  EXPECT_LE(p99, kP99BoundMs)
      << waited.size() << " of " << kSamples << " samples taken (" << unanswered
      << " of them unanswered when sampling ended), p50 " << p50 << " ms, p99 "
      << p99 << " ms, max " << waited.back() << " ms; load: " << tally.Summary()
      << ", " << listings_started << " of " << kListingClients
      << " listing clients served";
  // The load was what this test says it was.
  EXPECT_EQ(ranges_started, kRangeClients) << tally.Summary();
  EXPECT_EQ(listings_started, kListingClients) << tally.Summary();
}

}  // namespace
}  // namespace veskara::e2e
