// Error responses of the file tree handler, and the answers to the request
// targets "*" and CONNECT's authority form.

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

// Runs requests against a live server and checks the status, reason, fields and body of each error
// answer, along with the answers to a "*" target and an HTTP/2 preface. Each test fills the
// fixture's tree_ before StartServer. Table-driven cases pair a request with its expected answer
// and go through ExpectErrorResponse, one SCOPED_TRACE per request so a failure names it. The "*"
// and preface tests read on a RawConnection themselves so that they can also see whether the
// server keeps the connection open or closes it.
constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kForbidden = "403 Forbidden\n";
constexpr const char* kInternal = "500 Internal Server Error\n";

// One expected error answer. head_request both tells the reader not to wait for body bytes and
// makes ExpectErrorResponse expect an empty body while still checking Content-Length against body.
struct ErrorCase {
  std::string request;
  bool head_request;
  int status;
  std::string reason;
  std::string body;  // What the error response says; HEAD receives none.
};

// Checks that `response` is the plain-text error response for `c`.
void ExpectErrorResponse(const HttpResponse& response, const ErrorCase& c) {
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.reason, c.reason);
  EXPECT_EQ(response.Header("Content-Type"), kPlainText);
  EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
  // HEAD is answered with the length the same GET would get.
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(c.body.size()));
  EXPECT_EQ(response.body, c.head_request ? "" : c.body);
}

using ErrorResponseTest = ServerFixture;

TEST_F(ErrorResponseTest, MapsEachFailureToItsStatus) {
  tree_.AddFile("a.txt", "alpha\n");
  // loop1 and loop2 point at each other, so resolving either never ends; the cases below expect
  // 500 for both, not 404.
  tree_.AddSymlink("loop1", "loop2");
  tree_.AddSymlink("loop2", "loop1");
  // A link whose target is missing counts as a missing file and gets 404.
  tree_.AddSymlink("broken", "does-not-exist");
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // 256 bytes in one path component is over the 255-byte name limit common on Linux; the case
  // expects 500, not 404.
  const std::string long_name(256, 'n');
  const std::vector<ErrorCase> cases = {
      {Request("GET", "/missing.txt"), false, 404, "Not Found", kNotFound},
      {Request("HEAD", "/missing.txt"), true, 404, "Not Found", kNotFound},
      {Request("POST", "/missing.txt"), false, 404, "Not Found", kNotFound},
      {Request("GET", "/missing/deeper/x.txt"), false, 404, "Not Found",
       kNotFound},
      // The system says "not a directory"; the server still says not found.
      {Request("GET", "/a.txt/more"), false, 404, "Not Found", kNotFound},
      {Request("GET", "/broken"), false, 404, "Not Found", kNotFound},
      {Request("GET", "/loop1"), false, 500, "Internal Server Error",
       kInternal},
      {Request("GET", "/loop1/x"), false, 500, "Internal Server Error",
       kInternal},
      {Request("GET", "/a%00b"), false, 500, "Internal Server Error",
       kInternal},
      {Request("GET", "/" + long_name), false, 500, "Internal Server Error",
       kInternal},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       false, 404, "Not Found", kNotFound},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE("request \"" + Printable(c.request) + "\"");
    ExpectErrorResponse(Fetch(c.request, c.head_request), c);
  }
}

TEST_F(ErrorResponseTest, UnreadableFilesAreForbidden) {
  // Root reads every file whatever its mode, so the server runs as nobody.
  // The tree stays world-readable but for the entries under test.
  tree_.AddFile("a.txt", "alpha\n");
  // Mode 0000 with no set time (nullopt) leaves only this file unreadable to nobody.
  tree_.AddFile("secret.txt", "hidden\n", std::nullopt, 0000);
  tree_.AddFile("locked/x.txt", "hidden\n");
  // The directory itself loses every permission, so both the file beneath it and the directory's
  // own path must answer 403.
  tree_.SetMode("locked", 0000);
  std::optional<ServerProcess::Options> nobody = NobodyOptions();
  // Where the fixture cannot give options for nobody, the test is skipped rather than failed.
  if (!nobody) GTEST_SKIP() << "cannot run the server as nobody";
  ServerProcess::Options options = *nobody;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));

  // A readable file served by the same process shows that the 403s below come from the modes, not
  // from a server unable to serve as nobody.
  const HttpResponse readable = Fetch(Request("GET", "/a.txt"));
  EXPECT_EQ(readable.status, 200);
  EXPECT_EQ(readable.body, "alpha\n");

  const std::vector<ErrorCase> cases = {
      {Request("GET", "/secret.txt"), false, 403, "Forbidden", kForbidden},
      {Request("HEAD", "/secret.txt"), true, 403, "Forbidden", kForbidden},
      {Request("GET", "/locked/x.txt"), false, 403, "Forbidden", kForbidden},
      {Request("GET", "/locked/"), false, 403, "Forbidden", kForbidden},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE("request \"" + Printable(c.request) + "\"");
    ExpectErrorResponse(Fetch(c.request, c.head_request), c);
  }
}

