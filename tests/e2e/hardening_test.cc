// Connection handling under pressure: the order in which malformed heads are
// judged, the head allowance, bodies too large to drain, the lingering close,
// "Expect: 100-continue", a handler that fails unexpectedly, clients that
// vanish in the middle of a response, and a log that nobody reads any more.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/lingering_close.h"
#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

using std::chrono::steady_clock;
using std::string_literals::operator""s;

// Every byte a request head may take, read-ahead included, before the server
// gives up on it.
constexpr std::size_t kHeadAllowance = 1048576 + 4096;
// A declared body this large is not drained but ends the connection.
constexpr std::size_t kDrainLimit = 262144;

// The exact bytes of an early response.
std::string EarlyResponse(std::string_view status_text, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_text) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close"
         "\r\n\r\n" +
         std::string(body);
}

// An early response whose body repeats its status text, as most do.
std::string EarlyResponse(std::string_view status_text) {
  return EarlyResponse(status_text, status_text);
}

// A GET request head of exactly `size` bytes, padded with one header field.
std::string HeadOfSize(std::size_t size) {
  const std::string start = "GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// Restores the default action of SIGPIPE for as long as it lives, so that a
// child started meanwhile inherits it whatever the test runner set.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &saved_);
  }
  ~DefaultSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  struct sigaction saved_ {};
};

// Whether the child `pid` is still running; an ended child is left unreaped.
bool StillRunning(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

class HardeningTest : public ServerFixture {
 protected:
  void SetUp() override { tree_.AddFile("a.txt", "alpha\n"); }

  // Checks that a new connection is still served normally.
  void ExpectServing() {
    const HttpResponse response = Fetch(Request("GET", "/a.txt"));
    EXPECT_EQ(response.status, 200) << "the server stopped serving";
    EXPECT_EQ(response.body, "alpha\n");
  }
};

TEST_F(HardeningTest, JudgesMalformedHeadsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    std::string request;
    // The client ends its sending side after the request, which completes
    // a head that was cut off.
    bool half_close;
    std::string response;
  };
  const std::string kBadRequest = EarlyResponse("400 Bad Request");
  const std::string kBadName =
      EarlyResponse("400 Bad Request: invalid header name");
  const std::string kNoHost =
      EarlyResponse("400 Bad Request: missing required Host header");
  const std::string kBadHost =
      EarlyResponse("400 Bad Request: malformed Host header");
  const std::string kBadValue =
      EarlyResponse("400 Bad Request: invalid header value");
  const std::string kBadVersion = EarlyResponse(
      "505 HTTP Version Not Supported: unsupported protocol version");
  const std::string kBadCoding =
      EarlyResponse("501 Not Implemented", "Unsupported transfer encoding");
  const std::vector<Case> cases = {
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n", false,
       kBadName},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nX@Field: x\r\n\r\n", false, kBadName},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", false,
       kBadRequest},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Del: a\x7fz\r\n\r\n", false,
       kBadValue},
      {"GET /a.txt HTTP/1.1\r\nHost: a b\r\n\r\n", false, kBadHost},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\n",
       false, kBadRequest},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       false, kBadCoding},
      // The connection ends within the head.
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\n", true, kBadRequest},
      {"GET /a.t", true, kBadRequest},
      // Where a head has several faults, the first one judged decides. The
      // reading comes first: the version's form, then the number of "Host"
      // lines, then "Transfer-Encoding", then "Content-Length".
      {"GET /a.txt HTTP/1.10\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       false, kBadRequest},
      {"GET /a.txt HTTP/2.0\r\nHost: x\r\nHost: y\r\n\r\n", false, kBadRequest},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nHost: y\r\n"
       "Transfer-Encoding: gzip\r\n\r\n",
       false, kBadRequest},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       false, kBadCoding},
      // Then the checks: version, "Host", field names, field values.
      {"GET /a.txt HTTP/2.0\r\n\r\n", false, kBadVersion},
      {"GET /a.txt HTTP/1.1\r\nBad Name: x\r\n\r\n", false, kNoHost},
      {"GET /a.txt HTTP/1.1\r\nHost: a<b\r\nBad Name: x\r\n\r\n", false,
       kBadHost},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Bad: \x01\r\nBad Name: x\r\n\r\n",
       false, kBadName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("request \"" + Printable(c.request) + "\"");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.request)) << connection.error();
    if (c.half_close) connection.ShutdownWrite();
    EXPECT_EQ(Printable(connection.ReadUntilClose(), 1000),
              Printable(c.response, 1000));
    EXPECT_EQ(ToString(connection.WaitForClose()),
              ToString(RawConnection::CloseState::kClosed));
  }
}

