#ifndef VESKARA_HTTP_HANDLER_H_
#define VESKARA_HTTP_HANDLER_H_

#include "http/open_memo.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

// Answers one request by describing the response. Runs on an event loop
// thread, so it must not block on anything but the local file system, and
// it may run on several threads at once. Files it opens go through `phase`,
// which shares them with the other requests of the same serving phase and
// is not to be used once Serve has returned.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(const Request& request, Response& response,
                     const OpenMemo::Phase& phase) const = 0;

  // Appends the names that Serve is likely to open for `request`, so that
  // a loop that can open files in batches opens them with the others of
  // the phase before the handlers run. Only a hint: what Serve does not
  // find opened, it opens itself.
  virtual void Foresee(const Request& /*request*/,
                       OpenMemo::Names& /*names*/) const {}
};

}  // namespace http

#endif  // VESKARA_HTTP_HANDLER_H_
