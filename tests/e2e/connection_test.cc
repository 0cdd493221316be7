// Connection handling: keep-alive and pipelining, the "Connection" decision
// for HTTP/1.0 and 1.1 and for request bodies left unread, early responses to
// malformed heads, and the semicolon warning in the log.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

using std::string_literals::operator""s;

class ConnectionTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree_.AddFile("a.txt", "alpha\n");
    tree_.AddFile("b.css", "b {}\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
};

// One request of a series sent on the same connection, with what its
// response must show.
struct Exchange {
  std::string request;
  bool head_request;
  int status;
  std::string body;
};

void ExpectResponse(const std::optional<HttpResponse>& response,
                    const Exchange& want, const RawConnection& connection) {
  ASSERT_TRUE(response.has_value()) << connection.error();
  EXPECT_EQ(response->status, want.status);
  EXPECT_EQ(response->body, want.body);
  // An HTTP/1.1 connection stays open without saying so.
  EXPECT_EQ(response->Header("Connection"), std::nullopt);
}

const std::vector<Exchange>& Series() {
  static const std::vector<Exchange> kSeries = {
      {Request("GET", "/a.txt"), false, 200, "alpha\n"},
      {Request("HEAD", "/b.css"), true, 200, ""},
      {Request("GET", "/missing"), false, 404, "404 page not found\n"},
      {Request("GET", "/a//b"), false, 301,
       "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
      {Request("GET", "/b.css"), false, 200, "b {}\n"},
  };
  return kSeries;
}

TEST_F(ConnectionTest, ServesRequestsOneAfterAnotherOnOneConnection) {
  RawConnection connection(port());
  for (const Exchange& exchange : Series()) {
    SCOPED_TRACE("request \"" + Printable(exchange.request) + "\"");
    ASSERT_TRUE(connection.Send(exchange.request)) << connection.error();
    ExpectResponse(connection.ReadResponse(exchange.head_request), exchange,
                   connection);
  }
}

TEST_F(ConnectionTest, AnswersPipelinedRequestsInOrder) {
  std::string all;
  for (const Exchange& exchange : Series()) all += exchange.request;
  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(all)) << connection.error();
  for (const Exchange& exchange : Series()) {
    SCOPED_TRACE("request \"" + Printable(exchange.request) + "\"");
    ExpectResponse(connection.ReadResponse(exchange.head_request), exchange,
                   connection);
  }
}

