// Many clients at once. The connections are dealt out to the server's event
// loops in turn, so 64 of them keep every loop busy with keep-alive requests
// for files that differ in size and content; any mix-up between connections
// shows as a wrong byte. In the ThreadSanitizer build the server itself is
// instrumented, and a data race in it shows as a report on its standard
// error, which this test reads at the end.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

constexpr int kClients = 64;
constexpr int kRequestsPerClient = 50;

struct ServedFile {
  std::string name;
  std::string contents;
};

// Bytes that no other file of the test shares, so a body from the wrong file
// or the wrong offset cannot pass for the right one.
std::string DistinctBytes(std::size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// What one client saw: how many of its responses were right, and the first
// that was not.
struct ClientOutcome {
  int correct = 0;
  std::string failure;
};

ClientOutcome RunClient(int port, int client,
                        const std::vector<ServedFile>& files,
                        std::latch& start) {
  ClientOutcome outcome;
  start.arrive_and_wait();
  RawConnection connection(port);
  for (int i = 0; i < kRequestsPerClient; ++i) {
    // Neighbouring clients ask for different files at the same moment.
    const ServedFile& file =
        files[static_cast<std::size_t>(client + i) % files.size()];
    const std::string request = Request("GET", "/" + file.name);
    const std::string which =
        "request " + std::to_string(i) + " for " + file.name + ": ";
    if (!connection.Send(request)) {
      outcome.failure = which + connection.error();
      break;
    }
    const std::optional<HttpResponse> response = connection.ReadResponse();
    if (!response) {
      outcome.failure = which + connection.error();
      break;
    }
    if (response->status != 200 || response->body != file.contents) {
      outcome.failure = which + "status " + std::to_string(response->status) +
                        ", " + std::to_string(response->body.size()) +
                        " body bytes, " +
                        (response->body == file.contents ? "equal" : "unequal");
      break;
    }
    ++outcome.correct;
  }
  return outcome;
}

using ConcurrencyTest = ServerFixture;

TEST_F(ConcurrencyTest, ManyKeepAliveClientsGetTheirOwnBytes) {
  constexpr std::size_t kMegabyte = 1 << 20;
  std::vector<ServedFile> files = {
      {"one.bin", DistinctBytes(1, 1)},
      {"small.txt", DistinctBytes(517, 2)},
      {"page.html", DistinctBytes(4096, 3)},
      {"big-a.bin", DistinctBytes(kMegabyte, 4)},
      {"middle.css", DistinctBytes(65537, 5)},
      {"big-b.bin", DistinctBytes(kMegabyte, 6)},
  };
  for (const ServedFile& file : files) tree_.AddFile(file.name, file.contents);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  std::vector<ClientOutcome> outcomes(kClients);
  {
    std::latch start(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        outcomes[static_cast<std::size_t>(c)] =
            RunClient(port(), c, files, start);
      });
    }
    for (std::thread& client : clients) client.join();
  }
  for (int c = 0; c < kClients; ++c) {
    const ClientOutcome& outcome = outcomes[static_cast<std::size_t>(c)];
    EXPECT_EQ(outcome.correct, kRequestsPerClient)
        << "client " << c << ": " << outcome.failure;
  }

  // Ending the server lets its standard error be read to the end; the
  // server has no orderly shutdown, so nothing it writes is lost by this.
  ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
  ASSERT_TRUE(server_->WaitForExit().has_value());
  const std::string& stderr_text = server_->stderr_text();
  EXPECT_EQ(stderr_text.find("WARNING: ThreadSanitizer"), std::string::npos)
      << "the server raced:\n"
      << stderr_text;
  // Nothing but the start line: no fault line for any of the requests.
  EXPECT_EQ(server_->StderrLines().size(), 1u) << Printable(stderr_text, 2000);
}

}  // namespace
}  // namespace veskara::e2e