TEST_F(HardeningTest, ServesHeadsAtTheEdgeOfTheRules) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<std::string> requests = {
      "GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Tab: a\tb\r\n\r\n",
      "GET /a.txt HTTP/1.1\r\nHost: x_y~!$&'()*+,;=%-09AZ\r\n\r\n",
      "GET /a.txt HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
      // Names of this machine: as the start line gives it, localhost and its
      // subdomains, a single label, and an empty value.
      "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
          "\r\n\r\n",
      "GET /a.txt HTTP/1.1\r\nHost: LocalHost.:4021\r\n\r\n",
      "GET /a.txt HTTP/1.1\r\nHost: app.localhost\r\n\r\n",
      "GET /a.txt HTTP/1.1\r\nHost: devbox\r\n\r\n",
      "GET /a.txt HTTP/1.1\r\nHost:\r\n\r\n",
      // Repeated lengths that agree are one length.
      "GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
      "Content-Length: 3\r\n\r\nabc",
      "GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Token-!#$%&'*+-.^_`|~: v\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE("request \"" + Printable(request) + "\"");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(request)) << connection.error();
    const std::optional<HttpResponse> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "alpha\n");
    // The connection is still open for the next request.
    ASSERT_TRUE(connection.Send(Request("GET", "/a.txt")))
        << connection.error();
    const std::optional<HttpResponse> next = connection.ReadResponse();
    ASSERT_TRUE(next.has_value()) << connection.error();
    EXPECT_EQ(next->body, "alpha\n");
  }
}

TEST_F(HardeningTest, HeadAllowance) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string kTooLarge =
      EarlyResponse("431 Request Header Fields Too Large");
  struct Case {
    std::size_t head_size;
    bool too_large;
  };
  const std::vector<Case> cases = {
      {1040000, false},
      {1048576, false},
      {kHeadAllowance + 1, true},
      {1100000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("a head of " + std::to_string(c.head_size) + " bytes");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(HeadOfSize(c.head_size))) << connection.error();
    if (!c.too_large) {
      const std::optional<HttpResponse> response = connection.ReadResponse();
      ASSERT_TRUE(response.has_value()) << connection.error();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "alpha\n");
      continue;
    }
    // The server stops sending after its answer, so the answer ends with
    // the end of the stream; the socket itself closes only after the linger.
    const std::string answer = connection.ReadUntilClose();
    const steady_clock::time_point answered = steady_clock::now();
    EXPECT_EQ(Printable(answer), Printable(kTooLarge));
    ExpectLingeringClose(connection, answered);
  }
}

TEST_F(HardeningTest, HeadAllowanceIsRenewedForEveryRequest) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Together the heads exceed the allowance; each alone is within it.
  RawConnection connection(port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    ASSERT_TRUE(connection.Send(HeadOfSize(1000000))) << connection.error();
    const std::optional<HttpResponse> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->status, 200);
  }
}

TEST_F(HardeningTest, BodiesTooLargeToDrainEndWithTheLingeringClose) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string chunked_body;
  for (int i = 0; i < 300; ++i) {
    chunked_body += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
  }
  chunked_body += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // Only the heads of the declared bodies are sent: a server that tried to
  // read them would wait and never answer.
  const std::vector<Case> cases = {
      {"a declared body just over the limit",
       Request("POST", "/a.txt", "HTTP/1.1",
               "Content-Length: " + std::to_string(kDrainLimit + 1) + "\r\n"),
       "HTTP/1.1 200 OK"},
      {"a declared body of exactly the limit",
       Request("POST", "/a.txt", "HTTP/1.1",
               "Content-Length: " + std::to_string(kDrainLimit) + "\r\n"),
       "HTTP/1.1 200 OK"},
      {"a declared body on HTTP/1.0 with keep-alive",
       Request("POST", "/a.txt", "HTTP/1.0",
               "Connection: keep-alive\r\nContent-Length: 300000\r\n"),
       "HTTP/1.0 200 OK"},
      {"a chunked body of 300000 bytes",
       Request("POST", "/a.txt", "HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
           chunked_body,
       "HTTP/1.1 200 OK"},
      {"OPTIONS * with a body over 4096 bytes",
       Request("OPTIONS", "*", "HTTP/1.1", "Content-Length: 5000\r\n") +
           std::string(5000, 'o'),
       "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": \"" + Printable(c.request) + "\"");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.request)) << connection.error();
    const std::optional<HttpResponse> response = connection.ReadResponse();
    const steady_clock::time_point answered = steady_clock::now();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->head.substr(0, response->head.find("\r\n")),
              c.status_line);
    EXPECT_EQ(response->HeaderCount("Connection"), 1u);
    EXPECT_EQ(response->Header("Connection"), "close");
    ExpectLingeringClose(connection, answered);
  }
}

