#ifndef VESKARA_FILESERVE_REQUEST_ROUTER_H_
#define VESKARA_FILESERVE_REQUEST_ROUTER_H_

#include "httpserver/handler.h"

namespace fileserve {

// The server's handler: answers "OPTIONS *", refuses other "*" requests,
// redirects paths that are not clean to their clean form, and hands the rest
// to the one route "/". Logs a warning for queries that hold ";".
class RequestRouter : public httpserver::Handler {
 public:
  // The route must outlive the router.
  explicit RequestRouter(const httpserver::Handler& root) : root_(root) {}

  void Serve(const httpserver::Request& request,
             httpserver::Response& response) const override;

 private:
  void Route(const httpserver::Request& request,
             httpserver::Response& response) const;

  const httpserver::Handler& root_;
};

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_REQUEST_ROUTER_H_
