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
constexpr int kLargeAllocation = 512 * 1024;
constexpr int kKeptWhileBusy = 64 * 1024 * 1024;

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
  // Buffers of half a megabyte and more (a head of a megabyte and its
  // ranges, the listing of a huge directory) come straight from the system
  // and go straight back. Smaller ones are kept and reused while the server is
  // busy, since fresh pages cost a fault each, and what is left over goes
  // back when a loop falls idle (EventLoop::Rest).
  mallopt(M_MMAP_THRESHOLD, kLargeAllocation);
  mallopt(M_TRIM_THRESHOLD, kKeptWhileBusy);
  // One heap for all loops: giving back at rest reaches only the free
  // memory of the process's first heap in full. The loops rarely meet at
  // its lock, since small blocks come from per-thread caches.
  mallopt(M_ARENA_MAX, 1);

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
