#include "httpserver/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "tests/httpserver/job.h"
#include "tests/seccomp_filter.h"

namespace httpserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Stops the loop after `delay`, so that a loop whose awaited event never
// comes ends the test rather than hanging it.
Job Watchdog(EventLoop& loop, milliseconds delay, bool& fired) {
  co_await loop.Sleep(delay);
  fired = true;
  loop.Stop();
}

// Runs the loop until a job stops it; false when the watchdog had to.
[[nodiscard]] bool RunUntilStopped(EventLoop& loop) {
  bool fired = false;
  const Job watchdog = Watchdog(loop, milliseconds(10000), fired);
  loop.Run();
  return !fired;
}

EventLoop::Adopt NoAdoption() {
  return [](EventLoop&, base::Fd) { ADD_FAILURE() << "nothing was posted"; };
}

// A connected pair of non-blocking stream sockets.
struct SocketPair {
  SocketPair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                   ends) != 0) {
      ADD_FAILURE() << "socketpair: errno " << errno;
      return;
    }
    ours = base::Fd(ends[0]);
    peer = base::Fd(ends[1]);
  }
  base::Fd ours;
  base::Fd peer;
};

Job SleepThenRecord(EventLoop& loop, milliseconds delay,
                    std::vector<int>& order, bool stop) {
  const steady_clock::time_point start = steady_clock::now();
  co_await loop.Sleep(delay);
  const auto waited =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  EXPECT_GE(waited.count(), delay.count()) << "woke early";
  order.push_back(static_cast<int>(delay.count()));
  if (stop) loop.Stop();
}

TEST(EventLoopTest, TimersResumeInTheOrderOfTheirDeadlines) {
  EventLoop loop(NoAdoption());
  std::vector<int> order;
  std::vector<Job> jobs;
  for (const int delay : {30, 10, 0, 20, -5}) {
    jobs.push_back(SleepThenRecord(loop, milliseconds(delay), order,
                                   /*stop=*/delay == 30));
  }
  ASSERT_TRUE(RunUntilStopped(loop));
  ASSERT_EQ(order.size(), 5u);
  // No delay, or one already past, waits for none of the others.
  const int at_once[] = {0, -5};
  EXPECT_TRUE(std::is_permutation(order.begin(), order.begin() + 2, at_once))
      << order[0] << ", " << order[1];
  EXPECT_EQ(std::vector<int>(order.begin() + 2, order.end()),
            (std::vector<int>{10, 20, 30}));
}

// Reads until the peer closes, waiting for the loop whenever the socket has
// nothing; counts the waits.
Job ReadAll(EventLoop& loop, IoWaiters& waiters, std::string& got, int& waits) {
  while (true) {
    char chunk[64];
    const ssize_t n = read(waiters.fd, chunk, sizeof chunk);
    if (n > 0) {
      got.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      ++waits;
      co_await loop.Readable(waiters);
    } else {
      ADD_FAILURE() << "read: errno " << errno;
      break;
    }
  }
  loop.Stop();
}

Job SendLater(EventLoop& loop, base::Fd& peer) {
  for (const char* piece : {"GET / ", "HTTP/1.1\r\n"}) {
    co_await loop.Sleep(milliseconds(5));
    EXPECT_GT(write(peer.get(), piece, strlen(piece)), 0);
  }
  co_await loop.Sleep(milliseconds(5));
  peer.Reset();
}

TEST(EventLoopTest, ReaderResumesWhenBytesArriveAndWhenThePeerCloses) {
  EventLoop loop(NoAdoption());
  SocketPair pair;
  IoWaiters waiters;
  ASSERT_TRUE(loop.Register(pair.ours.get(), waiters));
  std::string got;
  int waits = 0;
  const Job reader = ReadAll(loop, waiters, got, waits);
  const Job sender = SendLater(loop, pair.peer);
  ASSERT_TRUE(RunUntilStopped(loop));
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(got, "GET / HTTP/1.1\r\n");
  // At least once for each piece and once for the close.
  EXPECT_GE(waits, 3);
}

