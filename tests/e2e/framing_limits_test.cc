// Request framing that could hide a request or cost without end. An
// HTTP/1.1 request with both "Content-Length" and "Transfer-Encoding:
// chunked" is read by its chunks, but a server before this one may have
// read it by its length, so the connection ends after the answer and
// nothing behind it is served (RFC 9112 section 6.1); HTTP/1.0 ignores the
// coding and keeps its length. The bytes that frame chunks (size lines with
// their extensions, trailer fields) carry no payload, so the payload limit
// of the drain does not bound them: more than 4 KiB of them in one chunk
// line or one trailer section ends the drain as a body too large does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/lingering_close.h"
#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

using std::chrono::steady_clock;

// The payload a body left unread may carry and still be drained.
constexpr std::size_t kDrainLimit = 262144;

class FramingLimitsTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree_.AddFile("a.txt", "alpha\n");
    tree_.AddFile("b.css", "b {}\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
};

// A POST of /a.txt on HTTP/1.1 whose body goes in chunks.
std::string ChunkedPost(const std::string& body) {
  return Request("POST", "/a.txt", "HTTP/1.1",
                 "Transfer-Encoding: chunked\r\n") +
         body;
}

// A trailer section of about `size` bytes in field lines of 64 bytes.
std::string Trailer(std::size_t size) {
  std::string trailer;
  for (std::size_t i = 0; trailer.size() < size; ++i) {
    std::string line = "X-T" + std::to_string(i) + ": ";
    line += std::string(62 - line.size(), 't') + "\r\n";
    trailer += line;
  }
  return trailer + "\r\n";
}

// One chunk of "x" whose size line carries about `size` bytes of
// extensions.
std::string ChunkWithExtensions(std::size_t size) {
  return "1;e=" + std::string(size - 4, 'e') + "\r\nx\r\n";
}

TEST_F(FramingLimitsTest, BothLengthAndChunkedClosesAfterTheAnswer) {
  const std::string hidden = Request("GET", "/b.css");
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"length first",
       Request("POST", "/a.txt", "HTTP/1.1",
               "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
           "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"coding first",
       Request("POST", "/a.txt", "HTTP/1.1",
               "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n") +
           "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      // HTTP/1.0 has no chunked coding: the field goes unread and the
      // length frames the body, which is drained like any other.
      {"HTTP/1.0",
       Request("POST", "/a.txt", "HTTP/1.0",
               "Connection: keep-alive\r\nContent-Length: 5\r\n"
               "Transfer-Encoding: chunked\r\n") +
           "hello",
       "HTTP/1.0 200 OK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": \"" + Printable(c.request + hidden) + "\"");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.request + hidden)) << connection.error();
    const std::optional<HttpResponse> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->head.substr(0, response->head.find("\r\n")),
              c.status_line);
    EXPECT_EQ(response->body, "alpha\n");
    if (!c.closes) {
      EXPECT_EQ(response->Header("Connection"), "keep-alive");
      const std::optional<HttpResponse> next = connection.ReadResponse();
      ASSERT_TRUE(next.has_value()) << connection.error();
      EXPECT_EQ(next->body, "b {}\n");
      continue;
    }
    if (response->Header("Connection") != "close") {
      // Still open: show what became of the request behind the body.
      const std::optional<HttpResponse> next = connection.ReadResponse();
      ADD_FAILURE() << "the connection stays open; the request behind the "
                       "body got "
                    << (next ? "status " + std::to_string(next->status) +
                                   ", body \"" + Printable(next->body) + "\""
                             : "no answer: " + connection.error());
      continue;
    }
    EXPECT_EQ(response->HeaderCount("Connection"), 1u);
    EXPECT_EQ(Printable(connection.ReadUntilClose()), "")
        << "the request behind the body was answered";
    EXPECT_EQ(ToString(connection.WaitForClose()),
              ToString(RawConnection::CloseState::kClosed));
  }
}

TEST_F(FramingLimitsTest, ChunkFramingBeyondItsBoundEndsTheDrain) {
  std::string one_byte_chunks;
  one_byte_chunks.reserve(6 * kDrainLimit + 5);
  for (std::size_t i = 0; i < kDrainLimit; ++i) one_byte_chunks += "1\r\nx\r\n";
  struct Case {
    std::string name;
    std::string body;
    bool too_much;
  };
  const std::vector<Case> cases = {
      {"64 KiB of extensions on one chunk line",
       ChunkWithExtensions(65536) + "0\r\n\r\n", true},
      {"a chunk line just over 4 KiB",
       ChunkWithExtensions(4096 + 64) + "0\r\n\r\n", true},
      {"a trailer section of 64 KiB", "1\r\nx\r\n0\r\n" + Trailer(65536), true},
      // Framing of the sizes real clients send, and a payload of exactly
      // the limit however finely it is cut, are read away as before.
      {"3 KiB of extensions and of trailer fields",
       ChunkWithExtensions(3072) + "0\r\n" + Trailer(3072), false},
      {"the payload limit in chunks of one byte", one_byte_chunks + "0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(ChunkedPost(c.body))) << connection.error();
    const std::optional<HttpResponse> response = connection.ReadResponse();
    const steady_clock::time_point answered = steady_clock::now();
    ASSERT_TRUE(response.has_value()) << connection.error();
    EXPECT_EQ(response->head.substr(0, response->head.find("\r\n")),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(response->body, "alpha\n");
    if (!c.too_much) {
      EXPECT_EQ(response->Header("Connection"), std::nullopt);
      ASSERT_TRUE(connection.Send(Request("GET", "/b.css")))
          << connection.error();
      const std::optional<HttpResponse> next = connection.ReadResponse();
      ASSERT_TRUE(next.has_value()) << connection.error();
      EXPECT_EQ(next->body, "b {}\n");
      continue;
    }
    // As for a declared body too large to drain: the answer says it
    // closes, and the close lingers.
    if (response->Header("Connection") != "close") {
      ADD_FAILURE() << "the body was drained and the connection kept";
      continue;
    }
    EXPECT_EQ(response->HeaderCount("Connection"), 1u);
    ExpectLingeringClose(connection, answered);
  }
}

}  // namespace
}  // namespace veskara::e2e
