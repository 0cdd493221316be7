#ifndef VESKARA_HTTP_BODY_SOURCE_H_
#define VESKARA_HTTP_BODY_SOURCE_H_

#include <string>

#include "base/turn_budget.h"

namespace http {

class Response;

// A body that is made while it is sent, a turn's share at a time, so that
// a long one (the listing of a huge directory) neither holds its event loop
// for long nor sits whole in memory. The connection calls Prepare until the
// head can be written, then Produce until the body is complete, letting
// other connections run whenever `turn` is spent.
class BodySource {
 public:
  enum class Prepared {
    kMore,      // call again
    kReady,     // the response's status and fields are final; the body follows
    kReplaced,  // the response has become another, with a body of its own
                // (bytes written, a file or a multipart body)
  };

  virtual ~BodySource() = default;

  // Does the work that must come before the head, which may still decide
  // the status, fields and body of `response`, until it is done (kReady or
  // kReplaced) or `turn` is spent (kMore). The request that the handler
  // answered is still there meanwhile, so the source may keep views into it
  // for these steps (but not for Produce).
  virtual Prepared Prepare(Response& response, base::TurnBudget& turn) = 0;
  // Appends the body to `out` until it is complete (true) or `turn` is
  // spent (false).
  virtual bool Produce(std::string& out, base::TurnBudget& turn) = 0;
};

}  // namespace http

#endif  // VESKARA_HTTP_BODY_SOURCE_H_
