#ifndef VESKARA_FILESERVE_REQUEST_ROUTER_H_
#define VESKARA_FILESERVE_REQUEST_ROUTER_H_

#include "http/handler.h"

namespace fileserve {

// The server's handler: answers "OPTIONS *", refuses other "*" requests,
// redirects paths that are not clean to their clean form, and hands the rest
// to the one route "/". Logs a warning for queries that hold ";".
class RequestRouter : public http::Handler {
 public:
  // The route must outlive the router.
  explicit RequestRouter(const http::Handler& root) : root_(root) {}

  void Serve(const http::Request& request, http::Response& response,
             const http::OpenMemo::Phase& phase) const override;
  // What the route foresees for a path it would hand over; a path that is
  // not clean, foreseen too, only costs an open that nobody uses.
  void Foresee(const http::Request& request,
               http::OpenMemo::Names& names) const override {
    if (request.target != "*" && request.path.starts_with('/')) {
      root_.Foresee(request, names);
    }
  }

 private:
  void Route(const http::Request& request, http::Response& response,
             const http::OpenMemo::Phase& phase) const;

  const http::Handler& root_;
};

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_REQUEST_ROUTER_H_
