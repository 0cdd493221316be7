#ifndef VESKARA_HTTP_REQUEST_HEAD_H_
#define VESKARA_HTTP_REQUEST_HEAD_H_

#include <cstddef>
#include <string_view>

#include "base/expected.h"
#include "http/request.h"

namespace http {

// Why a request head cannot be served. Each value selects one early response.
enum class HeadError {
  kIncomplete,                   // no empty line yet: read more
  kBadRequest,                   // malformed: the plain 400
  kUnsupportedTransferEncoding,  // 501
  kUnsupportedVersion,           // 505
  kMissingHost,                  // 400 with a reason
  kMalformedHost,                // 400 with a reason
  kHostNotAllowed,               // 421 with a reason
  kInvalidHeaderName,            // 400 with a reason
  kInvalidHeaderValue,           // 400 with a reason
};

struct ParsedHead {
  Request request;
  size_t size = 0;  // bytes of the head, its empty line included
  // Both "Content-Length" and a chunked "Transfer-Encoding": the body is
  // read as chunked, and the connection must close after the response.
  bool framing_conflict = false;
};

// Offset just past the empty line that ends a head within `data`, or 0 when
// there is none yet. Lines end with LF, optionally preceded by CR. `scanned`
// is how many bytes of `data` an earlier search found no end in (0 at
// first); the search resumes a few bytes before that point, where an end
// that straddles the old and the new bytes may begin, so that a reader that
// feeds growing prefixes scans hardly any byte twice.
size_t FindHeadEnd(std::string_view data, size_t scanned);

// Parses one request head (request line and header fields, RFC 9112
// sections 3 and 5) from the start of `data`. Gives kIncomplete until
// the head's empty line is there, so any split of the bytes yields the same
// result once they have all arrived. On success "Host" has been checked and
// removed, header names are canonical, "Transfer-Encoding" is settled (only
// a lone "chunked" on HTTP/1.1; dropped on HTTP/1.0) and content_length is
// the declared body length.
base::Expected<ParsedHead, HeadError> ParseRequestHead(std::string_view data);

}  // namespace http

#endif  // VESKARA_HTTP_REQUEST_HEAD_H_
