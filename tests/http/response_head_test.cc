/*
 * Tests how the server frames a response and writes its head. Each table row builds a Request,
 * lets a handler fill a Response, and calls DecideFraming. It then checks the closing and chunked
 * flags and the exact bytes FormatResponseHead gives for a fixed clock. The other tests check
 * three things: file and multipart bodies get a length the server computes, an HTTP/2 preface
 * request closes the connection, and EarlyResponse writes the bytes used for errors raised before
 * any handler runs.
 */
#include "http/response_head.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

// Table rows name only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace http {
namespace {

// The clock handed to FormatResponseHead; every row that lets the server add its own Date expects
// kDate, so the two must agree.
constexpr time_t kNow = 784111777;
constexpr char kDate[] = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// One row of the table; the defaults give a GET over HTTP/1.1 with no Connection field, so a row
// names only what differs.
struct Case {
  std::string name;
  std::string method = "GET";
  int minor = 1;
  std::string request_connection;
  std::function<void(Response&)> handler;
  // When set, the test forces closing and body_too_large after DecideFraming, standing for a
  // request body the server could not drain.
  bool body_too_large = false;
  // Expected: the head after the status line, the closing decision.
  std::string status_line;
  // Expected field lines, each ending in CRLF; the loop appends the blank line that ends the head.
  std::string fields;
  bool closing = false;
  bool chunked = false;
};

TEST(ResponseHeadTest, FramesWhatTheHandlerDescribed) {
  const Case cases[] = {
      {.name = "small body gets its length",
       .handler =
           [](Response& r) {
             r.SetHeader("Content-Type", "text/plain");
             (void)r.Write("hello");
           },
       .status_line = "HTTP/1.1 200 OK",
       .fields = "Content-Type: text/plain\r\n" + std::string(kDate) +
                 "Content-Length: 5\r\n"},
      {.name = "nothing written is an empty 200",
       .handler = [](Response&) {},
       .status_line = "HTTP/1.1 200 OK",
       .fields = std::string(kDate) + "Content-Length: 0\r\n"},
      {.name = "fields sorted by name, odd names dropped, values cleaned",
       .handler =
           [](Response& r) {
             // Expected as "two   lines": the value is trimmed at both ends, then CR and LF each
             // become a space, so with the space before them there are three.
             r.SetHeader("X-B", " two \r\nlines ");
             r.SetHeader("Location", "a\nb");
             // A name holding a space does not appear in the expected output.
             r.SetHeader("Bad Name", "x");
             // The expected order is the handler's fields sorted by name, then Date, then the
             // server's Content-Length.
             r.WriteStatus(301);
           },
       .status_line = "HTTP/1.1 301 Moved Permanently",
       .fields = "Location: a b\r\nX-B: two   lines\r\n" + std::string(kDate) +
                 "Content-Length: 0\r\n"},
      {.name = "304 drops the type and the lengths",
       .handler =
           [](Response& r) {
             r.SetHeader("Content-Type", "text/css");
             r.SetHeader("Content-Length", "10");
             r.SetHeader("Last-Modified", "x");
             // For 304 the expected head keeps Last-Modified but loses Content-Type and both
             // lengths, and the server adds none.
             r.WriteStatus(304);
           },
       .status_line = "HTTP/1.1 304 Not Modified",
       .fields = "Last-Modified: x\r\n" + std::string(kDate)},
      {.name = "204 drops the length but keeps the type",
       .handler =
           [](Response& r) {
             r.SetHeader("Content-Type", "text/css");
             r.SetHeader("Content-Length", "10");
             // The expected status line is "HTTP/1.1 204 " with an empty reason after the space;
             // the type survives but the length does not.
             r.WriteStatus(204);
           },
       .status_line = "HTTP/1.1 204 ",
       .fields = "Content-Type: text/css\r\n" + std::string(kDate)},
      {.name = "the handler's date stands",
       .handler = [](Response& r) { r.SetHeader("Date", "yesterday"); },
       .status_line = "HTTP/1.1 200 OK",
       .fields = "Date: yesterday\r\nContent-Length: 0\r\n"},
      {.name = "a large body goes in chunks on 1.1",
       .handler = [](Response& r) { (void)r.Write(std::string(2049, 'x')); },
       .status_line = "HTTP/1.1 200 OK",
       .fields = std::string(kDate) + "Transfer-Encoding: chunked\r\n",
       .chunked = true},
      {.name = "a large body ends with the close on 1.0",
       .minor = 0,
       .request_connection = "keep-alive",
       .handler = [](Response& r) { (void)r.Write(std::string(2049, 'x')); },
       .status_line = "HTTP/1.0 200 OK",
       .fields = std::string(kDate),
       .closing = true},
      {.name = "1.0 keep-alive is confirmed",
       .minor = 0,
       .request_connection = "Keep-Alive",
       .handler = [](Response& r) { (void)r.Write("x"); },
       .status_line = "HTTP/1.0 200 OK",
       .fields = std::string(kDate) +
                 "Content-Length: 1\r\nConnection: keep-alive\r\n"},
      {.name = "1.0 without keep-alive closes silently",
       .minor = 0,
       .handler = [](Response& r) { (void)r.Write("x"); },
       .status_line = "HTTP/1.0 200 OK",
       .fields = std::string(kDate) + "Content-Length: 1\r\n",
       .closing = true},
      {.name = "a closing request gets close in place of the handler's field",
       .request_connection = "close",
       .handler = [](Response& r) { r.SetHeader("Connection", "keep-alive"); },
       .status_line = "HTTP/1.1 200 OK",
       .fields =
           std::string(kDate) + "Content-Length: 0\r\nConnection: close\r\n",
       .closing = true},
      {.name = "the handler's close stays where it sorts",
       .handler =
           [](Response& r) {
             r.SetHeader("Connection", "close");
             // The handler's Connection: close is emitted where it sorts among the fields rather
             // than after the length, and it still makes framing close.
             r.WriteStatus(400);
           },
       .status_line = "HTTP/1.1 400 Bad Request",
       .fields = "Connection: close\r\n" + std::string(kDate) +
                 "Content-Length: 0\r\n",
       .closing = true},
      {.name = "HEAD with nothing written has no length",
       .method = "HEAD",
       .handler = [](Response& r) { r.WriteStatus(301); },
       .status_line = "HTTP/1.1 301 Moved Permanently",
       .fields = std::string(kDate)},
      {.name = "HEAD counts what would have been sent",
       .method = "HEAD",
       .handler = [](Response& r) { (void)r.Write("0123456789"); },
       .status_line = "HTTP/1.1 200 OK",
       .fields = std::string(kDate) + "Content-Length: 10\r\n"},
      {.name = "a body too large to drain says close on 1.0 too",
       .minor = 0,
       .request_connection = "keep-alive",
       .handler = [](Response& r) { (void)r.Write("x"); },
       .body_too_large = true,
       .status_line = "HTTP/1.0 200 OK",
       .fields =
           std::string(kDate) + "Content-Length: 1\r\nConnection: close\r\n",
       .closing = true},
  };
  // Every row runs the same path: request, handler, DecideFraming, then FormatResponseHead with
  // the possibly adjusted framing.
  for (const Case& c : cases) {
    // Names the row in any failure message, since all rows share one loop.
    SCOPED_TRACE(c.name);
    Request request;
    request.method = c.method;
    request.minor = c.minor;
    // An empty value means the request carries no Connection field at all.
    if (!c.request_connection.empty()) {
      request.header.Add("Connection", c.request_connection);
    }
    // The flag marks a HEAD response, whose written bytes are counted but not kept.
    Response response(c.method == "HEAD");
    c.handler(response);
    Framing framing = DecideFraming(request, response);
    // Set after DecideFraming so that only FormatResponseHead sees it; the last row expects
    // Connection: close even though the 1.0 request asked for keep-alive.
    if (c.body_too_large) framing.closing = framing.body_too_large = true;
    EXPECT_EQ(framing.closing, c.closing);
    EXPECT_EQ(framing.chunked, c.chunked);
    // A head is the status line, CRLF, the field lines, and one more CRLF.
    EXPECT_EQ(FormatResponseHead(request, response, framing, kNow),
              c.status_line + "\r\n" + c.fields + "\r\n");
  }
}

// A file body's length comes from the span given to SendFile, here 5 bytes, so framing fixes it
// without chunking; the OpenFile has no descriptor, and framing never reads it.
TEST(ResponseHeadTest, FileBodiesCarryTheirLength) {
  Request request;
  auto file = std::make_shared<OpenFile>();
  Response whole(false);
  whole.SendFile(file, 20, 5);
  Framing framing = DecideFraming(request, whole);
  EXPECT_EQ(framing.length, 5);
  EXPECT_TRUE(framing.server_length);
  EXPECT_FALSE(framing.chunked);

  // A boundary of kBoundaryLength 'b' bytes; Make yields nothing when it cannot build the parts,
  // hence the ASSERT.
  auto parts =
      MultipartByteranges::Make({{0, 10}, {20, 10}}, "text/plain", 1000,
                                std::string(kBoundaryLength, 'b'));
  ASSERT_TRUE(parts);
  // Read before the parts are moved into the response, since framing's length must equal this
  // total.
  const int64_t size = parts->size();
  Response multipart(false);
  multipart.SendMultipart(file, std::move(*parts));
  framing = DecideFraming(request, multipart);
  EXPECT_EQ(framing.length, size);
  EXPECT_TRUE(framing.server_length);
}

// "PRI * HTTP/2.0" is the request line of the HTTP/2 connection preface; both responses must
// close, whether or not the handler asked for it.
TEST(ResponseHeadTest, TheHttp2PrefaceClosesTheConnection) {
  Request request;
  request.method = "PRI";
  request.target = "*";
  request.major = 2;
  request.minor = 0;
  Response response(false);
  response.SetHeader("Connection", "close");
  response.WriteStatus(400);
  EXPECT_TRUE(DecideFraming(request, response).closing);
  Response quiet(false);
  quiet.WriteStatus(400);
  EXPECT_TRUE(DecideFraming(request, quiet).closing);
}

// The table shows how EarlyResponse uses its arguments. A non-empty reason follows the status text
// after a colon. A given body replaces the default, and the default body repeats the status text.
// Every response has a plain-text type and Connection: close, with no length, so the close ends
// the body.
TEST(EarlyResponseTest, Table) {
  struct EarlyCase {
    int code;
    std::string_view reason;
    std::string_view body;
    std::string_view bytes;
  };
  const EarlyCase cases[] = {
      {400, "missing required Host header", "",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: missing required Host header"},
      {501, "", "Unsupported transfer encoding",
       "HTTP/1.1 501 Not Implemented\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
      {431, "", "",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "431 Request Header Fields Too Large"},
  };
  for (const EarlyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    EXPECT_EQ(EarlyResponse(c.code, c.reason, c.body), c.bytes);
  }
}

}  // namespace
}  // namespace http
