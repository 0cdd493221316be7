#ifndef VESKARA_FILESERVE_FILE_TREE_HANDLER_H_
#define VESKARA_FILESERVE_FILE_TREE_HANDLER_H_

#include "httpserver/handler.h"

namespace fileserve {

// Serves the tree below the working directory, read-only and for every
// method alike: a file with its content, a directory with its index.html or
// else its listing, everything else with a redirect or an error response.
// Expects a path that the request router has cleaned.
class FileTreeHandler : public httpserver::Handler {
 public:
  void Serve(const httpserver::Request& request,
             httpserver::Response& response) const override;
};

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_FILE_TREE_HANDLER_H_
