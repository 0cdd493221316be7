#include "tests/e2e/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace veskara::e2e {
namespace {

// Set-up steps of the child, reported to the parent by index.
constexpr std::array<const char*, 9> kStepNames = {
    "dup2",      "unshare", "chdir",         "setgroups",        "setresgid",
    "setresuid", "execv",   "holding ports", "sched_setaffinity"};
enum Step : int {
  kStepDup2 = 0,
  kStepUnshare = 1,
  kStepChdir = 2,
  kStepSetgroups = 3,
  kStepSetresgid = 4,
  kStepSetresuid = 5,
  kStepExecv = 6,
  kStepHoldPorts = 7,
  kStepAffinity = 8,
  // Not a failure: tells the parent which bind error the held ports cause.
  kNoteBindError = 100,
};

constexpr int kFirstServerPort = 1025;
constexpr int kLastServerPort = 9998;

struct ChildReport {
  int step;
  int error;
};

// Runs in the child between fork and exec, so it calls only
// async-signal-safe functions. A failed step is written to `report_fd` and
// ends the child; a successful exec closes `report_fd` (close-on-exec),
// which the parent reads as success.
[[noreturn]] void RunChild(const ServerProcess::Options& options,
                           char* const* argv, int dev_null, int stderr_fd,
                           int report_fd) {
  const auto fail = [report_fd](int step) {
    const ChildReport report{step, errno};
    const ssize_t ignored = write(report_fd, &report, sizeof(report));
    static_cast<void>(ignored);
    _exit(127);
  };
  if (dup2(dev_null, STDIN_FILENO) < 0) fail(kStepDup2);
  if (dup2(stderr_fd, STDERR_FILENO) < 0) fail(kStepDup2);
  if (options.new_network_namespace && unshare(CLONE_NEWNET) != 0) {
    fail(kStepUnshare);
  }
  if (options.hold_server_ports) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) fail(kStepHoldPorts);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail(kStepHoldPorts);
    int bind_error = EADDRINUSE;
    for (int port = kFirstServerPort; port <= kLastServerPort; ++port) {
      // Without close-on-exec: the program inherits the sockets, so the
      // ports stay taken while it runs.
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) fail(kStepHoldPorts);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address),
               sizeof(address)) != 0) {
        if (errno != EADDRNOTAVAIL || port != kFirstServerPort) {
          fail(kStepHoldPorts);
        }
        close(fd);
        bind_error = EADDRNOTAVAIL;
        break;
      }
      if (listen(fd, 1) != 0) fail(kStepHoldPorts);
    }
    const ChildReport note{kNoteBindError, bind_error};
    if (write(report_fd, &note, sizeof(note)) != sizeof(note)) {
      fail(kStepHoldPorts);
    }
  }
  if (options.one_cpu) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
      fail(kStepAffinity);
    }
    std::size_t last = CPU_SETSIZE;
    while (last > 0 && !CPU_ISSET(last - 1, &allowed)) --last;
    if (last == 0) {
      errno = EINVAL;
      fail(kStepAffinity);
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last - 1, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) fail(kStepAffinity);
  }
  if (chdir(options.working_directory.c_str()) != 0) fail(kStepChdir);
  if (options.gid || options.uid) {
    if (setgroups(0, nullptr) != 0) fail(kStepSetgroups);
  }
  if (options.gid) {
    const gid_t gid = *options.gid;
    if (setresgid(gid, gid, gid) != 0) fail(kStepSetresgid);
  }
  if (options.uid) {
    const uid_t uid = *options.uid;
    if (setresuid(uid, uid, uid) != 0) fail(kStepSetresuid);
  }
  execv(argv[0], argv);
  fail(kStepExecv);
  _exit(127);  // Not reached: fail() does not return.
}

// Opens a pipe whose ends are closed on exec.
bool OpenPipe(base::Fd& read_end, base::Fd& write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = base::Fd(ends[0]);
  write_end = base::Fd(ends[1]);
  return true;
}

void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Opens every directory below `dir` for its owner so that removal can enter
// them, whatever mode a test left them in. Links are not followed.
void MakeRemovable(const std::filesystem::path& dir) {
  chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      MakeRemovable(entry.path());
    }
  }
}

