#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <thread>

#include "httpserver/connection.h"
#include "httpserver/error_text.h"
#include "httpserver/logger.h"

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
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Unexpected(ListenError{"socket", errno});
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Unexpected(ListenError{"setsockopt", errno});
  }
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

Server::Server(const Handler& handler) : handler_(handler) {
  // One loop per processor this process may run on, so that a server pinned
  // to one core does not switch between loops.
  cpu_set_t cpus;
  int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (n < 1)
    n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    loops_.push_back(
        std::make_unique<EventLoop>([this](EventLoop& loop, base::Fd socket) {
          ServeConnection(loop, std::move(socket), handler_);
        }));
    std::thread([loop = loops_.back().get()] { loop->Run(); }).detach();
  }
}

std::string Server::AcceptLoop(const base::Fd& listener,
                               std::string_view listen_address) {
  int delay_ms = 0;
  size_t next = 0;
  for (;;) {
    int fd =
        accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay_ms = 0;
      SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
      SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
      SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
      loops_[next]->Post(base::Fd(fd));
      next = (next + 1) % loops_.size();
      continue;
    }
    int error = errno;
    if (error == EINTR || error == ECONNABORTED) continue;
    std::string text = "accept tcp " + std::string(listen_address) +
                       ": accept4: " + ErrorText(error);
    if (error != EMFILE && error != ENFILE && error != ETIMEDOUT) return text;
    delay_ms =
        std::min(delay_ms == 0 ? kFirstRetryMs : delay_ms * 2, kMaxRetryMs);
    LogLine("http: Accept error: " + text + "; retrying in " +
            RetryDelayText(delay_ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
}

}  // namespace httpserver
