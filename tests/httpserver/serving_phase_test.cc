// The serving phase keeps every answer fresh: the requests it serves share
// what they open, nothing opened survives the phase, and a head read while a
// phase runs waits for the next one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/fd.h"
#include "http/handler.h"
#include "http/open_file.h"
#include "http/open_memo.h"
#include "httpserver/connection.h"
#include "httpserver/event_loop.h"
#include "tests/httpserver/job.h"

namespace httpserver {
namespace {

// Opens nothing real: each call makes a new file object and counts itself,
// so that a caller can tell a shared open from a new one.
struct CountingOpener {
  int* opens;
  http::OpenMemo::Result operator()() const {
    ++*opens;
    return std::make_shared<http::OpenFile>();
  }
};

Job LookUpInTwoPhases(EventLoop& loop, int& opens,
                      std::vector<http::SharedFile>& seen, bool stop) {
  for (int i = 0; i < 2; ++i) {
    const http::OpenMemo::Phase phase = co_await loop.NextServingPhase();
    const http::OpenMemo::Result& found =
        phase.Find("a", CountingOpener{&opens});
    EXPECT_TRUE(found.has_value());
    if (found) seen.push_back(*found);
  }
  if (stop) loop.Stop();
}

TEST(ServingPhaseTest, LookupsAreSharedWithinAPhaseAndNeverSeenInTheNext) {
  EventLoop loop([](EventLoop&, base::Fd) {});
  int opens = 0;
  std::vector<http::SharedFile> first;
  std::vector<http::SharedFile> second;
  const Job a = LookUpInTwoPhases(loop, opens, first, false);
  const Job b = LookUpInTwoPhases(loop, opens, second, true);
  loop.Run();
  ASSERT_TRUE(a.done() && b.done());
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0], second[0]) << "one phase, one open";
  EXPECT_EQ(first[1], second[1]) << "one phase, one open";
  EXPECT_NE(first[0], first[1]) << "an open outlived its phase";
  EXPECT_EQ(opens, 2);
}

// Opens for real, as a handler does, and counts itself.
struct FileOpener {
  const std::string* name;
  int* opens;
  http::OpenMemo::Result operator()() const {
    ++*opens;
    base::Fd fd(open(name->c_str(), http::kOpenFlags));
    if (!fd.valid()) return base::Unexpected(errno);
    return http::Examine(std::move(fd));
  }
};

void WriteFile(const std::string& name, std::string_view bytes) {
  base::Fd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_EQ(write(fd.get(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
}

// For each of `contents`, one phase: writes it to the first of `names`,
// foresees `names` for the next phase, then looks each up in it. What it
// found, as the bytes of the file, "directory" or "errno N", goes to `got`.
Job ForeseeAndLookUp(EventLoop& loop, const std::vector<std::string>& names,
                     std::vector<std::string> contents, int& opens,
                     std::vector<std::string>& got) {
  for (const std::string& content : contents) {
    WriteFile(names.front(), content);
    if (http::OpenMemo::Names* foreseen = loop.foreseen()) {
      for (const std::string& name : names) foreseen->emplace_back(name);
    }
    const http::OpenMemo::Phase phase = co_await loop.NextServingPhase();
    for (const std::string& name : names) {
      const http::OpenMemo::Result& found =
          phase.Find(name, FileOpener{&name, &opens});
      if (!found) {
        got.push_back("errno " + std::to_string(found.error()));
      } else if (S_ISDIR((*found)->info.st_mode)) {
        got.push_back("directory");
      } else {
        got.push_back(std::string((*found)->Read(0, 64).view));
      }
    }
  }
  loop.Stop();
}

// What the requests of a phase foresee, a loop on the ring opens, examines
// and reads before the phase's handlers run; they find it there, failures
// included, and the next phase sees the files as they are by then.
TEST(ServingPhaseTest, ForeseenFilesAreFoundAsOpeningThemGives) {
  char pattern[] = "/tmp/foreseen-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string small = dir + "/small.txt";
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::vector<std::string> names = {small, dir + "/gone.txt", sub, small};
  EventLoop loop([](EventLoop&, base::Fd) {});
  int opens = 0;
  std::vector<std::string> got;
  const Job job =
      ForeseeAndLookUp(loop, names, {"first", "second!"}, opens, got);
  loop.Run();
  ASSERT_TRUE(job.done());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "errno 2", "directory",
                                           "first", "second!", "errno 2",
                                           "directory", "second!"}));
  // With epoll the lookups open each name once a phase themselves.
  EXPECT_EQ(opens, loop.uses_ring() ? 0 : 6);
  std::filesystem::remove_all(dir);
}

