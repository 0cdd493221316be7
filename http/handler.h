#ifndef VESKARA_HTTP_HANDLER_H_
#define VESKARA_HTTP_HANDLER_H_

#include "http/request.h"
#include "http/response.h"

namespace http {

// Answers one request by describing the response. Runs on an event loop
// thread, so it must not block on anything but the local file system, and
// it may run on several threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(const Request& request, Response& response) const = 0;
};

}  // namespace http

#endif  // VESKARA_HTTP_HANDLER_H_