TEST_F(ConnectionTest, DecidesWhetherTheConnectionStaysOpen) {
  struct Case {
    std::string request;
    std::string status_line;
    std::optional<std::string> connection;  // Nothing: must be absent.
    bool closes;
  };
  const std::vector<Case> cases = {
      {Request("GET", "/a.txt", "HTTP/1.0"), "HTTP/1.0 200 OK", std::nullopt,
       true},
      {Request("GET", "/a.txt", "HTTP/1.0", "Connection: keep-alive\r\n"),
       "HTTP/1.0 200 OK", "keep-alive", false},
      {Request("GET", "/a.txt", "HTTP/1.0", "Connection: Keep-Alive\r\n"),
       "HTTP/1.0 200 OK", "keep-alive", false},
      {Request("GET", "/missing", "HTTP/1.0", "Connection: keep-alive\r\n"),
       "HTTP/1.0 404 Not Found", "keep-alive", false},
      {Request("GET", "/a.txt", "HTTP/1.0", "Host: x\r\n"), "HTTP/1.0 200 OK",
       std::nullopt, true},
      {Request("GET", "/a.txt"), "HTTP/1.1 200 OK", std::nullopt, false},
      {Request("GET", "/a.txt", "HTTP/1.1", "Connection: close\r\n"),
       "HTTP/1.1 200 OK", "close", true},
      {Request("GET", "/a.txt", "HTTP/1.1",
               "Connection: keep-alive, close\r\n"),
       "HTTP/1.1 200 OK", "close", true},
      {Request("GET", "/missing", "HTTP/1.1", "Connection: close\r\n"),
       "HTTP/1.1 404 Not Found", "close", true},
      // A later minor version is answered as HTTP/1.1.
      {Request("GET", "/a.txt", "HTTP/1.2"), "HTTP/1.1 200 OK", std::nullopt,
       false},
      // An empty "Host" counts as present.
      {"GET /a.txt HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", std::nullopt,
       false},
      // A body the handler leaves unread is drained when it is small.
      {Request("POST", "/a.txt", "HTTP/1.1", "Content-Length: 1000\r\n") +
           std::string(1000, 'b'),
       "HTTP/1.1 200 OK", std::nullopt, false},
      {Request("POST", "/a.txt", "HTTP/1.1", "Transfer-Encoding: ChUnKeD\r\n") +
           "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", std::nullopt, false},
      // HTTP/1.0 ignores "Transfer-Encoding" and goes by the length.
      {Request("POST", "/a.txt", "HTTP/1.0",
               "Connection: keep-alive\r\nTransfer-Encoding: gzip, chunked\r\n"
               "Content-Length: 3\r\n") +
           "abc",
       "HTTP/1.0 200 OK", "keep-alive", false},
      // Only the head is sent: a server that tried to drain the announced
      // body would wait for it and never answer.
      {Request("POST", "/a.txt", "HTTP/1.1", "Content-Length: 300000\r\n"),
       "HTTP/1.1 200 OK", "close", true},
      // No "100 Continue" comes first, and the unread body ends the
      // connection.
      {Request("GET", "/a.txt", "HTTP/1.1",
               "Expect: 100-continue\r\nContent-Length: 10\r\n") +
           "0123456789",
       "HTTP/1.1 200 OK", "close", true},
      {Request("GET", "/a.txt", "HTTP/1.1", "Expect: something-else\r\n"),
       "HTTP/1.1 417 Expectation Failed", "close", true},
      // "OPTIONS *" reads at most 4096 bytes of a body.
      {Request("OPTIONS", "*", "HTTP/1.1", "Content-Length: 100\r\n") +
           std::string(100, 'o'),
       "HTTP/1.1 200 OK", std::nullopt, false},
      {Request("OPTIONS", "*", "HTTP/1.1", "Content-Length: 5000\r\n") +
           std::string(5000, 'o'),
       "HTTP/1.1 200 OK", "close", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("request \"" + Printable(c.request) + "\"");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.request)) << connection.error();
    const std::optional<HttpResponse> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->head.substr(0, response->head.find("\r\n")),
              c.status_line);
    EXPECT_EQ(response->HeaderCount("Connection"), c.connection ? 1u : 0u);
    EXPECT_EQ(response->Header("Connection"), c.connection);
    EXPECT_EQ(response->framing, Framing::kContentLength);
    if (c.closes) {
      EXPECT_EQ(ToString(connection.WaitForClose()),
                ToString(RawConnection::CloseState::kClosed));
      continue;
    }
    // Still open: the next request on it is answered.
    ASSERT_TRUE(connection.Send(Request("GET", "/b.css")))
        << connection.error();
    const std::optional<HttpResponse> next = connection.ReadResponse();
    ASSERT_TRUE(next.has_value()) << connection.error();
    EXPECT_EQ(next->body, "b {}\n");
  }
}

TEST_F(ConnectionTest, MalformedHeadsGetEarlyResponses) {
  // The status text is the code and its reason phrase, followed by ": "
  // and the fault where the server names one; the status line carries it
  // whole.
  struct Case {
    std::string request;
    std::string status_text;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /a.txt HTTP/1.1\r\n\r\n",
       "400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400 Bad Request",
       "400 Bad Request"},
      {"GET /a.txt HTTP/1.1\r\nHost: exa<mple\r\n\r\n",
       "400 Bad Request: malformed Host header",
       "400 Bad Request: malformed Host header"},
      // A name that DNS rebinding could point here.
      {"GET /a.txt HTTP/1.1\r\nHost: rebound.example:4021\r\n\r\n",
       "421 Misdirected Request: host not allowed",
       "421 Misdirected Request: host not allowed"},
      {"GET /a.txt HTTP/1.0\r\nHost: 127.0.0.1.rebound.example\r\n\r\n",
       "421 Misdirected Request: host not allowed",
       "421 Misdirected Request: host not allowed"},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Bad: a\x01z\r\n\r\n",
       "400 Bad Request: invalid header value",
       "400 Bad Request: invalid header value"},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Bad: a\0z\r\n\r\n"s,
       "400 Bad Request: invalid header value",
       "400 Bad Request: invalid header value"},
      {"GET /% HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request",
       "400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request",
       "400 Bad Request"},
      {"GET /a.txt HTTP/1.10\r\nHost: x\r\n\r\n", "400 Bad Request",
       "400 Bad Request"},
      {"GET /a.txt HTTP/3\r\nHost: x\r\n\r\n", "400 Bad Request",
       "400 Bad Request"},
      {"GET /a.txt\r\nHost: x\r\n\r\n", "400 Bad Request", "400 Bad Request"},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n",
       "400 Bad Request", "400 Bad Request"},
      {"GET /a.txt HTTP/0.9\r\nHost: x\r\n\r\n",
       "505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"GET /a.txt HTTP/2.0\r\nHost: x\r\n\r\n",
       "505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "501 Not Implemented", "Unsupported transfer encoding"},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "501 Not Implemented", "Unsupported transfer encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("request \"" + Printable(c.request) + "\"");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.request)) << connection.error();
    // No length is given, so the response ends only when the server closes.
    const std::optional<HttpResponse> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(Printable(response->head + response->body),
              Printable("HTTP/1.1 " + c.status_text +
                        "\r\nContent-Type: text/plain; charset=utf-8"
                        "\r\nConnection: close\r\n\r\n" +
                        c.body));
    EXPECT_EQ(response->framing, Framing::kClose);
  }
}