// True when the process holds a TCP socket listening on the IPv4 port: the
// socket's inode in the system's table is among the process's descriptors.
bool ListensOnPort(pid_t pid, int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::set<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid,
        timeouts, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >>
        retransmits >> uid >> timeouts >> inode;
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
      inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (!unreadable && inodes.count(target.string()) > 0) return true;
  }
  return false;
}

}  // namespace

ServerProcess::ServerProcess(Options options) {
  std::vector<char*> argv;
  for (std::string& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const base::Fd dev_null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  base::Fd stderr_read;
  base::Fd stderr_write;
  base::Fd report_read;
  base::Fd report_write;
  if (!dev_null.valid() || !OpenPipe(stderr_read, stderr_write) ||
      !OpenPipe(report_read, report_write)) {
    launch_failure_ = LaunchFailure{"pipe", errno};
    return;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    RunChild(options, argv.data(), dev_null.get(), stderr_write.get(),
             report_write.get());
  }
  const int fork_error = errno;
  // The writing ends are the child's alone, so that the reading ends see
  // the end of their streams once it has exec'd or ended.
  stderr_write.Reset();
  report_write.Reset();
  stderr_fd_ = std::move(stderr_read);
  if (pid < 0) {
    launch_failure_ = LaunchFailure{"fork", fork_error};
    return;
  }
  pid_ = pid;

  // The report pipe closes at exec, or carries the failed step. Either
  // comes promptly, so this blocking read cannot hang.
  while (true) {
    ChildReport report{};
    const ssize_t got = read(report_read.get(), &report, sizeof(report));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(report))) break;
    if (report.step == kNoteBindError) {
      expected_bind_error_ = report.error;
      continue;
    }
    const auto step = static_cast<std::size_t>(report.step);
    launch_failure_ = LaunchFailure{
        step < kStepNames.size() ? kStepNames[step] : "unknown", report.error};
  }
  if (launch_failure_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ServerProcess::ReadStderr(std::chrono::steady_clock::time_point deadline) {
  if (stderr_ended_ || !stderr_fd_.valid()) return false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{stderr_fd_.get(), POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(stderr_fd_.get(), chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      stderr_ended_ = true;
      return false;
    }
    stderr_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

bool ServerProcess::WaitForStartLine() {
  if (launch_failure_) {
    error_ = "the child failed at " + launch_failure_->step + ": " +
             std::strerror(launch_failure_->error);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
  while (stderr_.find('\n') == std::string::npos) {
    if (!ReadStderr(deadline)) {
      error_ = std::string(stderr_ended_ ? "standard error ended"
                                         : "safety timeout") +
               " before a complete first line; got \"" + Printable(stderr_) +
               "\"";
      return false;
    }
  }
  const std::string first = stderr_.substr(0, stderr_.find('\n') + 1);
  static const std::regex kStartLine(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting server, listening at )"
      R"(http://127\.0\.0\.1:(\d+)/index\.html\n)");
  std::smatch match;
  if (!std::regex_match(first, match, kStartLine) || match[1].length() > 5) {
    error_ = "first line is not the start line: \"" + Printable(first) + "\"";
    return false;
  }
  start_line_ = first;
  port_ = std::stoi(match[1].str());
  return true;
}

bool ServerProcess::WaitUntilListening() {
  if (pid_ <= 0 || reaped_ || port_ == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asking the system who listens, rather than connecting: the port is
    // drawn at random, and a server of a test running alongside may hold
    // it while this one is about to fail binding.
    if (ListensOnPort(pid_, port_)) return true;
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped by WaitForExit.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

rlim_t ServerProcess::DescriptorLimitLeaving(size_t free) const {
  std::set<long> open;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid_) + "/fd")) {
    open.insert(std::stol(entry.path().filename().string()));
  }
  long number = 0;
  for (size_t seen = 0;; ++number) {
    if (open.count(number) == 0 && seen++ == free) break;
  }
  return static_cast<rlim_t>(number);
}

std::optional<size_t> ServerProcess::OpenDescriptors() const {
  std::error_code error;
  std::filesystem::directory_iterator entries(
      "/proc/" + std::to_string(pid_) + "/fd", error);
  if (error) return std::nullopt;
  return static_cast<size_t>(std::distance(entries, {}));
}

std::optional<size_t> ServerProcess::WaitForDescriptors(size_t count) const {
  // Connections end on the server's own time after their clients leave, so
  // the count is polled.
  const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
  std::optional<size_t> now = OpenDescriptors();
  while (now && *now > count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = OpenDescriptors();
  }
  return now;
}

std::vector<std::string> ServerProcess::StderrLines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = stderr_.find('\n'); end != std::string::npos;
       end = stderr_.find('\n', start)) {
    lines.push_back(stderr_.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> ServerProcess::WaitForLine(
    const std::regex& pattern) {
  std::optional<std::vector<std::string>> lines = WaitForLines(pattern, 1);
  if (!lines) return std::nullopt;
  return lines->front();
}

std::optional<std::vector<std::string>> ServerProcess::WaitForLines(
    const std::regex& pattern, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
  while (true) {
    std::vector<std::string> matches;
    for (const std::string& line : StderrLines()) {
      if (std::regex_match(line, pattern)) matches.push_back(line);
    }
    if (matches.size() >= count) return matches;
    if (!ReadStderr(deadline)) return std::nullopt;
  }
}

void ServerProcess::CloseStderr() {
  stderr_fd_.Reset();
  stderr_ended_ = true;
}

std::optional<int> ServerProcess::WaitForExit() {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
  // Standard error ends when the child exits, since nothing else holds the
  // pipe's writing end.
  while (ReadStderr(deadline)) {
  }
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TempTree::TempTree(std::string_view parent) {
  std::string name = std::string(parent) + "/veskara-e2e-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) ThrowErrno("mkdtemp in " + name);
  root_ = name;
  // mkdtemp makes the directory private to its owner; a server that runs as
  // another user must still be able to enter the tree.
  if (chmod(root_.c_str(), 0755) != 0) ThrowErrno("chmod " + root_);
}

TempTree::~TempTree() {
  MakeRemovable(root_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string TempTree::PathOf(std::string_view relative) const {
  if (relative.empty()) return root_;
  return root_ + "/" + std::string(relative);
}

void TempTree::MakeParents(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return;
  AddDirectory(relative.substr(0, slash));
}

void TempTree::AddDirectory(std::string_view relative, mode_t mode) {
  MakeParents(relative);
  const std::string path = PathOf(relative);
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  if (mkdir(path.c_str(), mode) != 0) ThrowErrno("mkdir " + path);
  // The process umask may have removed bits that the test asked for.
  if (chmod(path.c_str(), mode) != 0) ThrowErrno("chmod " + path);
}

void TempTree::AddFile(std::string_view relative, std::string_view content,
                       std::optional<timespec> mtime,
                       std::optional<mode_t> mode) {
  MakeParents(relative);
  const std::string path = PathOf(relative);
  base::Fd file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) ThrowErrno("open " + path);
  while (!content.empty()) {
    const ssize_t written = write(file.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("write " + path);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // A failed close can mean the content never arrived, so it is checked.
  if (close(file.Release()) != 0) ThrowErrno("close " + path);
  if (mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      ThrowErrno("utimensat " + path);
    }
  }
  if (mode) SetMode(relative, *mode);
}

void TempTree::AddSymlink(std::string_view relative, std::string_view target) {
  MakeParents(relative);
  const std::string path = PathOf(relative);
  if (symlink(std::string(target).c_str(), path.c_str()) != 0) {
    ThrowErrno("symlink " + path);
  }
}

void TempTree::SetMode(std::string_view relative, mode_t mode) {
  const std::string path = PathOf(relative);
  if (chmod(path.c_str(), mode) != 0) ThrowErrno("chmod " + path);
}

void TempTree::SetModificationTime(std::string_view relative, timespec mtime) {
  const std::string path = PathOf(relative);
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowErrno("utimensat " + path);
  }
}

}  // namespace veskara::e2e
