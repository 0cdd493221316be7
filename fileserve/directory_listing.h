#ifndef VESKARA_FILESERVE_DIRECTORY_LISTING_H_
#define VESKARA_FILESERVE_DIRECTORY_LISTING_H_

#include <string_view>

#include "base/fd.h"
#include "http/response.h"

namespace fileserve {

// Answers with a bare "<pre>" list of links to the directory's entries,
// sorted by their bytes, directories marked with a trailing "/". A directory
// that cannot be read is logged and answered with a 500, never with a part
// of the list. `name` is the directory's name under the served root, for
// the log line.
void WriteDirectoryListing(http::Response& response, base::Fd directory,
                           std::string_view name);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_DIRECTORY_LISTING_H_
