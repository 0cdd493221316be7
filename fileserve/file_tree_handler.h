#ifndef VESKARA_FILESERVE_FILE_TREE_HANDLER_H_
#define VESKARA_FILESERVE_FILE_TREE_HANDLER_H_

#include "http/handler.h"
#include "mediatype/media_type_table.h"

namespace fileserve {

// Serves the tree below the working directory, read-only and for every
// method alike: a file with its content, a directory with its index.html or
// else its listing, everything else with a redirect or an error response.
// Expects a path that the request router has cleaned.
class FileTreeHandler : public http::Handler {
 public:
  // Files take their media types from `media_types`, which must outlive the
  // handler.
  explicit FileTreeHandler(const mediatype::LazyMediaTypeTable& media_types)
      : media_types_(media_types) {}

  void Serve(const http::Request& request, http::Response& response,
             const http::OpenMemo::Phase& phase) const override;
  void Foresee(const http::Request& request,
               http::OpenMemo::Names& names) const override;

 private:
  const mediatype::LazyMediaTypeTable& media_types_;
};

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_FILE_TREE_HANDLER_H_
