// Checks of the test harness itself: the response parser on canned bytes and
// the process runner on small shell scripts, so that a failing end-to-end
// test points at the server and not at its client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

struct ParseCase {
  std::string name;
  std::string bytes;
  bool head_request = false;
  bool at_eof = false;
  int want_code = 0;
  std::string want_body;
  Framing want_framing = Framing::kNone;
  std::vector<std::size_t> want_chunk_sizes;
  std::size_t want_consumed = 0;
};

TEST(ResponseParserTest, FollowsTheFraming) {
  const std::string length_response =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked_response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string head_response =
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string not_modified =
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n";
  const std::string close_delimited = "HTTP/1.0 200 OK\r\n\r\nsome";
  const std::vector<ParseCase> cases = {
      {"content length, a pipelined response after it",
       length_response + "HTTP/1.1 204 No Content\r\n\r\n",
       false,
       false,
       200,
       "hello",
       Framing::kContentLength,
       {},
       length_response.size()},
      {"chunked with an extension and a trailer",
       chunked_response,
       false,
       false,
       200,
       "helloabc",
       Framing::kChunked,
       {5, 3},
       chunked_response.size()},
      {"until close",
       close_delimited,
       false,
       true,
       200,
       "some",
       Framing::kClose,
       {},
       close_delimited.size()},
      {"HEAD ignores the announced length",
       head_response,
       true,
       false,
       200,
       "",
       Framing::kNone,
       {},
       head_response.size()},
      {"304 has no body",
       not_modified + "x",
       false,
       false,
       304,
       "",
       Framing::kNone,
       {},
       not_modified.size()},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name + ": \"" + Printable(c.bytes) + "\"");
    const ParseResult result = ParseResponse(c.bytes, c.head_request, c.at_eof);
    // ASSERT_EQ returns from the whole test, so the first case that does not finish stops every
    // later case too; the parser's `error` text is printed with it.
    ASSERT_EQ(result.status, ParseStatus::kDone) << result.error;
    EXPECT_EQ(result.response.status, c.want_code);
    EXPECT_EQ(result.response.body, c.want_body);
    EXPECT_EQ(result.response.framing, c.want_framing);
    EXPECT_EQ(result.response.chunk_sizes, c.want_chunk_sizes);
    EXPECT_EQ(result.consumed, c.want_consumed);
  }
}

// Each case is parsed once with head_request false. The first case shows that a close-delimited
// body never finishes while the stream is still open, since only the close can end it.
TEST(ResponseParserTest, ReportsIncompleteAndMalformedResponses) {
  struct Case {
    std::string name;
    std::string bytes;
    bool at_eof;
    ParseStatus want;
  };
  const std::vector<Case> cases = {
      {"until close, still open", "HTTP/1.0 200 OK\r\n\r\nsome", false,
       ParseStatus::kNeedMore},
      {"body cut short by the close",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true,
       ParseStatus::kError},
      {"head cut short by the close", "HTTP/1.1 200 OK\r\n", true,
       ParseStatus::kError},
      {"nothing at all before the close", "", true, ParseStatus::kError},
      {"bad status line", "HTTP/1.1 2x0 OK\r\n\r\n", false,
       ParseStatus::kError},
      {"header line without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", false,
       ParseStatus::kError},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       ParseStatus::kError},
      {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
       false, ParseStatus::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": \"" + Printable(c.bytes) + "\"");
    // The expected status is compared directly, and `error` is not checked, so any wording of the
    // error passes.
    EXPECT_EQ(ParseResponse(c.bytes, false, c.at_eof).status, c.want);
  }
}

// Only framed responses appear here, because a close-delimited one would also be kNeedMore at its
// full length.
TEST(ResponseParserTest, WaitsForEveryPrefixOfAFramedResponse) {
  const std::vector<std::string> responses = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n",
  };
  for (const std::string& full : responses) {
    // Sizes run from the empty string to one byte short of the whole response, so every strict
    // prefix must give kNeedMore and never kError or kDone. For the first response, that is 0 to
    // 42 bytes of its 43.
    for (std::size_t size = 0; size < full.size(); ++size) {
      SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes of \"" +
                   Printable(full) + "\"");
      EXPECT_EQ(ParseResponse(full.substr(0, size), false, false).status,
                ParseStatus::kNeedMore);
    }
  }
}