// Takes input as a connection does, waiting with Input whenever Receive
// finds none, `piece` bytes at a time; counts the waits.
Job ReceiveAll(EventLoop& loop, IoWaiters& waiters, size_t piece,
               std::string& got, int& waits) {
  for (;;) {
    char chunk[64];
    const ssize_t n = loop.Receive(waiters, std::span(chunk, piece));
    if (n > 0) {
      got.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EAGAIN) {
      ADD_FAILURE() << "receive: errno " << errno;
      break;
    } else if (++waits, !co_await loop.Input(waiters)) {
      ADD_FAILURE() << "input cannot be waited for";
      break;
    }
  }
  loop.Stop();
}

// Input taken in pieces smaller than what arrived comes whole and in order,
// and the end only after all of it, on whichever way the loop waits.
void ExpectInputInPiecesThenTheEnd() {
  for (const size_t piece : {size_t{1}, size_t{4}, size_t{64}}) {
    SCOPED_TRACE(piece);
    EventLoop loop(NoAdoption());
    SocketPair pair;
    IoWaiters waiters;
    waiters.fd = pair.ours.get();
    std::string got;
    int waits = 0;
    const Job receiver = ReceiveAll(loop, waiters, piece, got, waits);
    const Job sender = SendLater(loop, pair.peer);
    ASSERT_TRUE(RunUntilStopped(loop));
    EXPECT_TRUE(receiver.done());
    EXPECT_EQ(got, "GET / HTTP/1.1\r\n");
    EXPECT_GE(waits, 3);
  }
}

TEST(EventLoopTest, InputComesInPiecesThenTheEnd) {
  ExpectInputInPiecesThenTheEnd();
}

// Takes the first input, then pauses while more piles up unread, then
// takes the rest to the end.
Job ReceiveWithAPause(EventLoop& loop, IoWaiters& waiters, std::string& got) {
  for (bool paused = false;;) {
    char chunk[512];
    const ssize_t n = loop.Receive(waiters, chunk);
    if (n > 0) {
      got.append(chunk, static_cast<size_t>(n));
      if (!paused) co_await loop.Sleep(milliseconds(50));
      paused = true;
    } else if (n == 0) {
      break;
    } else if (errno != EAGAIN) {
      ADD_FAILURE() << "receive: errno " << errno;
      break;
    } else if (!co_await loop.Input(waiters)) {
      ADD_FAILURE() << "input cannot be waited for";
      break;
    }
  }
  loop.Stop();
}

Job SendInTwo(EventLoop& loop, base::Fd& peer, const std::string& bytes) {
  EXPECT_EQ(write(peer.get(), bytes.data(), 1), 1);
  co_await loop.Sleep(milliseconds(10));
  EXPECT_EQ(write(peer.get(), bytes.data() + 1, bytes.size() - 1),
            static_cast<ssize_t>(bytes.size() - 1));
  peer.Reset();
}

// Input that piles up while the task does other things comes whole and in
// order once the task reads again, many buffers' worth on a ring.
TEST(EventLoopTest, InputPiledUpUnreadComesWholeAndInOrder) {
  EventLoop loop(NoAdoption());
  SocketPair pair;
  IoWaiters waiters;
  waiters.fd = pair.ours.get();
  std::string bytes;
  for (int i = 0; bytes.size() < 40000; ++i) bytes += std::to_string(i) + ",";
  std::string got;
  const Job receiver = ReceiveWithAPause(loop, waiters, got);
  const Job sender = SendInTwo(loop, pair.peer, bytes);
  ASSERT_TRUE(RunUntilStopped(loop));
  EXPECT_TRUE(receiver.done());
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes) << "the bytes came out of order";
}

