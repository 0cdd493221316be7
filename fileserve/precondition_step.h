#ifndef VESKARA_FILESERVE_PRECONDITION_STEP_H_
#define VESKARA_FILESERVE_PRECONDITION_STEP_H_

#include <ctime>
#include <string_view>

#include "fileserve/condition.h"
#include "http/request.h"
#include "http/response.h"

namespace fileserve {

// What the precondition step leaves to the rest of a file response.
struct PreconditionOutcome {
  // A 304 or 412 has been written; nothing more may be.
  bool done = false;
  // The "Range" value to honour: empty when the request has none or its
  // "If-Range" failed. Points into the request.
  std::string_view range;
};

// Weighs "If-Match", "If-Unmodified-Since", "If-None-Match",
// "If-Modified-Since" and "If-Range" against the file's modification time,
// in the order of RFC 9110 section 13.2.2.
PreconditionOutcome RunPreconditionStep(http::Response& response,
                                        const http::Request& request,
                                        const timespec& modified);

// The "If-Modified-Since" rule alone (kFalse means not modified); for
// directories the only condition looked at.
Condition CheckIfModifiedSince(const http::Request& request,
                               const timespec& modified);

// Writes 304 Not Modified: no body, no "Content-Type" or "Content-Length".
void WriteNotModified(http::Response& response);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_PRECONDITION_STEP_H_