// The expectations pin several rules. `head` keeps the exact bytes, including the doubled and
// trailing spaces around "./", while Header returns the trimmed value. Lookup ignores case. With
// two Set-Cookie lines, Header gives the first ("a") and HeaderCount counts both. An absent name
// gives nullopt.
TEST(ResponseParserTest, KeepsHeadersInOrderAndTheRawHead) {
  const std::string head =
      "HTTP/1.1 301 Moved Permanently\r\nLocation:  ./ \r\n"
      "set-cookie: a\r\nSet-Cookie: b\r\nContent-Length: 0\r\n\r\n";
  const ParseResult result = ParseResponse(head, false, false);
  ASSERT_EQ(result.status, ParseStatus::kDone) << result.error;
  const HttpResponse& response = result.response;
  EXPECT_EQ(response.head, head);
  EXPECT_EQ(response.version, "HTTP/1.1");
  EXPECT_EQ(response.reason, "Moved Permanently");
  EXPECT_EQ(response.HeaderNames(),
            (std::vector<std::string>{"Location", "set-cookie", "Set-Cookie",
                                      "Content-Length"}));
  EXPECT_EQ(response.Header("location"), "./");
  EXPECT_EQ(response.Header("SET-COOKIE"), "a");
  EXPECT_EQ(response.HeaderCount("Set-Cookie"), 2u);
  EXPECT_EQ(response.Header("Date"), std::nullopt);
}

// A listening socket on a free port of 127.0.0.1, standing in for the
// server; `port` tells which.
base::Fd ListenOnLoopback(int& port) {
  // SOCK_CLOEXEC closes the listener across exec, so a child started by exec does not inherit it.
  base::Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is left at zero by value-initialization, so bind picks a free port, and getsockname
  // then writes the chosen one back into `address`, using `size` as an in/out length.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // Whichever step fails first leaves its errno for the message. An invalid Fd is returned and
  // `port` is left untouched, so callers must check valid() before using the port.
  if (!listener.valid() ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address),
                  &size) != 0) {
    ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    return {};
  }
  port = ntohs(address.sin_port);
  return listener;
}

// The client connects and sends before accept runs, which works because the kernel completes the
// connection into the backlog of one and buffers the request bytes.
TEST(RawConnectionTest, ReadsPipelinedResponsesAndSeesTheClose) {
  int port = 0;
  const base::Fd listener = ListenOnLoopback(port);
  ASSERT_TRUE(listener.valid());
  RawConnection connection(port);
  ASSERT_TRUE(connection.connected()) << connection.error();
  ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\n\r\n")) << connection.error();

  // The peer reads the whole request before it answers and closes, so the
  // close is an orderly one and not a reset.
  {
    const base::Fd peer(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(peer.valid());
    std::string request;
    char chunk[256];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = read(peer.get(), chunk, sizeof(chunk));
      ASSERT_GT(got, 0);
      request.append(chunk, static_cast<std::size_t>(got));
    }
    // The split falls inside the second status line ("HTTP/1.1 200" and " OK"). The first
    // ReadResponse can therefore receive part of the second response, and the second call must
    // keep those leftover bytes and join them with the next read. The peer closes at the end of
    // this scope, after both writes.
    for (const std::string_view piece :
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200",
          " OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"}) {
      ASSERT_EQ(write(peer.get(), piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
    }
  }

  const std::optional<HttpResponse> first = connection.ReadResponse();
  ASSERT_TRUE(first.has_value()) << connection.error();
  EXPECT_EQ(first->body, "abc");
  const std::optional<HttpResponse> second = connection.ReadResponse();
  ASSERT_TRUE(second.has_value()) << connection.error();
  EXPECT_EQ(second->body, "de");
  EXPECT_EQ(second->chunk_sizes, std::vector<std::size_t>{2});
  // kClosed is expected only after both responses have been consumed, so bytes left unread would
  // show up here.
  EXPECT_EQ(connection.WaitForClose(), RawConnection::CloseState::kClosed);
}

// A client that vanishes resets the connection; one that leaves politely,
// having read everything, ends the stream.
TEST(RawConnectionTest, ClosesWithAResetOnlyWhenAsked) {
  int port = 0;
  const base::Fd listener = ListenOnLoopback(port);
  ASSERT_TRUE(listener.valid());
  // Both runs share one listener. Each accept takes the connection made just before it, which is
  // waiting in the backlog of one.
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected()) << connection.error();
    const base::Fd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    connection.Close(reset);
    EXPECT_FALSE(connection.connected());
    char byte;
    // errno is cleared first, so the orderly case can check that read left it at zero while
    // returning 0 for the end of the stream.
    errno = 0;
    const ssize_t got = read(accepted.get(), &byte, 1);
    // A reset makes the peer's read fail with ECONNRESET, while a plain close gives end of file.
    EXPECT_EQ(got, reset ? -1 : 0);
    EXPECT_EQ(errno, reset ? ECONNRESET : 0);
  }
}