#ifdef VESKARA_CHECKED
Job KeepThePhase(EventLoop& loop) {
  const http::OpenMemo::Phase phase = co_await loop.NextServingPhase();
  co_await loop.NextTurn();
  int opens = 0;
  (void)phase.Find("a", CountingOpener{&opens});
  loop.Stop();
}

TEST(ServingPhaseDeathTest, ALookupAfterThePhaseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventLoop loop([](EventLoop&, base::Fd) {});
        const Job job = KeepThePhase(loop);
        loop.Run();
      },
      "serving phase that has ended");
}
#endif

// Answers each request with its path and notes, per path, the marker file
// that the phase gave it; the answer to "/1" is preceded by a request the
// handler itself sends, so that its head arrives while the phase runs.
class MarkingHandler : public http::Handler {
 public:
  explicit MarkingHandler(int client) : client_(client) {}

  void Serve(const http::Request& request, http::Response& response,
             const http::OpenMemo::Phase& phase) const override {
    const http::OpenMemo::Result& found =
        phase.Find("marker", CountingOpener{&opens_});
    if (found) markers_[std::string(request.path)] = *found;
    if (request.path == "/1") {
      constexpr std::string_view kLate = "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n";
      EXPECT_EQ(write(client_, kLate.data(), kLate.size()),
                static_cast<ssize_t>(kLate.size()));
    }
    response.SetHeader("Content-Length", "2");
    (void)response.Write(request.path);
  }

  mutable int opens_ = 0;
  mutable std::map<std::string, http::SharedFile> markers_;

 private:
  int client_;
};

// Reads from a blocking socket until `count` answers of two-byte bodies
// have come, or five seconds pass.
std::string ReadAnswers(int fd, int count) {
  std::string got;
  auto answers = [&got] {
    int n = 0;
    for (size_t at = got.find("\r\n\r\n"); at != std::string::npos;
         at = got.find("\r\n\r\n", at + 4)) {
      if (got.size() >= at + 6) ++n;
    }
    return n;
  };
  while (answers() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// True once the peer has closed its side, within five seconds, with nothing
// more to read before that.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, 5000) == 1 && read(fd, &byte, 1) == 0;
}

TEST(ServingPhaseTest, AConnectionServesEachHeadInAPhaseThatBeganAfterIt) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // The server's end does not block, as an accepted socket.
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  base::Fd client(ends[0]);
  base::Fd server(ends[1]);
  MarkingHandler handler(client.get());
  {
    // An empty descriptor posted to the loop stops it.
    EventLoop loop([&handler](EventLoop& on, base::Fd socket) {
      if (!socket.valid()) return on.Stop();
      ServeConnection(on, std::move(socket), handler);
    });
    loop.Start();
    // Two heads at once: the second is read with the first, yet served in
    // a phase of its own.
    constexpr std::string_view kTwo =
        "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(client.get(), kTwo.data(), kTwo.size()),
              static_cast<ssize_t>(kTwo.size()));
    loop.Post(std::move(server));
    const std::string got = ReadAnswers(client.get(), 3);
    // Once the client is done, the connection ends and closes its side; the
    // loop is stopped only then, so that no task is left waiting on it.
    ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
    EXPECT_TRUE(ClosedByPeer(client.get())) << "the connection did not end";
    loop.Post(base::Fd());
    EXPECT_NE(got.find("\r\n\r\n/1"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n/2"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n/3"), std::string::npos) << got;
  }
  // The loop's thread has ended: what the handler noted is ours to read.
  ASSERT_EQ(handler.markers_.size(), 3u);
  EXPECT_NE(handler.markers_["/1"], handler.markers_["/2"]);
  EXPECT_NE(handler.markers_["/1"], handler.markers_["/3"]);
  EXPECT_GE(handler.opens_, 2);
}

}  // namespace
}  // namespace httpserver
