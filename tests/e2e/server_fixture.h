#ifndef VESKARA_TESTS_E2E_SERVER_FIXTURE_H_
#define VESKARA_TESTS_E2E_SERVER_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {

// An IMF-fixdate (RFC 9110 section 5.6.7), as "Date" and "Last-Modified"
// must be written.
inline constexpr const char* kImfFixdatePattern =
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
    R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
    R"(\d\d:\d\d:\d\d GMT)";

// Builds a request head: the request line, then "Host: x" unless the
// version is HTTP/1.0, then `extra_headers` (each ending in CRLF), then the
// empty line.
inline std::string Request(std::string_view method, std::string_view target,
                           std::string_view version = "HTTP/1.1",
                           std::string_view extra_headers = "") {
  std::string request;
  request.append(method).append(" ").append(target).append(" ");
  request.append(version).append("\r\n");
  if (version != "HTTP/1.0") request += "Host: x\r\n";
  request.append(extra_headers).append("\r\n");
  return request;
}

// A test that serves its own temporary tree: fill tree_, then start the
// server in it with StartServer().
class ServerFixture : public ::testing::Test {
 protected:
  // Starts the server in tree_ (the options' working directory is replaced)
  // and waits for its start line. Call through ASSERT_NO_FATAL_FAILURE.
  void StartServer(ServerProcess::Options options = {}) {
    options.working_directory = tree_.path();
    // The server draws its port at random and does not retry a taken one;
    // with tests running side by side, a draw may hit another's port.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
      server_ = std::make_unique<ServerProcess>(options);
      ASSERT_TRUE(server_->WaitForStartLine()) << server_->error();
      if (server_->WaitUntilListening()) return;
      server_->WaitForExit();
      const bool port_taken =
          server_->stderr_text().find("bind: address already in use") !=
          std::string::npos;
      ASSERT_TRUE(port_taken && attempt < kAttempts)
          << "nothing listens on port " << server_->port() << "; stderr: \""
          << Printable(server_->stderr_text()) << "\"";
    }
  }

  int port() const { return server_->port(); }

  // Server options that run it as the unprivileged user nobody, for trees
  // whose entries root could read whatever their modes. That user runs a
  // copy of the binary in a directory of its own under /tmp, since the
  // build may sit below a directory closed to others (a clone in a private
  // temporary directory, as CI makes). Nothing when this process cannot
  // switch users, or that user still cannot run the copy, so the caller
  // can skip.
  std::optional<ServerProcess::Options> NobodyOptions() {
    constexpr uid_t kNobody = 65534;
    if (nobody_binary_ == nullptr) {
      nobody_binary_ = std::make_unique<TempTree>();
      std::filesystem::copy_file(kServerPath,
                                 nobody_binary_->PathOf("veskara-server"));
      nobody_binary_->SetMode("veskara-server", 0755);
    }
    ServerProcess::Options options;
    options.argv = {nobody_binary_->PathOf("veskara-server")};
    options.uid = kNobody;
    options.gid = kNobody;
    ServerProcess::Options probe_options = options;
    probe_options.argv = {"/usr/bin/test", "-x", options.argv[0]};
    probe_options.working_directory = "/";
    ServerProcess probe(std::move(probe_options));
    if (probe.launch_failure()) {
      if (probe.launch_failure()->error == EPERM) return std::nullopt;
      return options;  // let the start fail and say why
    }
    if (probe.WaitForExit() != std::optional<int>(0)) return std::nullopt;
    return options;
  }

  // Sends `request` on a new connection and reads one response. A failure
  // on the way is reported as a test failure and yields status 0, so that
  // the caller's own checks fail too and name the request.
  HttpResponse Fetch(std::string_view request, bool head_request = false) {
    RawConnection connection(port());
    if (!connection.connected() || !connection.Send(request)) {
      ADD_FAILURE() << connection.error() << " for \"" << Printable(request)
                    << "\"";
      return {};
    }
    std::optional<HttpResponse> response =
        connection.ReadResponse(head_request);
    if (!response) {
      ADD_FAILURE() << connection.error() << " for \"" << Printable(request)
                    << "\"";
      return {};
    }
    return *std::move(response);
  }

  TempTree tree_;
  std::unique_ptr<ServerProcess> server_;

 private:
  // The copy of the binary that NobodyOptions runs, made on its first call.
  std::unique_ptr<TempTree> nobody_binary_;
};

}  // namespace veskara::e2e

#endif  // VESKARA_TESTS_E2E_SERVER_FIXTURE_H_