// A stand-in for the server: a shell script that writes what it is told.
ServerProcess::Options Script(const std::string& script) {
  ServerProcess::Options options;
  // The script runs under /bin/sh -c, so it can chain commands with ";" and redirect its output to
  // stderr, where the start line is looked for.
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

constexpr const char* kFakeStartLine =
    "echo '2024/03/09 07:05:03 Starting server, listening at "
    "http://127.0.0.1:4021/index.html' >&2";

// The script writes its lines and exits with 3. WaitForLine must return the matched line with its
// newline, and nullopt for a pattern that never appears.
TEST(ServerProcessTest, ReadsTheStartLineLaterLinesAndTheExitStatus) {
  ServerProcess process(
      Script(std::string(kFakeStartLine) + "; echo 'later line' >&2; exit 3"));
  ASSERT_TRUE(process.WaitForStartLine()) << process.error();
  EXPECT_EQ(process.port(), 4021);
  EXPECT_EQ(process.WaitForLine(std::regex("later .*\n")), "later line\n");
  EXPECT_EQ(process.WaitForLine(std::regex("never written\n")), std::nullopt);
  // WaitForExit yields a raw wait status, which is decoded here with WIFEXITED and WEXITSTATUS.
  const std::optional<int> status = process.WaitForExit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(ServerProcessTest, RejectsAnotherFirstLine) {
  ServerProcess process(
      Script("echo '2024/03/09 07:05:03 Starting server, listening at "
             "http://0.0.0.0:4021/index.html' >&2"));
  EXPECT_FALSE(process.WaitForStartLine());
  EXPECT_NE(process.error().find("not the start line"), std::string::npos)
      << process.error();
}

// The expected stderr, line by line, is: the start line, then pwd equal to tree.path() (proving
// the working directory was applied), then the uid, then `id -G` printing only the gid. That last
// line means no other group stays on the process.
TEST(ServerProcessTest, RunsInTheTreeAsTheGivenUser) {
  TempTree tree;
  ServerProcess::Options options =
      Script(std::string(kFakeStartLine) + "; pwd >&2; id -u >&2; id -G >&2");
  options.working_directory = tree.path();
  options.uid = 65534;
  options.gid = 65534;
  ServerProcess process(std::move(options));
  ASSERT_TRUE(process.WaitForStartLine()) << process.error();
  ASSERT_TRUE(process.WaitForExit().has_value());
  const std::vector<std::string> lines = process.StderrLines();
  EXPECT_EQ(lines,
            (std::vector<std::string>{process.start_line(), tree.path() + "\n",
                                      "65534\n", "65534\n"}));
}

// A list holding a single number, with no range or comma, means the affinity mask allows exactly
// one processor.
TEST(ServerProcessTest, RunsOnOneProcessor) {
  ServerProcess::Options options =
      Script(std::string(kFakeStartLine) +
             "; grep Cpus_allowed_list /proc/self/status >&2");
  options.one_cpu = true;
  ServerProcess process(std::move(options));
  ASSERT_TRUE(process.WaitForStartLine()) << process.error();
  ASSERT_TRUE(process.WaitForExit().has_value());
  EXPECT_TRUE(
      process.WaitForLine(std::regex("Cpus_allowed_list:\t\\d+\n")).has_value())
      << process.stderr_text();
}

// The exec failure is reported through launch_failure, with the step name and the errno value
// ENOENT for the missing path. Afterwards, waiting for the start line fails.
TEST(ServerProcessTest, ReportsAFailedExec) {
  ServerProcess::Options options;
  options.argv = {"/nonexistent/veskara-server"};
  ServerProcess process(std::move(options));
  ASSERT_TRUE(process.launch_failure().has_value());
  EXPECT_EQ(process.launch_failure()->step, "execv");
  EXPECT_EQ(process.launch_failure()->error, ENOENT);
  EXPECT_FALSE(process.WaitForStartLine());
}

TEST(ServerProcessTest, DestructorKillsAndReapsTheChild) {
  pid_t pid = -1;
  {
    ServerProcess process(
        Script(std::string(kFakeStartLine) + "; exec sleep 600"));
    ASSERT_TRUE(process.WaitForStartLine()) << process.error();
    pid = process.pid();
    // Signal 0 sends nothing and only checks that the pid exists, here while `process` is still in
    // scope.
    ASSERT_EQ(kill(pid, 0), 0);
  }
  // A reaped child no longer exists, not even as a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  // ESRCH means no process with that pid exists any more, so the destructor both killed and waited
  // for the child.
  EXPECT_EQ(errno, ESRCH);
}

TEST(TempTreeTest, BuildsAndRemovesTheTree) {
  std::string root;
  {
    TempTree tree;
    root = tree.path();
    // Missing parent directories d and e are created. The file gets mode 0000 and a modification
    // time of zero seconds plus 500000000 ns, both checked below.
    tree.AddFile("d/e/f.txt", "x", timespec{0, 500000000}, 0000);
    tree.AddDirectory("locked", 0000);
    tree.AddSymlink("link", "d/e/f.txt");
    struct stat info {};
    ASSERT_EQ(stat(tree.PathOf("d/e/f.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 0);
    EXPECT_EQ(info.st_mtim.tv_nsec, 500000000);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, and drops the file
    // type bits.
    EXPECT_EQ(info.st_mode & 07777, 0u);
    ASSERT_EQ(stat(tree.PathOf("locked").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0u);
  }
  struct stat info {};
  // lstat does not follow links, so -1 here means the root itself is gone, including the locked
  // directory and the mode-0000 file inside it.
  EXPECT_EQ(lstat(root.c_str(), &info), -1);
}

}  // namespace
}  // namespace veskara::e2e