TEST_F(ErrorResponseTest, AsteriskTargetIsOnlyForOptions) {
  tree_.AddFile("a.txt", "alpha\n");
  ASSERT_NO_FATAL_FAILURE(StartServer());

  struct StarCase {
    std::string request;
    int status;
    std::optional<std::string> connection;  // Nothing: must be absent.
    // true: the server must end the connection after the answer; false: the same connection must
    // answer one more request.
    bool closes;
  };
  // HTTP/1.0 closes by default, so the 400 for it carries no Connection field; an HTTP/1.0 OPTIONS
  // that asks for keep-alive gets it echoed and stays open.
  const std::vector<StarCase> cases = {
      {Request("GET", "*"), 400, "close", true},
      {Request("HEAD", "*"), 400, "close", true},
      {Request("GET", "*", "HTTP/1.0"), 400, std::nullopt, true},
      {Request("OPTIONS", "*"), 200, std::nullopt, false},
      {Request("OPTIONS", "*", "HTTP/1.0", "Connection: keep-alive\r\n"), 200,
       "keep-alive", false},
  };
  for (const StarCase& c : cases) {
    SCOPED_TRACE("request \"" + Printable(c.request) + "\"");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.request)) << connection.error();
    const std::optional<HttpResponse> response =
        connection.ReadResponse(c.request.starts_with("HEAD"));
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->Header("Connection"), c.connection);
    EXPECT_EQ(response->Header("Content-Type"), std::nullopt);
    EXPECT_EQ(response->body, "");
    if (!c.request.starts_with("HEAD")) {
      // HEAD is skipped here because its Content-Length does not describe bytes that were sent.
      EXPECT_EQ(response->Header("Content-Length"), "0");
    }
    if (c.closes) {
      // Comparing the ToString forms makes a failure print the state's name instead of a number.
      EXPECT_EQ(ToString(connection.WaitForClose()),
                ToString(RawConnection::CloseState::kClosed));
    } else {
      // The connection is still usable: the next request is answered.
      ASSERT_TRUE(connection.Send(Request("GET", "/a.txt")))
          << connection.error();
      const std::optional<HttpResponse> next = connection.ReadResponse();
      ASSERT_TRUE(next.has_value()) << connection.error();
      EXPECT_EQ(next->body, "alpha\n");
    }
  }
}

TEST_F(ErrorResponseTest, Http2PrefaceGetsBadRequestAndTheClose) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawConnection connection(port());
  // The HTTP/2 connection preface is parsed as an HTTP/1 request line and answered in HTTP/1.1.
  ASSERT_TRUE(connection.Send("PRI * HTTP/2.0\r\n\r\n")) << connection.error();
  const std::optional<HttpResponse> response = connection.ReadResponse();
  ASSERT_TRUE(response.has_value()) << connection.error();
  EXPECT_EQ(response->version, "HTTP/1.1");
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->reason, "Bad Request");
  // The exact names in order: the 400 carries no Content-Type, and Connection comes before the
  // Date and Content-Length the server adds.
  EXPECT_EQ(response->HeaderNames(),
            (std::vector<std::string>{"Connection", "Date", "Content-Length"}));
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_EQ(response->Header("Content-Length"), "0");
  EXPECT_EQ(ToString(connection.WaitForClose()),
            ToString(RawConnection::CloseState::kClosed));
}

}  // namespace
}  // namespace veskara::e2e
