// Connections share their loop by turns: one whose answer takes a lot of
// work gives way whenever its turn is spent, so a small request beside
// several of them waits for a bounded number of their turns, however fast
// or slow the machine is. Time here is a clock that moves only when it is
// read, so a turn holds a fixed number of steps, and the work done while the
// small request waits is counted in steps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/turn_budget.h"
#include "http/body_source.h"
#include "http/handler.h"
#include "httpserver/connection.h"
#include "httpserver/event_loop.h"

namespace httpserver {
namespace {

constexpr int kHeavy = 4;
// Steps of a heavy answer before its head, and lines of its body after.
constexpr uint64_t kPrepareSteps = 200000;
constexpr uint64_t kLines = 1000000;
// A turn's length in looks at the clock.
constexpr uint32_t kLooks = 4;
// The steps that one heavy turn can hold.
constexpr uint64_t kStepsPerTurn = kLooks * base::TurnBudget::kStepsPerLook;

// A heavy answer: a step of work at a time, each one counted in `steps`.
class CountedWork : public http::BodySource {
 public:
  explicit CountedWork(std::atomic<uint64_t>& steps) : steps_(steps) {}

  Prepared Prepare(http::Response& response, base::TurnBudget& turn) override {
    for (; prepared_ < kPrepareSteps && turn.Left(); ++prepared_) ++steps_;
    if (prepared_ < kPrepareSteps) return Prepared::kMore;
    response.WriteStatus(200);
    return Prepared::kReady;
  }
  bool Produce(std::string& out, base::TurnBudget& turn) override {
    for (; lines_ < kLines && turn.Left(); ++lines_) {
      out += "line\n";
      ++steps_;
    }
    return lines_ == kLines;
  }

 private:
  std::atomic<uint64_t>& steps_;
  uint64_t prepared_ = 0;
  uint64_t lines_ = 0;
};

// "/small" gets two bytes and notes how many heavy steps were done by then;
// anything else gets a heavy answer.
class WorkHandler : public http::Handler {
 public:
  void Serve(const http::Request& request, http::Response& response,
             const http::OpenMemo::Phase&) const override {
    if (request.path == "/small") {
      small_served_at = steps.load();
      response.SetHeader("Content-Length", "2");
      (void)response.Write("ok");
      return;
    }
    response.SendSource(std::make_unique<CountedWork>(steps));
  }

  mutable std::atomic<uint64_t> steps{0};
  mutable std::atomic<uint64_t> small_served_at{0};
};

// Both ends of a fresh socket pair: the client's, which blocks, and the
// server's, which does not, as an accepted socket.
std::pair<base::Fd, base::Fd> SocketPair() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0 ||
      fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
    ADD_FAILURE() << "socketpair, errno " << errno;
    return {};
  }
  return {base::Fd(ends[0]), base::Fd(ends[1])};
}

void Write(int fd, std::string_view bytes) {
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
}

// Reads the chunked answer that comes on every descriptor and drops it,
// until each has come to its last chunk or nothing came for ten seconds;
// true when each has ended.
bool DrainToTheEnd(const std::vector<base::Fd>& fds) {
  constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
  std::vector<pollfd> open;
  std::vector<std::string> tails(fds.size());
  for (const base::Fd& fd : fds) open.push_back({fd.get(), POLLIN, 0});
  while (!open.empty()) {
    if (poll(open.data(), open.size(), 10000) <= 0) return false;
    for (size_t i = 0; i < open.size();) {
      if (open[i].revents != 0) {
        char chunk[65536];
        const ssize_t n = read(open[i].fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        std::string& tail = tails[i];
        tail.append(chunk, static_cast<size_t>(n));
        if (tail.size() > kLastChunk.size()) {
          tail.erase(0, tail.size() - kLastChunk.size());
        }
      }
      if (tails[i] == kLastChunk) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        tails.erase(tails.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  return true;
}

// Ends the client's side and waits, at most ten seconds, until the server
// has ended the connection too; true once it has.
bool EndedByBoth(const base::Fd& client) {
  if (shutdown(client.get(), SHUT_WR) != 0) return false;
  pollfd p{client.get(), POLLIN, 0};
  char byte;
  return poll(&p, 1, 10000) == 1 && read(client.get(), &byte, 1) == 0;
}

TEST(FairnessThreadTest, ASmallRequestWaitsAFewTurnsOfTheHeavyOnes) {
  WorkHandler handler;
  base::SteppedClock clock = base::SteppedClock::TurnOfLooks(kLooks);
  // An empty descriptor posted to the loop stops it.
  EventLoop loop(
      [&handler](EventLoop& on, base::Fd socket) {
        if (!socket.valid()) return on.Stop();
        ServeConnection(on, std::move(socket), handler);
      },
      clock);
  loop.Start();

  std::vector<base::Fd> heavy;
  for (int i = 0; i < kHeavy; ++i) {
    auto [client, server] = SocketPair();
    Write(client.get(), "GET /heavy HTTP/1.1\r\nHost: x\r\n\r\n");
    loop.Post(std::move(server));
    heavy.push_back(std::move(client));
  }
  bool drained = false;
  std::thread drain([&] { drained = DrainToTheEnd(heavy); });

  // The small request comes once the heavy ones are well under way.
  while (handler.steps < kHeavy * 4 * kStepsPerTurn) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  auto [client, server] = SocketPair();
  Write(client.get(), "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  const uint64_t before = handler.steps;
  loop.Post(std::move(server));
  std::string answer;
  for (pollfd p{client.get(), POLLIN, 0};
       !answer.ends_with("\r\n\r\nok") && poll(&p, 1, 10000) == 1;) {
    char chunk[4096];
    const ssize_t n = read(client.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  const uint64_t served_at = handler.small_served_at;

  // Until its head is served, the small request waits for what is left of
  // the round under way, perhaps a round that began just before it was
  // posted, and the round that adopts it; in each, every heavy connection
  // has at most two turns (one when its socket has room, one from the
  // queue of those that gave way).
  constexpr uint64_t kBound = 3 * 2 * kHeavy * kStepsPerTurn;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_LE(served_at - before, kBound)
      << "heavy steps while the small request waited";
  EXPECT_LT(served_at, kHeavy * (kPrepareSteps + kLines))
      << "the heavy answers had ended: the test measured nothing";

  drain.join();
  EXPECT_TRUE(drained) << "a heavy answer did not end";
  // The loop stops only once every connection has ended, so that none is
  // left suspended.
  EXPECT_TRUE(EndedByBoth(client));
  for (const base::Fd& fd : heavy) EXPECT_TRUE(EndedByBoth(fd));
  loop.Post(base::Fd());
}

}  // namespace
}  // namespace httpserver