TEST_F(ConnectionTest, ClosesOnceTheClientHasClosedItsSide) {
  // The client's FIN comes right behind its request. The server must still
  // answer, then see the end of the stream and close instead of holding the
  // connection open for a request that cannot come.
  const std::vector<std::string> requests = {
      Request("GET", "/a.txt"),
      Request("GET", "/missing"),
      Request("GET", "/a.txt", "HTTP/1.0", "Connection: keep-alive\r\n"),
  };
  // Whether the FIN travels with the request or just after it varies from
  // run to run, so each request is tried a few times; the first miss ends
  // its row.
  constexpr int kAttempts = 5;
  for (const std::string& request : requests) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt) + " of request \"" +
                   Printable(request) + "\"");
      RawConnection connection(port());
      ASSERT_TRUE(connection.Send(request)) << connection.error();
      connection.ShutdownWrite();
      const std::optional<HttpResponse> response = connection.ReadResponse();
      ASSERT_TRUE(response.has_value()) << connection.error();
      const std::string state = ToString(connection.WaitForClose());
      EXPECT_EQ(state, ToString(RawConnection::CloseState::kClosed));
      if (state != ToString(RawConnection::CloseState::kClosed)) break;
    }
  }
}

TEST_F(ConnectionTest, SkipsALineBreakAfterPostOnly) {
  struct Case {
    std::string first_method;
    bool pause;  // the line break comes after the server waited for input
    int second_status;
  };
  const std::vector<Case> cases = {
      {"POST", false, 200}, {"POST", true, 200}, {"GET", false, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE("first request " + c.first_method +
                 (c.pause ? ", then a pause" : ""));
    RawConnection connection(port());
    const std::string first_request = Request(c.first_method, "/a.txt");
    const std::string second_request = Request("GET", "/b.css");
    ASSERT_TRUE(connection.Send(
        c.pause ? first_request : first_request + "\r\n" + second_request))
        << connection.error();
    const std::optional<HttpResponse> first = connection.ReadResponse();
    ASSERT_TRUE(first.has_value()) << connection.error();
    EXPECT_EQ(first->status, 200);
    if (c.pause) {
      for (const std::string& piece : {std::string("\r\n"), second_request}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(connection.Send(piece)) << connection.error();
      }
    }
    const std::optional<HttpResponse> second = connection.ReadResponse();
    ASSERT_TRUE(second.has_value()) << connection.error();
    EXPECT_EQ(second->status, c.second_status);
  }
}

TEST_F(ConnectionTest, WarnsOnceAboutASemicolonInTheQuery) {
  const std::regex warning(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: URL query contains semicolon, )"
      R"(which is no longer a supported separator; parts of the query may be )"
      R"(stripped when parsed; see .+\n)");
  // Requests on one connection are handled in turn, so a warning wrongly
  // written for the first request would be in the log before the second's.
  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(Request("GET", "/a.txt?a=b") +
                              Request("GET", "/a.txt?a;b")))
      << connection.error();
  for (int i = 0; i < 2; ++i) {
    const std::optional<HttpResponse> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "alpha\n");
  }
  ASSERT_TRUE(server_->WaitForLine(warning).has_value())
      << "stderr: \"" << Printable(server_->stderr_text(), 1000) << "\"";
  std::size_t warnings = 0;
  for (const std::string& line : server_->StderrLines()) {
    if (std::regex_match(line, warning)) ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << Printable(server_->stderr_text(), 1000);
}

}  // namespace
}  // namespace veskara::e2e
