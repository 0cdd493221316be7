#ifndef VESKARA_HTTPSERVER_SERVER_H_
#define VESKARA_HTTPSERVER_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/fd.h"
#include "http/handler.h"
#include "httpserver/event_loop.h"
#include "httpserver/task.h"

namespace httpserver {

// Which step of opening the listening socket failed, with its errno.
struct ListenError {
  std::string_view step;  // "socket", "setsockopt", "bind" or "listen"
  int error = 0;
};

// The system's configured maximum of pending connections, or 128 when it
// cannot be read or is 0.
int SystemBacklog();

// Opens a non-blocking TCP socket on the IPv4 address with address reuse,
// listening with the system's backlog. It carries the options that accepted
// connections need (no-delay, keep-alive after 15 seconds of silence), which
// they inherit from it.
base::Expected<base::Fd, ListenError> Listen(std::string_view ip,
                                             uint16_t port);

// The delay as the accept retry line writes it:
// RetryDelayText(5) gives "5ms", RetryDelayText(1000) gives "1s".
std::string RetryDelayText(int milliseconds);

// Serves connections with one event loop per processor.
class Server {
 public:
  explicit Server(const http::Handler& handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections for as long as that works, handing each to the
  // loops in turn; the first loop runs on a thread of its own, which
  // accepts too, while the calling thread waits for it to end. Temporary
  // failures (out of descriptors, a timeout) are logged and retried after a
  // growing delay; any other failure ends it, and its text is returned.
  std::string AcceptLoop(const base::Fd& listener,
                         std::string_view listen_address);

 private:
  Detached Accept(int listener, std::string_view listen_address,
                  std::string& failure);

  const http::Handler& handler_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_SERVER_H_
