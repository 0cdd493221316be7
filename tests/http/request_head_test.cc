#include "http/request_head.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_fields.h"
#include "http/request.h"
#include "tests/base/print_shelf_string.h"

namespace http {
namespace {

using std::string_view_literals::operator""sv;
using Fields = HeaderFields::Fields;
using HeadResult = base::Expected<ParsedHead, HeadError>;

std::string ErrorName(HeadError error) {
  switch (error) {
    case HeadError::kIncomplete:
      return "kIncomplete";
    case HeadError::kBadRequest:
      return "kBadRequest";
    case HeadError::kUnsupportedTransferEncoding:
      return "kUnsupportedTransferEncoding";
    case HeadError::kUnsupportedVersion:
      return "kUnsupportedVersion";
    case HeadError::kMissingHost:
      return "kMissingHost";
    case HeadError::kMalformedHost:
      return "kMalformedHost";
    case HeadError::kHostNotAllowed:
      return "kHostNotAllowed";
    case HeadError::kInvalidHeaderName:
      return "kInvalidHeaderName";
    case HeadError::kInvalidHeaderValue:
      return "kInvalidHeaderValue";
  }
  return "unknown";
}

// Everything a parse produced, on one line, so that two outcomes compare as
// text and a mismatch shows both in full.
std::string Describe(const HeadResult& result) {
  if (!result) return "error " + ErrorName(result.error());
  const Request& r = result->request;
  std::ostringstream out;
  out << "method=" << testing::PrintToString(r.method)
      << " target=" << testing::PrintToString(r.target)
      << " path=" << testing::PrintToString(r.path)
      << " query=" << testing::PrintToString(r.raw_query)
      << " version=" << r.major << "." << r.minor
      << " length=" << r.content_length << " size=" << result->size
      << " fields=" << testing::PrintToString(r.header.fields());
  return out.str();
}

std::string Quoted(std::string_view bytes) {
  return testing::PrintToString(std::string(bytes));
}

// A head that parses. Unnamed members take the values of a plain
// "GET / HTTP/1.1"; `fields` is left unset where the test has no business
// fixing which fields survive.
struct GoodHead {
  std::string_view head;
  std::string_view body = "";  // bytes after the head, not part of it
  std::string_view method = "GET";
  std::string_view target = "/";
  std::string_view path = "/";
  std::string_view raw_query = "";
  int major = 1;
  int minor = 1;
  int64_t content_length = 0;
  std::optional<Fields> fields = Fields{};
};

const GoodHead kGoodHeads[] = {
    {.head = "GET / HTTP/1.1\r\nHost: localhost:4021\r\n\r\n"},
    {.head = "GET / HTTP/1.0\r\n\r\n", .minor = 0},

    // Origin form: the path is percent-decoded, the query kept as received.
    {.head = "GET /a%20b/%2e%2e/c?x=%41&y HTTP/1.1\r\nHost: h\r\n\r\n",
     .target = "/a%20b/%2e%2e/c?x=%41&y",
     .path = "/a b/../c",
     .raw_query = "x=%41&y"},
    {.head = "GET /a%2Fb%2fc HTTP/1.1\r\nHost: h\r\n\r\n",
     .target = "/a%2Fb%2fc",
     .path = "/a/b/c"},
    {.head = "GET /caf%C3%a9 HTTP/1.1\r\nHost: h\r\n\r\n",
     .target = "/caf%C3%a9",
     .path = "/caf\xC3\xA9"},
    {.head = "GET /? HTTP/1.1\r\nHost: h\r\n\r\n", .target = "/?"},
    {.head = "GET /a?b?c=%41 HTTP/1.1\r\nHost: h\r\n\r\n",
     .target = "/a?b?c=%41",
     .path = "/a",
     .raw_query = "b?c=%41"},
    {.head = "GET //a HTTP/1.1\r\nHost: h\r\n\r\n",
     .target = "//a",
     .path = "//a"},

    // Absolute form: the authority is not part of the path.
    {.head = "GET http://x HTTP/1.1\r\nHost: x\r\n\r\n",
     .target = "http://x",
     .path = ""},
    {.head = "GET http://h/a%20b?q HTTP/1.1\r\nHost: h\r\n\r\n",
     .target = "http://h/a%20b?q",
     .path = "/a b",
     .raw_query = "q"},
    {.head = "GET https://h:8080/p/ HTTP/1.1\r\nHost: h:8080\r\n\r\n",
     .target = "https://h:8080/p/",
     .path = "/p/"},
    {.head = "GET http://h?q=1 HTTP/1.1\r\nHost: h\r\n\r\n",
     .target = "http://h?q=1",
     .path = "",
     .raw_query = "q=1"},

    // Asterisk form, and the authority form that only CONNECT may use; a
    // CONNECT needs no Host.
    {.head = "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
     .method = "OPTIONS",
     .target = "*",
     .path = "*"},
    {.head = "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
     .method = "CONNECT",
     .target = "example.com:443",
     .path = ""},

    // Methods are tokens of any case; the case is kept.
    {.head = "get / HTTP/1.1\r\nHost: h\r\n\r\n", .method = "get"},
    {.head = "M-SEARCH * HTTP/1.1\r\nHost: h\r\n\r\n",
     .method = "M-SEARCH",
     .target = "*",
     .path = "*"},
    {.head = "!#$%&'*+.^_`|~ / HTTP/1.1\r\nHost: h\r\n\r\n",
     .method = "!#$%&'*+.^_`|~"},

    // Versions 1.x are served, 1.2 included; the HTTP/2 preface without
    // fields needs no Host, and with a Host it is an ordinary request.
    {.head = "GET / HTTP/1.2\r\nHost: h\r\n\r\n", .minor = 2},
    {.head = "GET / HTTP/1.9\r\nHost: h\r\n\r\n", .minor = 9},
    {.head = "PRI * HTTP/2.0\r\n\r\n",
     .body = "SM\r\n\r\n",
     .method = "PRI",
     .target = "*",
     .path = "*",
     .major = 2,
     .minor = 0},
    {.head = "PRI * HTTP/2.0\r\nHost: h\r\n\r\n",
     .method = "PRI",
     .target = "*",
     .path = "*",
     .major = 2,
     .minor = 0},

    // Field names become canonical, their order and repeats are kept, values
    // lose the whitespace around them, and Host goes.
    {.head = "GET / HTTP/1.1\r\nx-b: 1\r\nhOST: h\r\nX-A: 2\r\nX-B: 3\r\n\r\n",
     .fields = Fields{{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}}},
    {.head = "GET / HTTP/1.1\r\nHost: h\r\nX:  a  b \t\r\nY:\r\nZ:\t\r\n\r\n",
     .fields = Fields{{"X", "a  b"}, {"Y", ""}, {"Z", ""}}},
    {.head = "GET / HTTP/1.1\r\nHost: h\r\nX: a\tb\r\nY: caf\xC3\xA9\r\n\r\n",
     .fields = Fields{{"X", "a\tb"}, {"Y", "caf\xC3\xA9"}}},
    {.head = "GET / HTTP/1.1\r\nHost: h\r\nX: a:b: c\r\n\r\n",
     .fields = Fields{{"X", "a:b: c"}}},

    // Host: an empty value counts as present; the allowed punctuation.
    {.head = "GET / HTTP/1.1\r\nHost:\r\n\r\n"},
    {.head = "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
    {.head = "GET / HTTP/1.1\r\nHost: a-b_c~!$&'()*+,;=%\r\n\r\n"},
    // The authority of a tunnel may name any host.
    {.head = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
             "\r\n",
     .method = "CONNECT",
     .target = "example.com:443",
     .path = ""},
    {.head = "GET / HTTP/1.0\r\nHost: h\r\nX: 1\r\n\r\n",
     .minor = 0,
     .fields = Fields{{"X", "1"}}},

    // Lines may end with a bare LF, also mixed with CR LF.
    {.head = "GET / HTTP/1.1\nHost: h\nAccept: */*\n\n",
     .fields = Fields{{"Accept", "*/*"}}},
    {.head = "GET / HTTP/1.1\r\nHost: h\nX: 1\r\n\n",
     .fields = Fields{{"X", "1"}}},
    {.head = "GET / HTTP/1.1\nHost: h\n\r\n"},

    // Transfer-Encoding: on 1.1 only a lone "chunked", in any case, and then
    // no length is known. On 1.0 it is dropped and Content-Length decides.
    {.head =
         "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
     .body = "5\r\nhello\r\n0\r\n\r\n",
     .method = "POST",
     .target = "/u",
     .path = "/u",
     .content_length = -1,
     .fields = std::nullopt},
    {.head =
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  ChUnKeD \r\n\r\n",
     .method = "POST",
     .content_length = -1,
     .fields = std::nullopt},
    {.head = "POST / HTTP/1.2\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n"
             "Content-Length: 5\r\n\r\n",
     .method = "POST",
     .minor = 2,
     .content_length = -1,
     .fields = std::nullopt},
    {.head = "POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\n"
             "Content-Length: 3\r\n\r\n",
     .body = "abc",
     .method = "POST",
     .minor = 0,
     .content_length = 3,
     .fields = Fields{{"Content-Length", "3"}}},
    {.head = "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"
             "Transfer-Encoding: chunked\r\nX: 1\r\n\r\n",
     .method = "POST",
     .minor = 0,
     .fields = Fields{{"X", "1"}}},

    // Content-Length: repeats that agree, leading zeros, the largest value.
    {.head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n",
     .body = "hello\r\n\r\nGET / HTTP/1.1\r\n\r\n",
     .method = "POST",
     .content_length = 5,
     .fields = Fields{{"Content-Length", "5"}}},
    {.head = "POST / HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n"
             "Content-Length:  5 \r\n\r\n",
     .method = "POST",
     .content_length = 5,
     .fields = Fields{{"Content-Length", "5"}, {"Content-Length", "5"}}},
    {.head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0007\r\n\r\n",
     .method = "POST",
     .content_length = 7,
     .fields = Fields{{"Content-Length", "0007"}}},
    {.head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
     .method = "POST",
     .fields = Fields{{"Content-Length", "0"}}},
    {.head = "POST / HTTP/1.1\r\nHost: h\r\n"
             "Content-Length: 9223372036854775807\r\n\r\n",
     .method = "POST",
     .content_length = INT64_MAX,
     .fields = Fields{{"Content-Length", "9223372036854775807"}}},
};

TEST(ParseRequestHeadTest, Accepts) {
  for (const GoodHead& c : kGoodHeads) {
    const std::string input = std::string(c.head) + std::string(c.body);
    SCOPED_TRACE(testing::Message() << "input " << Quoted(input));
    const HeadResult result = ParseRequestHead(input);
    ASSERT_TRUE(result.has_value()) << Describe(result);
    const Request& r = result->request;
    EXPECT_EQ(result->size, c.head.size());
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_query, c.raw_query);
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.content_length, c.content_length);
    EXPECT_FALSE(r.header.Has("Host"));
    if (c.fields) {
      EXPECT_EQ(r.header.fields(), *c.fields);
    }
  }
}

// Of a field sent several times, a handler sees the first value.
TEST(ParseRequestHeadTest, FirstValueCounts) {
  const HeadResult result = ParseRequestHead(
      "GET / HTTP/1.1\r\naccept: a\r\nHost: h\r\nACCEPT: b\r\n\r\n");
  ASSERT_TRUE(result.has_value()) << Describe(result);
  EXPECT_EQ(result->request.header.Get("Accept"), "a");
  EXPECT_EQ(result->request.header.Count("Accept"), 2u);
}

struct BadHead {
  std::string_view input;
  HeadError error;
};

// Inputs with NUL bytes are written with the sv suffix so that the byte and
// what follows it stay part of the input.
const BadHead kBadHeads[] = {
    // Not there yet.
    {"", HeadError::kIncomplete},
    {"GET / HTTP/1.1", HeadError::kIncomplete},
    {"GET / HTTP/1.1\r\n", HeadError::kIncomplete},
    {"GET / HTTP/1.1\r\nHost: h\r\n", HeadError::kIncomplete},
    {"GET / HTTP/1.1\r\nHost: h\r\n\r", HeadError::kIncomplete},
    {"GET / HTTP/1.1\r\nHost: h\r\r\n", HeadError::kIncomplete},

    // The request line.
    {"\r\n", HeadError::kBadRequest},
    {"\n", HeadError::kBadRequest},
    {"GET /HTTP/1.1\r\n\r\n", HeadError::kBadRequest},
    {"GET\r\n\r\n", HeadError::kBadRequest},
    {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {" GET / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET\t/\tHTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GE@T / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"G\xC3\x89T / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"G\0T / HTTP/1.1\r\nHost: h\r\n\r\n"sv, HeadError::kBadRequest},

    // The version's form: "HTTP/", a digit, ".", a digit.
    {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/3\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / http/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1.x\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/x.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/a.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1,1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/11.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTPS/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / \r\nHost: h\r\n\r\n", HeadError::kBadRequest},

    // Well formed but not 1.x, and not the HTTP/2 preface.
    {"GET / HTTP/0.9\r\n\r\n", HeadError::kUnsupportedVersion},
    {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", HeadError::kUnsupportedVersion},
    {"GET / HTTP/9.9\r\nHost: h\r\n\r\n", HeadError::kUnsupportedVersion},
    {"PRI / HTTP/2.0\r\n\r\n", HeadError::kUnsupportedVersion},
    {"pri * HTTP/2.0\r\n\r\n", HeadError::kUnsupportedVersion},
    {"PRI * HTTP/2.1\r\n\r\n", HeadError::kUnsupportedVersion},

    // The request target.
    {"GET foo HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET ** HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET :x HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET 1http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET /a% HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET /a%g0 HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET /a%0g HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET /%%41 HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET /a%2?b HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET http://h/a%zz HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},

    // Header lines that are not "name: value".
    {"GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1.1\r\nHost: h\r\n: x\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n",
     HeadError::kBadRequest},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b: c\r\n\r\n",
     HeadError::kBadRequest},
    {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", HeadError::kBadRequest},

    // Host.
    {"GET / HTTP/1.1\r\n\r\n", HeadError::kMissingHost},
    {"GET / HTTP/1.2\r\nX: 1\r\n\r\n", HeadError::kMissingHost},
    {"PRI * HTTP/2.0\r\nX: 1\r\n\r\n", HeadError::kMissingHost},
    {"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1.0\r\nhost: a\r\nHOST: b\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::kMalformedHost},
    {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::kMalformedHost},
    {"GET / HTTP/1.1\r\nHost: user@h\r\n\r\n", HeadError::kMalformedHost},
    {"GET / HTTP/1.1\r\nHost: \"h\"\r\n\r\n", HeadError::kMalformedHost},
    {"GET / HTTP/1.1\r\nHost: h\xC3\xA9\r\n\r\n", HeadError::kMalformedHost},
    {"GET / HTTP/1.1\r\nHost: h\0x\r\n\r\n"sv, HeadError::kMalformedHost},
    {"GET / HTTP/1.0\r\nHost: a\tb\r\n\r\n", HeadError::kMalformedHost},
    {"GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n",
     HeadError::kHostNotAllowed},
    {"GET / HTTP/1.0\r\nHost: rebound.example:4021\r\n\r\n",
     HeadError::kHostNotAllowed},

    // Transfer-Encoding on 1.1.
    {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding},
    {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
     "Transfer-Encoding: chunked\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding},
    {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding},
    {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding},
    {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding},
    {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunkedx\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding},

    // Content-Length.
    {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
     "Content-Length: 6\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5 5\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: h\r\n"
     "Content-Length: 9223372036854775808\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: h\r\n"
     "Content-Length: 99999999999999999999999\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
     "Content-Length: x\r\n\r\n",
     HeadError::kBadRequest},

    // Field names must be tokens.
    {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n",
     HeadError::kInvalidHeaderName},
    {"GET / HTTP/1.1\r\nHost: h\r\nX-A : 1\r\n\r\n",
     HeadError::kInvalidHeaderName},
    {"GET / HTTP/1.1\r\nHost: h\r\nX@: y\r\n\r\n",
     HeadError::kInvalidHeaderName},
    {"GET / HTTP/1.1\r\nHost: h\r\nX(y): z\r\n\r\n",
     HeadError::kInvalidHeaderName},
    {"GET / HTTP/1.1\r\nHost: h\r\nX\x01: y\r\n\r\n",
     HeadError::kInvalidHeaderName},
    {"GET / HTTP/1.1\r\nHost: h\r\nCaf\xC3\xA9: y\r\n\r\n",
     HeadError::kInvalidHeaderName},

    // Field values must not hold control bytes other than the tab.
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"sv,
     HeadError::kInvalidHeaderValue},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x7F\r\n\r\n",
     HeadError::kInvalidHeaderValue},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n",
     HeadError::kInvalidHeaderValue},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\r\n\r\n",
     HeadError::kInvalidHeaderValue},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: \x1B[0m\r\n\r\n",
     HeadError::kInvalidHeaderValue},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x0B\r\n\r\n",
     HeadError::kInvalidHeaderValue},

    // A reading fault wins over every check.
    {"GET / HTTP/0.9\r\nNoColon\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/2.0\r\nContent-Length: x\r\n\r\n", HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding},
    {"GET / HTTP/1.1\r\nBad Name: x\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
     HeadError::kBadRequest},
    {"GET / HTTP/1.1\r\nHost: h\r\nX: \x01\r\nContent-Length: -1\r\n\r\n",
     HeadError::kBadRequest},
    {"GET / HTTP/1.1\r\nHost: a b\r\nHost: c\r\n\r\n", HeadError::kBadRequest},
    {"GET / HTTP/1.1\r\nX: \x01\r\nX: a\r\n b\r\n\r\n", HeadError::kBadRequest},

    // Among the reading faults: lines, then Host lines, then
    // Transfer-Encoding, then Content-Length.
    {"GET / HTTP/1.x\r\nTransfer-Encoding: gzip\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nNoColon\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n",
     HeadError::kBadRequest},
    {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n"
     "Transfer-Encoding: gzip\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding},

    // Among the checks: version, Host, names, values.
    {"GET / HTTP/2.0\r\n\r\n", HeadError::kUnsupportedVersion},
    {"GET / HTTP/0.9\r\nHost: a b\r\nBad Name: x\r\n\r\n",
     HeadError::kUnsupportedVersion},
    {"GET / HTTP/1.1\r\nBad Name: x\r\nY: \x01\r\n\r\n",
     HeadError::kMissingHost},
    {"GET / HTTP/1.1\r\nBad Name: x\r\nHost: a b\r\n\r\n",
     HeadError::kMalformedHost},
    {"GET / HTTP/1.1\r\nY: \x01\r\nHost: a\x01\r\n\r\n",
     HeadError::kMalformedHost},
    {"GET / HTTP/1.1\r\nHost: h\r\nY: \x01\r\nBad Name: x\r\n\r\n",
     HeadError::kInvalidHeaderName},
    {"GET / HTTP/1.1\r\nBad Name: x\r\nHost: a.example\r\n\r\n",
     HeadError::kHostNotAllowed},
};

TEST(ParseRequestHeadTest, Refuses) {
  for (const BadHead& c : kBadHeads) {
    SCOPED_TRACE(testing::Message() << "input " << Quoted(c.input));
    const HeadResult result = ParseRequestHead(c.input);
    ASSERT_FALSE(result.has_value()) << Describe(result);
    EXPECT_EQ(ErrorName(result.error()), ErrorName(c.error));
  }
}

struct HeadEndCase {
  std::string_view data;
  size_t end;
};

TEST(FindHeadEndTest, Table) {
  const HeadEndCase cases[] = {
      {"", 0},
      {"a", 0},
      {"a\r\n", 0},
      {"a\r\n\r", 0},
      {"a\n\rb", 0},
      {"a\r\r\n", 0},
      {"a\n\n", 3},
      {"a\r\n\r\n", 5},
      {"a\n\r\n", 4},
      {"a\r\n\n", 4},
      {"a\n\nb\n\n", 3},
      {"a\r\nb: c\r\n\r\nbody\r\n\r\n", 11},
      // An empty first line ends the head by itself, so that it can be
      // refused without waiting for more.
      {"\n", 1},
      {"\r\n", 2},
      {"\r\n\r\n", 2},
  };
  for (const HeadEndCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "data " << Quoted(c.data));
    EXPECT_EQ(FindHeadEnd(c.data, 0), c.end);
  }
}

// Complete heads, some with the start of a body or of the next request
// behind them, that the incremental properties below are checked on.
constexpr std::string_view kSplitInputs[] = {
    "GET / HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n",
    "POST /u?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n"
    "hello\r\n\r\nxy",
    "GET / HTTP/1.0\nUser-Agent: t\n\nGET / HTTP/1.0\n\n",
    "GET /a%20b HTTP/1.1\r\nHost: h\nX: 1\r\n\n\r\n",
    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n0\r\n\r\n",
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "GET / HTTP/1.1\r\n\r\nHost: late\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n",
    "GET foo HTTP/1.1\r\nHost: h\r\n\r\n",
    "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
};

// Fed growing prefixes, the reader must wait until the head's empty line is
// there and then give exactly what the whole input gives, whatever follows.
TEST(ParseRequestHeadTest, EveryPrefixWaitsThenAgrees) {
  for (std::string_view input : kSplitInputs) {
    SCOPED_TRACE(testing::Message() << "input " << Quoted(input));
    const HeadResult whole = ParseRequestHead(input);
    ASSERT_FALSE(!whole && whole.error() == HeadError::kIncomplete);
    const size_t head_size = FindHeadEnd(input, 0);
    ASSERT_GT(head_size, 0u);
    if (whole) {
      ASSERT_EQ(whole->size, head_size);
    }
    const std::string want = Describe(whole);
    for (size_t n = 0; n <= input.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "prefix length " << n);
      const HeadResult part = ParseRequestHead(input.substr(0, n));
      if (n < head_size) {
        EXPECT_EQ(Describe(part), "error kIncomplete");
      } else {
        EXPECT_EQ(Describe(part), want);
      }
    }
  }
}

// A reader that found no end in the bytes it had resumes with their count,
// and the search still sees an end marker ("\n\r\n") that straddles the old
// and the new bytes.
TEST(FindHeadEndTest, ResumedSearchAgreesWithFullScan) {
  for (std::string_view input : kSplitInputs) {
    SCOPED_TRACE(testing::Message() << "input " << Quoted(input));
    const size_t want = FindHeadEnd(input, 0);
    ASSERT_GT(want, 0u);
    for (size_t split = 0; split <= input.size(); ++split) {
      SCOPED_TRACE(testing::Message() << "split " << split);
      if (FindHeadEnd(input.substr(0, split), 0) != 0) {
        // The first part already holds the end, so the scan of it must
        // have found the same one.
        EXPECT_EQ(FindHeadEnd(input.substr(0, split), 0), want);
        continue;
      }
      EXPECT_EQ(FindHeadEnd(input, split), want);
    }
  }
}

}  // namespace
}  // namespace http
