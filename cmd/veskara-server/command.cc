#include "cmd/veskara-server/command.h"

#include <malloc.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>

#include "base/error_text.h"
#include "base/logger.h"
#include "fileserve/request_router.h"
#include "httpserver/server.h"

namespace {

constexpr char kListenHost[] = "127.0.0.1";
constexpr int kFirstPort = 1025;
constexpr int kPortCount = 8974;  // 1025 to 9998
constexpr int kLargeAllocation = 64 * 1024;

// Seeded with the start time in microseconds, so two starts in the same
// microsecond draw the same port; a taken port is not retried.
int DrawPort() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t seed =
      static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  std::mt19937_64 generator(static_cast<uint64_t>(seed));
  std::uniform_int_distribution<int> draw(0, kPortCount - 1);
  return kFirstPort + draw(generator);
}

}  // namespace

void RunCommand(const http::Handler& route) {
  // A client that goes away mid-response must not end the process; sends
  // report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Large buffers (long heads, big listings) come straight from the system
  // and go straight back, so that memory returns to its baseline after a
  // burst instead of staying with the allocator.
  mallopt(M_MMAP_THRESHOLD, kLargeAllocation);

  const int port = DrawPort();
  const std::string address =
      std::string(kListenHost) + ":" + std::to_string(port);
  base::LogLine("Starting server, listening at http://" + address +
                "/index.html");

  // The route table and the event loops are complete before the socket
  // exists, so that whoever can connect finds the server whole.
  static const fileserve::RequestRouter router(route);
  static httpserver::Server server(router);

  auto listener = httpserver::Listen(kListenHost, static_cast<uint16_t>(port));
  if (!listener) {
    base::Fatal("listen tcp " + address + ": " +
                std::string(listener.error().step) + ": " +
                base::ErrorText(listener.error().error));
  }
  base::Fatal(server.AcceptLoop(*listener, address));
}
