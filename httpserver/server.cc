#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "base/error_text.h"
#include "base/logger.h"
#include "httpserver/connection.h"

namespace httpserver {
namespace {

using base::Unexpected;

constexpr int kKeepAliveSeconds = 15;
constexpr int kFirstRetryMs = 5;
constexpr int kMaxRetryMs = 1000;

void SetOption(int fd, int level, int name, int value) {
  // A socket without these options still serves; nothing to report.
  setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

int SystemBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int backlog = 0;
  if (in >> backlog && backlog > 0) return backlog;
  return 128;
}

base::Expected<base::Fd, ListenError> Listen(std::string_view ip,
                                             uint16_t port) {
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Unexpected(ListenError{"socket", errno});
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Unexpected(ListenError{"setsockopt", errno});
  }
  // Set once here rather than four calls for every connection.
  SetOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  SetOption(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, std::string(ip).c_str(), &addr.sin_addr) != 1) {
    return Unexpected(ListenError{"bind", EINVAL});
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Unexpected(ListenError{"bind", errno});
  }
  if (listen(fd.get(), SystemBacklog()) != 0) {
    return Unexpected(ListenError{"listen", errno});
  }
  return fd;
}

std::string RetryDelayText(int milliseconds) {
  if (milliseconds % 1000 == 0)
    return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

Server::Server(const http::Handler& handler) : handler_(handler) {
  // One loop per processor this process may run on, so that a server pinned
  // to one core does not switch between loops. The first is the one that
  // accepts, so that there a connection reaches its loop without a
  // hand-over; AcceptLoop starts it.
  cpu_set_t cpus;
  int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (n < 1)
    n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    loops_.push_back(
        std::make_unique<EventLoop>([this](EventLoop& loop, base::Fd socket) {
          ServeConnection(loop, std::move(socket), handler_);
        }));
    if (i > 0) loops_.back()->Start();
  }
}

std::string Server::AcceptLoop(const base::Fd& listener,
                               std::string_view listen_address) {
  std::string failure;
  // Accepting starts on the first loop's own thread, so that a connection
  // accepted by the very first pass lives on the thread it resumes on.
  loops_[0]->Run([&] { Accept(listener.get(), listen_address, failure); });
  return failure;
}

Detached Server::Accept(int listener, std::string_view listen_address,
                        std::string& failure) {
  EventLoop& home = *loops_[0];
  IoWaiters waiters;
  if (!home.Register(listener, waiters)) {
    failure = "accept tcp " + std::string(listen_address) +
              ": epoll_ctl: " + base::ErrorText(errno);
    home.Stop();
    co_return;
  }
  int delay_ms = 0;
  size_t next = 0;
  for (;;) {
    const int fd = co_await home.Accept(waiters);
    if (fd >= 0) {
      delay_ms = 0;
      EventLoop& loop = *loops_[next];
      next = (next + 1) % loops_.size();
      if (&loop == &home) {
        ServeConnection(home, base::Fd(fd), handler_);
      } else {
        loop.Post(base::Fd(fd));
      }
      continue;
    }
    const int error = -fd;
    if (error == EINTR || error == ECONNABORTED || error == EAGAIN) continue;
    std::string text = "accept tcp " + std::string(listen_address) +
                       ": accept4: " + base::ErrorText(error);
    if (error != EMFILE && error != ENFILE && error != ETIMEDOUT) {
      failure = std::move(text);
      home.Stop();
      co_return;
    }
    delay_ms =
        std::min(delay_ms == 0 ? kFirstRetryMs : delay_ms * 2, kMaxRetryMs);
    base::LogLine("http: Accept error: " + text + "; retrying in " +
                  RetryDelayText(delay_ms));
    co_await home.Sleep(std::chrono::milliseconds(delay_ms));
  }
}

}  // namespace httpserver
