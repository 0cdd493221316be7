#ifndef VESKARA_HTTP_REQUEST_H_
#define VESKARA_HTTP_REQUEST_H_

#include <cstdint>

#include "base/shelf_allocator.h"
#include "http/header_fields.h"

namespace http {

// A request as a handler sees it. The body is the connection's business:
// handlers that want it read ask through the response. Its text lives as
// long as the exchange, so it comes off the thread's shelf.
struct Request {
  base::ShelfString method;     // as received, case kept
  base::ShelfString target;     // the request target as received
  base::ShelfString path;       // the URL's path, percent-escapes resolved
  base::ShelfString raw_query;  // the text after "?", undecoded
  int major = 1;
  int minor = 1;
  HeaderFields header;  // canonical names; "Host" removed
  // The declared body length: 0 when there is no body, -1 for a chunked body
  // whose length nobody knows in advance.
  int64_t content_length = 0;

  bool AtLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
  // The opening line of HTTP/2 ("PRI * HTTP/2.0") sent to this HTTP/1 port.
  bool IsHttp2Preface() const {
    return method == "PRI" && target == "*" && major == 2 && minor == 0;
  }
};

}  // namespace http

#endif  // VESKARA_HTTP_REQUEST_H_
