// Start-up of the real binary: the start line, the port it names, and the
// fatal line with exit status 1 when listening is impossible.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

using StartupTest = ServerFixture;

TEST_F(StartupTest, AnnouncesALoopbackPortAndServesOnIt) {
  tree_.AddFile("index.html", "<p>start</p>\n");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_GE(port(), 1025);
  EXPECT_LE(port(), 9998);
  // The start line is all that start-up writes.
  EXPECT_EQ(server_->stderr_text(), server_->start_line());

  // The address in the start line leads, through one redirect, to the
  // start page.
  const HttpResponse redirect = Fetch(Request("GET", "/index.html"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "./");
  const HttpResponse page = Fetch(Request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>start</p>\n");
}

std::string AsciiLowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

TEST_F(StartupTest, ListenFailureWritesTheFatalLineAndExitsWithOne) {
  ServerProcess::Options options;
  options.working_directory = tree_.path();
  options.new_network_namespace = true;
  options.hold_server_ports = true;
  ServerProcess server(std::move(options));
  if (server.launch_failure() && server.launch_failure()->step == "unshare" &&
      server.launch_failure()->error == EPERM) {
    GTEST_SKIP() << "no permission to create a network namespace";
  }
  if (server.launch_failure() &&
      server.launch_failure()->step == "holding ports" &&
      server.launch_failure()->error == EMFILE) {
    GTEST_SKIP() << "the descriptor limit is too low to hold every port";
  }
  // The start line comes before the socket is opened, so it is written even
  // though listening fails.
  ASSERT_TRUE(server.WaitForStartLine()) << server.error();

  const std::optional<int> status = server.WaitForExit();
  ASSERT_TRUE(status.has_value())
      << "still running; stderr: \"" << Printable(server.stderr_text()) << "\"";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);

  // Every port the server can draw is taken in its namespace (or, on
  // systems where a fresh namespace has no 127.0.0.1, the address is
  // missing), so bind fails; the error is the system's text in lower case.
  ASSERT_NE(server.expected_bind_error(), 0);
  const std::regex fatal_line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:)" +
      std::to_string(server.port()) + ": bind: " +
      AsciiLowered(std::strerror(server.expected_bind_error())) + "\n");
  const std::vector<std::string> lines = server.StderrLines();
  ASSERT_EQ(lines.size(), 2u) << Printable(server.stderr_text());
  EXPECT_EQ(lines[0], server.start_line());
  EXPECT_TRUE(std::regex_match(lines[1], fatal_line))
      << "fatal line: \"" << Printable(lines[1]) << "\"";
  EXPECT_EQ(server.stderr_text(), lines[0] + lines[1])
      << "bytes after the fatal line";
}

}  // namespace
}  // namespace veskara::e2e
