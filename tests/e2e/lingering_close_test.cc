// No answer is lost to a reset. Where the server ends a connection while
// bytes the client sent are still unread (the body of a request whose
// answer closes the connection, requests pipelined behind it, a body too
// large to drain, the rest of a head over the allowance), closing the socket
// at once makes the kernel answer with a reset, and a reset throws away
// whatever of the answer the client has not read yet. The client here has a
// small receive buffer, so that most of an answer of 1 MiB still waits on
// the server's side, and sends those bytes only once the answer has begun,
// so that the server has certainly not read them with the head. Others send
// them right behind the head and close their sending side at once, as a
// client that has nothing more to say may while it still reads. Clients that
// read at once and clients that start reading only after a second (longer than
// the lingering close waits) must all get the whole answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

constexpr std::size_t kFileSize = 1 << 20;
// Larger than the server's socket can take at once, so that it waits while
// sending and sees a client's half-close before the end.
constexpr std::size_t kHugeFileSize = 8 << 20;
constexpr int kReceiveBuffer = 4096;
constexpr std::chrono::milliseconds kReaderDelay{1000};
// Runs of every case for each kind of reader, all at once.
constexpr int kRuns = 10;

struct Case {
  std::string name;
  std::string head;  // Sent first.
  std::string rest;  // Sent once the answer has begun.
  int status;
  std::string body_file;  // The file the answer carries, if any.
  // `rest` follows the head at once, and then the client shuts down its
  // sending side.
  bool half_close = false;
};

// What one client got: whether the answer came whole and then the end of
// the stream, and if not, what came instead.
struct Outcome {
  bool whole = false;
  std::string detail;
};

Outcome RunClient(int port, const Case& c, bool delayed,
                  const std::map<std::string, std::string>& files) {
  RawConnection connection(port, kReceiveBuffer);
  bool rest_sent = true;
  if (c.half_close) {
    if (!connection.Send(c.head + c.rest)) return {false, connection.error()};
    connection.ShutdownWrite();
  } else {
    if (!connection.Send(c.head)) return {false, connection.error()};
    if (!connection.WaitUntilReadable()) return {false, connection.error()};
    // A server that has already reset the connection refuses these; what it
    // sent is still read below.
    rest_sent = connection.Send(c.rest);
  }
  if (delayed) std::this_thread::sleep_for(kReaderDelay);
  const std::string received = connection.ReadUntilClose();
  const RawConnection::CloseState end = connection.WaitForClose();
  const ParseResult parsed = ParseResponse(received, false, true);
  const bool whole =
      end == RawConnection::CloseState::kClosed &&
      parsed.status == ParseStatus::kDone &&
      parsed.consumed == received.size() &&
      parsed.response.status == c.status &&
      (c.body_file.empty() || parsed.response.body == files.at(c.body_file));
  std::string detail = std::to_string(received.size()) + " bytes, then " +
                       ToString(end) +
                       (rest_sent ? "" : " (the rest was refused)");
  if (parsed.status == ParseStatus::kError) detail += ": " + parsed.error;
  return {whole, detail};
}

class LingeringCloseTest : public ServerFixture {};

TEST_F(LingeringCloseTest, ClientGetsTheWholeAnswerDespiteUnreadBytes) {
  std::map<std::string, std::string> files;
  for (const auto& [name, size] : {std::pair("big.bin", kFileSize),
                                   std::pair("huge.bin", kHugeFileSize)}) {
    std::string file(size, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) {
      file[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    tree_.AddFile(name, file);
    files[name] = std::move(file);
  }
  ASSERT_NO_FATAL_FAILURE(StartServer());

  const std::string get = Request("GET", "/big.bin");
  const std::vector<Case> cases = {
      {"an HTTP/1.0 request with a body",
       Request("GET", "/big.bin", "HTTP/1.0", "Content-Length: 10\r\n"),
       "0123456789", 200, "big.bin"},
      {"\"Connection: close\" with a body",
       Request("GET", "/big.bin", "HTTP/1.1",
               "Connection: close\r\nContent-Length: 10\r\n"),
       "0123456789", 200, "big.bin"},
      {"\"Connection: close\" with requests pipelined behind it",
       Request("GET", "/big.bin", "HTTP/1.1", "Connection: close\r\n"),
       get + get, 200, "big.bin"},
      {"a declared body too large to drain",
       Request("POST", "/big.bin", "HTTP/1.1", "Content-Length: 300000\r\n"),
       std::string(65536, 'b'), 200, "big.bin"},
      {"a head over the allowance",
       Request("GET", "/big.bin", "HTTP/1.1",
               "X-Pad: " + std::string(1100000, 'p') + "\r\n"),
       "more", 431, ""},
      // A half-close only says that the client has nothing more to send.
      {"an HTTP/1.0 request, more bytes and a half-close",
       Request("GET", "/huge.bin", "HTTP/1.0"), std::string(20000, 'x'), 200,
       "huge.bin", true},
      {"\"Connection: close\", more bytes and a half-close",
       Request("GET", "/huge.bin", "HTTP/1.1", "Connection: close\r\n"),
       std::string(20000, 'x'), 200, "huge.bin", true},
  };

  struct Tally {
    int whole = 0;
    std::string first_loss;
  };
  std::mutex mutex;
  std::vector<Tally> tallies(2 * cases.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const bool delayed : {false, true}) {
      for (int run = 0; run < kRuns; ++run) {
        clients.emplace_back([&, i, delayed] {
          const Outcome outcome = RunClient(port(), cases[i], delayed, files);
          std::lock_guard<std::mutex> lock(mutex);
          Tally& tally = tallies[2 * i + (delayed ? 1 : 0)];
          if (outcome.whole) {
            ++tally.whole;
          } else if (tally.first_loss.empty()) {
            tally.first_loss = outcome.detail;
          }
        });
      }
    }
  }
  for (std::thread& client : clients) client.join();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const bool delayed : {false, true}) {
      const Tally& tally = tallies[2 * i + (delayed ? 1 : 0)];
      EXPECT_EQ(tally.whole, kRuns) << cases[i].name << ", client reading "
                                    << (delayed ? "after a second" : "at once")
                                    << "; first loss: " << tally.first_loss;
    }
  }
}

// A client that never stops sending after its answer cannot keep the
// lingering close, nor the loop that runs it, for itself: the server closes
// once the time is up and serves other clients meanwhile.
TEST_F(LingeringCloseTest, EndsForAClientThatKeepsSending) {
  tree_.AddFile("a.txt", "alpha\n");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawConnection sender(port());
  ASSERT_TRUE(sender.Send(Request("POST", "/a.txt", "HTTP/1.1",
                                  "Content-Length: 1000000000000\r\n")))
      << sender.error();
  ASSERT_TRUE(sender.WaitUntilReadable()) << sender.error();

  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(20);
  const std::string block(64 * 1024, 'b');
  bool others_served = false;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    refused = !sender.Send(block);
    if (!others_served) {
      RawConnection other(port());
      ASSERT_TRUE(other.Send(Request("GET", "/a.txt"))) << other.error();
      const std::optional<HttpResponse> response = other.ReadResponse();
      ASSERT_TRUE(response.has_value()) << other.error();
      EXPECT_EQ(response->body, "alpha\n");
      others_served = true;
    }
  }
  EXPECT_TRUE(refused) << "the server still read after 20 s";
  EXPECT_TRUE(others_served);
}

}  // namespace
}  // namespace veskara::e2e
