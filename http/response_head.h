#ifndef VESKARA_HTTP_RESPONSE_HEAD_H_
#define VESKARA_HTTP_RESPONSE_HEAD_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace http {

// How a described response goes on the wire, decided before its head is
// written.
struct Framing {
  int status = 200;
  // The body's length: the handler's "Content-Length", or the server's
  // count for a small written body or a file body; -1 when unknown.
  int64_t length = -1;
  bool server_length = false;  // the server writes "Content-Length" itself
  bool chunked = false;        // the body goes in chunks (HTTP/1.1 only)
  bool closing = false;        // the connection ends after this response
  // The drain found more body than it reads: "Connection: close" whatever
  // the version.
  bool body_too_large = false;
};

// The first decision: status, length and chunking, and whether the request
// or the handler end the connection. The caller adds what reading the
// request body finds out (closing, body_too_large).
Framing DecideFraming(const Request& request, const Response& response);

// The head's bytes: the status line, the handler's fields sorted by name
// (line breaks in values turned into spaces, names that are no token
// dropped, length fields dropped where the status forbids a body), then
// "Date" (unless the handler set one), "Content-Length", "Connection" and
// "Transfer-Encoding" as the framing says, and the empty line. A closing
// answer to HTTP/1.1 says "Connection: close"; a lasting answer to an
// HTTP/1.0 keep-alive request says "Connection: keep-alive".
std::string FormatResponseHead(const Request& request, const Response& response,
                               const Framing& framing, time_t now);
// The same, appended to `out`, so that a body can follow in one buffer.
void AppendResponseHead(std::string& out, const Request& request,
                        const Response& response, const Framing& framing,
                        time_t now);

// The answer to a head that cannot be served, written without a handler:
// always "HTTP/1.1", the code's status text with ": " and `reason` after it
// when there is one, a plain-text type and "Connection: close" but no
// "Date" and no length, then `body`, or the status text when that is
// empty. EarlyResponse(400, "missing required Host header", "") ends with
// the body "400 Bad Request: missing required Host header".
std::string EarlyResponse(int code, std::string_view reason,
                          std::string_view body);

}  // namespace http

#endif  // VESKARA_HTTP_RESPONSE_HEAD_H_
