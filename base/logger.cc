#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace base {
namespace {

// Orders whole lines on standard error.
std::mutex stderr_mutex;

}  // namespace

std::string FormatLogLine(const std::tm& local_time, std::string_view message) {
  char header[64];
  int n = std::snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d ",
                        local_time.tm_year + 1900, local_time.tm_mon + 1,
                        local_time.tm_mday, local_time.tm_hour,
                        local_time.tm_min, local_time.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(header, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void LogLine(std::string_view message) {
  // The clock is read before the lock, so lines may land slightly out of
  // time order, but no thread waits on another one's clock read.
  time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::lock_guard lock(stderr_mutex);
  std::string line = FormatLogLine(local, message);
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    // The process ignores SIGPIPE so that vanished clients cannot end it;
    // standard error going away still must, as it would by default.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
}

void Fatal(std::string_view message) {
  LogLine(message);
  _exit(1);
}

}  // namespace base
