#ifndef VESKARA_FILESERVE_OPEN_UNDER_ROOT_H_
#define VESKARA_FILESERVE_OPEN_UNDER_ROOT_H_

#include <string_view>

#include "base/expected.h"
#include "base/fd.h"
#include "base/shelf_allocator.h"
#include "fileserve/open_failure.h"
#include "http/open_file.h"
#include "http/open_memo.h"

namespace fileserve {

// The name under the served root for a cleaned request path: "." for "/",
// otherwise the path without its leading "/" ("/docs/a.txt" gives
// "docs/a.txt").
base::ShelfString NameUnderRoot(std::string_view cleaned_path);

// Opens a cleaned request path beneath the working directory for reading,
// following symbolic links. The descriptor is close-on-exec and
// non-blocking, so that a named pipe in the tree cannot stall a loop.
//
// Failures other than not-exist and permission are looked at once more: when
// some leading element of the path exists but is not a directory, the path
// simply does not exist ("a.txt/more" gives kNotExist, not kOther).
base::Expected<base::Fd, OpenFailure> OpenUnderRoot(
    std::string_view cleaned_path);

// The same open, examined with fstat, through the memo of the serving
// phase: the requests of one phase that ask for one path share one open.
base::Expected<http::SharedFile, OpenFailure> OpenShared(
    const http::OpenMemo::Phase& phase, std::string_view cleaned_path);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_OPEN_UNDER_ROOT_H_