// A system that refuses the ring (here a filter on its system call) gets a
// loop that waits with epoll and serves all the same.
TEST(EventLoopThreadTest, ALoopRefusedTheRingWaitsWithEpoll) {
  bool filtered = false;
  std::thread([&] {
    filtered = veskara::testing::FailSystemCall(__NR_io_uring_setup, EPERM);
    if (!filtered) return;
    EXPECT_FALSE(EventLoop(NoAdoption()).uses_ring());
    ExpectInputInPiecesThenTheEnd();
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter allowed here";
}

#ifdef VESKARA_RING_BUILT
// Where the system gives a ring of the kind the loop asks for, the loop
// takes it: the fallback must not hide a ring that fails to start.
TEST(EventLoopTest, WaitsOnTheRingWhereTheSystemGivesOne) {
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  const base::Fd ring(
      static_cast<int>(syscall(__NR_io_uring_setup, 8, &params)));
  if (!ring.valid()) GTEST_SKIP() << "no ring here: errno " << errno;
  EXPECT_TRUE(EventLoop(NoAdoption()).uses_ring());
}
#endif

// Writes until the socket is full, waits for room, and writes once more.
Job WriteThroughAFullSocket(EventLoop& loop, IoWaiters& waiters,
                            std::vector<std::string>& events) {
  const std::string block(4096, 'w');
  while (write(waiters.fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, EAGAIN);
  events.push_back("full");
  co_await loop.Writable(waiters);
  events.push_back("resumed");
  EXPECT_GT(write(waiters.fd, block.data(), block.size()), 0);
  loop.Stop();
}

Job DrainLater(EventLoop& loop, const base::Fd& peer,
               std::vector<std::string>& events) {
  co_await loop.Sleep(milliseconds(20));
  char chunk[65536];
  while (read(peer.get(), chunk, sizeof chunk) > 0) {
  }
  events.push_back("drained");
}

TEST(EventLoopTest, WriterResumesWhenRoomAppears) {
  EventLoop loop(NoAdoption());
  SocketPair pair;
  const int small = 4096;
  ASSERT_EQ(
      setsockopt(pair.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
      0);
  IoWaiters waiters;
  ASSERT_TRUE(loop.Register(pair.ours.get(), waiters));
  std::vector<std::string> events;
  const Job writer = WriteThroughAFullSocket(loop, waiters, events);
  const Job drainer = DrainLater(loop, pair.peer, events);
  ASSERT_TRUE(RunUntilStopped(loop));
  EXPECT_EQ(events, (std::vector<std::string>{"full", "drained", "resumed"}));
}

// Descriptors posted from other threads are each adopted once, on the
// loop's own thread, and stay open until the adopter lets them go.
TEST(EventLoopThreadTest, PostHandsDescriptorsToTheLoopsThread) {
  constexpr int kPosters = 2;
  constexpr int kEach = 50;
  std::vector<base::Fd> adopted;
  std::set<std::thread::id> adopting_threads;
  EventLoop* adopting_loop = nullptr;
  EventLoop loop([&](EventLoop& on, base::Fd fd) {
    adopting_threads.insert(std::this_thread::get_id());
    adopting_loop = &on;
    adopted.push_back(std::move(fd));
    if (adopted.size() == kPosters * kEach) on.Stop();
  });

  // Each poster keeps the reading ends of the pipes whose writing ends it
  // posts.
  std::vector<std::vector<base::Fd>> read_ends(kPosters);
  std::vector<std::thread> posters;
  for (std::vector<base::Fd>& ends : read_ends) {
    posters.emplace_back([&loop, &ends] {
      for (int i = 0; i < kEach; ++i) {
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        ends.emplace_back(pipe_ends[0]);
        loop.Post(base::Fd(pipe_ends[1]));
      }
    });
  }
  std::set<std::thread::id> posting_threads;
  for (const std::thread& poster : posters) {
    posting_threads.insert(poster.get_id());
  }
  const bool stopped = RunUntilStopped(loop);
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(stopped) << "adopted " << adopted.size();

  ASSERT_EQ(adopting_threads.size(), 1u);
  EXPECT_FALSE(posting_threads.contains(*adopting_threads.begin()));
  EXPECT_EQ(adopting_loop, &loop);
  // Every pipe's writing end arrived open, each once: a byte written
  // through each adopted descriptor comes out of every reading end.
  for (const base::Fd& fd : adopted) EXPECT_EQ(write(fd.get(), "x", 1), 1);
  for (const std::vector<base::Fd>& ends : read_ends) {
    for (const base::Fd& end : ends) {
      char bytes[2];
      EXPECT_EQ(read(end.get(), bytes, sizeof bytes), 1);
    }
  }
  adopted.clear();
  for (const std::vector<base::Fd>& ends : read_ends) {
    for (const base::Fd& end : ends) {
      char byte;
      EXPECT_EQ(read(end.get(), &byte, 1), 0) << "writing end still open";
    }
  }
}

// Notes the thread it starts on, waits past the loop's rest, and notes the
// thread it resumes on; the last of `count` such tasks to end stops the
// loop. The identity is taken outside the coroutine's own code, since a
// compiler may keep the address of thread-local data across a suspension.
[[gnu::noinline]] std::thread::id ThisThread() {
  return std::this_thread::get_id();
}

struct Resumptions {
  std::vector<std::pair<std::thread::id, std::thread::id>> threads;
  std::vector<Job> jobs;
  size_t count;
};

Job NoteThreadAcrossARest(EventLoop& loop, Resumptions& seen) {
  const std::thread::id before = ThisThread();
  co_await loop.Sleep(milliseconds(700));
  seen.threads.emplace_back(before, ThisThread());
  if (seen.threads.size() == seen.count) loop.Stop();
}

// Every task lives its whole life on the loop's one thread, which is not
// the thread that started the loop: those started before the first round,
// as the accept loop is, and those started for posted descriptors, while
// the loop comes to rest and trims in between.
TEST(EventLoopThreadTest, TasksResumeOnTheThreadThatStartedThem) {
  constexpr size_t kFirst = 3;
  constexpr size_t kPosted = 3;
  Resumptions seen;
  seen.count = kFirst + kPosted;
  std::vector<std::thread::id> adopting;
  std::vector<base::Fd> adopted;
  EventLoop loop([&](EventLoop& on, base::Fd fd) {
    adopting.push_back(ThisThread());
    adopted.push_back(std::move(fd));
    seen.jobs.push_back(NoteThreadAcrossARest(on, seen));
  });
  std::thread::id first_thread;
  std::thread poster([&loop] {
    for (size_t i = 0; i < kPosted; ++i) {
      // Apart by more than the rest before a trim.
      std::this_thread::sleep_for(milliseconds(600));
      loop.Post(base::Fd(dup(STDERR_FILENO)));
    }
  });
  bool fired = false;
  std::optional<Job> watchdog;
  loop.Run([&] {
    first_thread = ThisThread();
    watchdog.emplace(Watchdog(loop, milliseconds(10000), fired));
    for (size_t i = 0; i < kFirst; ++i) {
      seen.jobs.push_back(NoteThreadAcrossARest(loop, seen));
    }
  });
  poster.join();
  ASSERT_FALSE(fired) << "resumed " << seen.threads.size();
  EXPECT_NE(first_thread, std::this_thread::get_id());
  ASSERT_EQ(adopting.size(), kPosted);
  for (const std::thread::id adopter : adopting) {
    EXPECT_EQ(adopter, first_thread);
  }
  ASSERT_EQ(seen.threads.size(), seen.count);
  for (const auto& [before, after] : seen.threads) {
    EXPECT_EQ(before, first_thread);
    EXPECT_EQ(after, first_thread);
  }
}

}  // namespace
}  // namespace httpserver