TEST_F(HardeningTest, DrainsBodiesBelowTheLimit) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string chunked_body;
  for (int i = 0; i < 200; ++i) {
    chunked_body += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
  }
  chunked_body += "0\r\n\r\n";
  const std::vector<std::string> requests = {
      Request("POST", "/a.txt", "HTTP/1.1",
              "Content-Length: " + std::to_string(kDrainLimit - 1) + "\r\n") +
          std::string(kDrainLimit - 1, 'b'),
      Request("POST", "/a.txt", "HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
          chunked_body,
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE("request \"" + Printable(request) + "\"");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(request)) << connection.error();
    const std::optional<HttpResponse> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("Connection"), std::nullopt);
    // The whole body was read, so the next request starts where it ended.
    ASSERT_TRUE(connection.Send(Request("GET", "/a.txt")))
        << connection.error();
    const std::optional<HttpResponse> next = connection.ReadResponse();
    ASSERT_TRUE(next.has_value()) << connection.error();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "alpha\n");
  }
}

TEST_F(HardeningTest, ContinueComesOnlyBeforeABodyTheHandlerReads) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    std::string head;
    std::string body;
    // With an interim response the body is sent only after it has come;
    // without one head and body go together, and any interim response
    // would be read as the first answer.
    bool interim;
    std::optional<std::string> connection;
  };
  const std::vector<Case> cases = {
      {Request("OPTIONS", "*", "HTTP/1.1",
               "Expect: 100-continue\r\nContent-Length: 10\r\n"),
       "0123456789", true, std::nullopt},
      {Request("OPTIONS", "*", "HTTP/1.1",
               "Expect: 100-Continue\r\nContent-Length: 10\r\n"),
       "0123456789", true, std::nullopt},
      {Request("OPTIONS", "*", "HTTP/1.1",
               "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n"),
       "a\r\n0123456789\r\n0\r\n\r\n", true, std::nullopt},
      // HTTP/1.0 knows no interim responses.
      {Request("OPTIONS", "*", "HTTP/1.0",
               "Connection: keep-alive\r\nExpect: 100-continue\r\n"
               "Content-Length: 10\r\n"),
       "0123456789", false, "keep-alive"},
      {Request("OPTIONS", "*", "HTTP/1.1",
               "Expect: 100-continue\r\nContent-Length: 0\r\n"),
       "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("request \"" + Printable(c.head + c.body) + "\"");
    RawConnection connection(port());
    if (c.interim) {
      ASSERT_TRUE(connection.Send(c.head)) << connection.error();
      // Nothing else may come yet: the answer needs the body first.
      EXPECT_EQ(Printable(connection.ReadAtLeast(kContinue.size())),
                Printable(kContinue));
      ASSERT_TRUE(connection.Send(c.body)) << connection.error();
    } else {
      ASSERT_TRUE(connection.Send(c.head + c.body)) << connection.error();
    }
    const std::optional<HttpResponse> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("Content-Length"), "0");
    EXPECT_EQ(response->Header("Connection"), c.connection);
    // The body was read whole, so the connection serves on.
    ASSERT_TRUE(connection.Send(Request("GET", "/a.txt")))
        << connection.error();
    const std::optional<HttpResponse> next = connection.ReadResponse();
    ASSERT_TRUE(next.has_value()) << connection.error();
    EXPECT_EQ(next->body, "alpha\n");
  }
}

TEST_F(HardeningTest, ContinueIsNotSentForABodyTheHandlerLeaves) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Only the head goes out: the file needs no body, so the answer must come
  // without an interim response and without waiting for the ten bytes.
  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(
      Request("GET", "/a.txt", "HTTP/1.1",
              "Expect: 100-continue\r\nContent-Length: 10\r\n")))
      << connection.error();
  const std::optional<HttpResponse> response = connection.ReadResponse();
  ASSERT_TRUE(response.has_value()) << connection.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "alpha\n");
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_EQ(Printable(connection.ReadUntilClose()), "");
  EXPECT_EQ(ToString(connection.WaitForClose()),
            ToString(RawConnection::CloseState::kClosed));
}

