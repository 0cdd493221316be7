// Odd and hostile request bytes: each gets its answer (or none) and leaves
// the server serving the next client as before.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"

namespace veskara::e2e {
namespace {

using std::string_literals::operator""s;

struct BadInputCase {
  std::string name;
  std::string bytes;
  // The status the answer must carry; nothing when any answer or none will
  // do, and 0 when no answer at all is due.
  std::optional<int> status;
};

std::string AllByteValues() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) {
    bytes += static_cast<char>(value);
  }
  return bytes;
}

std::string ManyHeaderLines() {
  std::string request = "GET /a.txt HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 2000; ++i) {
    request += "X-Field-" + std::to_string(i) + ": value\r\n";
  }
  return request + "\r\n";
}

using BadInputTest = ServerFixture;

TEST_F(BadInputTest, ServerKeepsServingAfterOddRequests) {
  tree_.AddFile("a.txt", "alpha\n");
  ASSERT_NO_FATAL_FAILURE(StartServer());

  std::string climb;
  while (climb.size() < 100000) climb += "/..";
  const std::vector<BadInputCase> cases = {
      {"nothing at all", "", 0},
      {"NUL bytes only", std::string(64, '\0'), 400},
      {"NUL bytes in the target", "GET /a\0\0b HTTP/1.1\r\nHost: x\r\n\r\n"s,
       std::nullopt},
      {"NUL byte after the version",
       "GET /a.txt HTTP/1.1\0\r\nHost: x\r\n\r\n"s, 400},
      {"every byte value", AllByteValues(), 400},
      {"a head cut off by the close", "GET /a.txt HTTP/1.1\r\nHost: x\r\n",
       400},
      {"percent sign at the end", "GET /a.txt% HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"percent sign alone", "GET % HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"100 KB path", Request("GET", "/" + std::string(100000, 'p')), 500},
      {"100 KB of climbing above the root", Request("GET", climb), 301},
      {"100 KB header value",
       Request("GET", "/a.txt", "HTTP/1.1",
               "X-Big: " + std::string(100000, 'v') + "\r\n"),
       200},
      {"2000 header lines", ManyHeaderLines(), 200},
      {"negative Content-Length",
       Request("POST", "/a.txt", "HTTP/1.1", "Content-Length: -1\r\n"), 400},
      {"Content-Length of 2^63",
       Request("POST", "/a.txt", "HTTP/1.1",
               "Content-Length: 9223372036854775808\r\n"),
       std::nullopt},
      {"differing Content-Length values",
       Request("POST", "/a.txt", "HTTP/1.1",
               "Content-Length: 1\r\nContent-Length: 2\r\n") +
           "xy",
       400},
      {"malformed chunked body",
       Request("POST", "/a.txt", "HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
           "zz\r\nnot a chunk\r\n\r\n",
       200},
      {"absolute URL with a broken host", "GET http://[::1/ HTTP/1.1\r\n\r\n",
       std::nullopt},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.name + ": \"" + Printable(c.bytes) + "\"");
    {
      RawConnection connection(port());
      ASSERT_TRUE(connection.connected()) << connection.error();
      // A server that answers early and closes may refuse the rest of the
      // bytes; what it answered is still checked below. The end of the
      // stream completes a head that was cut off.
      static_cast<void>(connection.Send(c.bytes));
      connection.ShutdownWrite();
      if (c.status == 0) {
        EXPECT_EQ(Printable(connection.ReadUntilClose()), "");
      } else {
        // Only the first response matters; whether the connection closes
        // after it is left to the connection tests.
        const std::optional<HttpResponse> answer = connection.ReadResponse();
        if (c.status) {
          ASSERT_TRUE(answer.has_value()) << connection.error();
          EXPECT_EQ(answer->version, "HTTP/1.1");
          EXPECT_EQ(answer->status, *c.status);
        }
      }
    }
    const HttpResponse after = Fetch(Request("GET", "/a.txt"));
    ASSERT_EQ(after.status, 200) << "the server stopped serving";
    EXPECT_EQ(after.body, "alpha\n");
  }
}

}  // namespace
}  // namespace veskara::e2e
