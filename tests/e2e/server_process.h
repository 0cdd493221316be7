#ifndef VESKARA_TESTS_E2E_SERVER_PROCESS_H_
#define VESKARA_TESTS_E2E_SERVER_PROCESS_H_

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "tests/e2e/raw_http.h"

namespace veskara::e2e {

// The server binary under test, as built next to this test binary.
inline constexpr const char* kServerPath = VESKARA_SERVER_PATH;
// The same command with a route that throws for "/fault", built for tests.
inline constexpr const char* kFaultyServerPath = VESKARA_FAULTY_SERVER_PATH;

// A child process, normally the server, started in a directory of the
// caller's choosing with its standard error captured line by line. The
// destructor kills it with SIGKILL and reaps it, so no test leaves a server
// behind even when an assertion ends it early.
class ServerProcess {
 public:
  struct Options {
    // The program and its arguments; argv[0] is the path that is executed.
    std::vector<std::string> argv = {kServerPath};
    // The child changes into this directory before exec.
    std::string working_directory = ".";
    // When set, the child drops every supplementary group and takes this
    // uid and gid for real, effective and saved ids before exec.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    // When true, the child moves into a network namespace of its own before
    // exec. Its loopback interface is down there and has no address, so
    // binding 127.0.0.1 fails for real.
    bool new_network_namespace = false;
    // When true (together with new_network_namespace), the child holds a
    // listening socket on every port from 1025 to 9998 of 127.0.0.1 in its
    // namespace and passes them on to the program, so that the server's bind
    // fails whatever port it draws. Where a fresh namespace cannot bind
    // 127.0.0.1 at all, nothing is held: the bind fails for want of the
    // address. expected_bind_error() tells which of the two happened.
    bool hold_server_ports = false;
    // When true, the child may run only on one processor, the last that this
    // process may use. The server starts one event loop per processor it may
    // use, so every connection then shares a single loop, as on a machine
    // with one core.
    bool one_cpu = false;
  };

  // The step of the child's set-up that failed before exec, with its errno.
  struct LaunchFailure {
    std::string step;  // "unshare", "chdir", "setgroups", ..., "execv".
    int error = 0;
  };

  explicit ServerProcess(Options options);
  ~ServerProcess();

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Set when the child could not be started (fork failed, or a set-up step
  // in the child failed and it exited without running the program).
  const std::optional<LaunchFailure>& launch_failure() const {
    return launch_failure_;
  }

  // The errno that the server's bind must meet under hold_server_ports:
  // EADDRINUSE or EADDRNOTAVAIL; 0 without that option.
  int expected_bind_error() const { return expected_bind_error_; }

  // Reads standard error until its first line is complete and checks that
  // it is the start line, taking the port from it. Returns false, with the
  // reason in error(), when the first line has another form, standard error
  // ends first, or the safety timeout passes.
  [[nodiscard]] bool WaitForStartLine();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The limit of open descriptors under which the child has exactly `free`
  // descriptor numbers left, as its descriptors stand now: the system hands
  // out the lowest free number below the limit. For prlimit.
  rlim_t DescriptorLimitLeaving(size_t free) const;
  // The descriptors the child holds open; nothing once it is gone.
  std::optional<size_t> OpenDescriptors() const;
  // Waits, at most kSafetyTimeout, until the child holds no more than
  // `count` descriptors, as it does once it has ended the connections it
  // had; gives the count last seen.
  std::optional<size_t> WaitForDescriptors(size_t count) const;
  const std::string& start_line() const { return start_line_; }

  // Waits until the process listens on the announced port, since the start
  // line is written before the server listens. Returns false when the
  // process ends or the safety timeout passes first.
  [[nodiscard]] bool WaitUntilListening();

  // Waits for a complete line of standard error (its "\n" included) that
  // `pattern` matches as a whole, looking at every line written so far
  // first. Returns the line, or nothing when standard error ends or the
  // safety timeout passes without such a line.
  std::optional<std::string> WaitForLine(const std::regex& pattern);
  // The same for `count` such lines: returns every matching line written
  // so far once there are at least `count`, or nothing on the timeout.
  std::optional<std::vector<std::string>> WaitForLines(
      const std::regex& pattern, size_t count);

  // Waits for the child to end and returns its wait status, or nothing on
  // the safety timeout. Standard error is read to its end meanwhile, so
  // stderr_text() then holds everything the child wrote.
  std::optional<int> WaitForExit();

  // Closes this side's reading end of the standard error pipe, so that the
  // child's next write there meets a pipe without a reader. Nothing more is
  // read from standard error afterwards.
  void CloseStderr();

  // Everything read from the child's standard error so far.
  const std::string& stderr_text() const { return stderr_; }
  // The complete lines read so far, each with its "\n".
  std::vector<std::string> StderrLines() const;
  // Describes the last failure of WaitForStartLine.
  const std::string& error() const { return error_; }

 private:
  // Waits until standard error has more bytes or ends, up to `deadline`.
  // Returns false on timeout or when standard error has already ended.
  bool ReadStderr(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  bool reaped_ = false;
  base::Fd stderr_fd_;
  bool stderr_ended_ = false;
  std::string stderr_;
  std::optional<LaunchFailure> launch_failure_;
  int expected_bind_error_ = 0;
  int port_ = 0;
  std::string start_line_;
  std::string error_;
};

// A temporary directory, under /tmp unless the test names another parent,
// with the files, directories and links a test asks for, removed with
// everything in it by the destructor. Setting up a tree throws
// std::system_error on failure, which fails the test that asked.
class TempTree {
 public:
  explicit TempTree(std::string_view parent = "/tmp");
  ~TempTree();

  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return root_; }
  // The absolute path of `relative` inside the tree.
  std::string PathOf(std::string_view relative) const;

  // Creates a regular file, and its missing parent directories with mode
  // 0755. Optionally sets its modification time and mode afterwards.
  void AddFile(std::string_view relative, std::string_view content,
               std::optional<timespec> mtime = std::nullopt,
               std::optional<mode_t> mode = std::nullopt);
  // Creates a directory (and missing parents) with `mode`.
  void AddDirectory(std::string_view relative, mode_t mode = 0755);
  // Creates a symbolic link at `relative` whose content is `target`.
  void AddSymlink(std::string_view relative, std::string_view target);
  // Changes the mode of an entry that exists already.
  void SetMode(std::string_view relative, mode_t mode);
  // Sets the modification time of an entry that exists already, without
  // following a symbolic link. Adding entries to a directory changes its
  // time, so a directory's time is set after its contents.
  void SetModificationTime(std::string_view relative, timespec mtime);

 private:
  void MakeParents(std::string_view relative);

  std::string root_;
};

}  // namespace veskara::e2e

#endif  // VESKARA_TESTS_E2E_SERVER_PROCESS_H_