TEST_F(HardeningTest, FaultInAHandlerClosesOnlyItsConnection) {
  ServerProcess::Options options;
  options.argv = {kFaultyServerPath};
  ASSERT_NO_FATAL_FAILURE(StartServer(options));

  // A keep-alive connection that is idle while the fault happens.
  RawConnection idle(port());
  ASSERT_TRUE(idle.Send(Request("GET", "/a.txt"))) << idle.error();
  ASSERT_TRUE(idle.ReadResponse().has_value()) << idle.error();

  RawConnection faulty(port());
  ASSERT_TRUE(faulty.Send(Request("GET", "/a.txt"))) << faulty.error();
  const std::optional<HttpResponse> before = faulty.ReadResponse();
  ASSERT_TRUE(before.has_value()) << faulty.error();
  EXPECT_EQ(before->body, "alpha\n");
  EXPECT_EQ(before->Header("Connection"), std::nullopt);
  ASSERT_TRUE(faulty.Send(Request("GET", "/fault"))) << faulty.error();
  EXPECT_EQ(Printable(faulty.ReadUntilClose()), "")
      << "the failed request must get no response at all";
  EXPECT_EQ(ToString(faulty.WaitForClose()),
            ToString(RawConnection::CloseState::kClosed));

  // A request queued behind the failing one is not answered either.
  RawConnection pipelined(port());
  ASSERT_TRUE(
      pipelined.Send(Request("GET", "/fault") + Request("GET", "/a.txt")))
      << pipelined.error();
  EXPECT_EQ(Printable(pipelined.ReadUntilClose()), "");

  const std::regex fault_line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving )"
      R"(127\.0\.0\.1:\d+: injected fault for tests\n)");
  const std::optional<std::vector<std::string>> fault_lines =
      server_->WaitForLines(fault_line, 2);
  ASSERT_TRUE(fault_lines.has_value())
      << "stderr: \"" << Printable(server_->stderr_text(), 2000) << "\"";
  // The trace follows the line; its form is the server's own.
  const std::vector<std::string> lines = server_->StderrLines();
  std::size_t at = 0;
  while (at < lines.size() && !std::regex_match(lines[at], fault_line)) ++at;
  ASSERT_LT(at + 1, lines.size())
      << "no trace after the fault line; stderr: \""
      << Printable(server_->stderr_text(), 2000) << "\"";
  EXPECT_GT(lines[at + 1].size(), 1u)
      << "stderr: \"" << Printable(server_->stderr_text(), 2000) << "\"";

  ASSERT_TRUE(idle.Send(Request("GET", "/a.txt"))) << idle.error();
  const std::optional<HttpResponse> after = idle.ReadResponse();
  ASSERT_TRUE(after.has_value()) << idle.error();
  EXPECT_EQ(after->body, "alpha\n");
  ExpectServing();
}

TEST_F(HardeningTest, SurvivesClientsThatVanishMidResponse) {
  tree_.AddFile("big.bin", std::string(16 << 20, 'z'));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::optional<size_t> baseline = server_->OpenDescriptors();
  ASSERT_TRUE(baseline.has_value()) << "cannot list /proc/<pid>/fd";
  constexpr int kRounds = 40;
  for (const bool reset : {true, false}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(reset ? "reset" : "close") + ", round " +
                   std::to_string(round));
      RawConnection client(port());
      ASSERT_TRUE(client.connected()) << client.error();
      // A pipelined second request gives the server more to write into the
      // dead connection.
      ASSERT_TRUE(
          client.Send(Request("GET", "/big.bin") + Request("GET", "/big.bin")))
          << client.error();
      ASSERT_GE(client.ReadAtLeast(100).size(), 100u) << client.error();
      client.Close(reset);
    }
  }
  // The server lets go of a connection only once its writes have met the
  // dead peer, so all of them have once it holds no more descriptors than
  // before.
  const std::optional<size_t> after = server_->WaitForDescriptors(*baseline);
  ASSERT_TRUE(after.has_value()) << "the server is gone";
  EXPECT_LE(*after, *baseline) << "connections still open";
  EXPECT_TRUE(StillRunning(server_->pid()));
  ExpectServing();
}

TEST_F(HardeningTest, LogLineIntoAPipeWithoutAReaderEndsTheProcess) {
  {
    const DefaultSigpipe default_sigpipe;
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  server_->CloseStderr();
  // Without a log line the closed pipe is never written to.
  ExpectServing();
  ASSERT_TRUE(StillRunning(server_->pid()));

  // The semicolon warning is written after the answer is produced; whether
  // the answer reaches the client before the process ends is not fixed.
  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(Request("GET", "/a.txt?a;b")))
      << connection.error();
  const std::optional<int> status = server_->WaitForExit();
  ASSERT_TRUE(status.has_value()) << "the server still runs";
  EXPECT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
  if (WIFSIGNALED(*status)) {
    EXPECT_EQ(WTERMSIG(*status), SIGPIPE) << strsignal(WTERMSIG(*status));
  }
}

}  // namespace
}  // namespace veskara::e2e
