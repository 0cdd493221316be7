#ifndef VESKARA_FILESERVE_CLEAN_PATH_H_
#define VESKARA_FILESERVE_CLEAN_PATH_H_

#include <string_view>

#include "base/shelf_allocator.h"

namespace fileserve {

// The request router's path cleaning: makes the path absolute, folds runs of
// "/", drops "." elements and resolves ".." lexically without ever climbing
// above "/". A trailing "/" is kept when the input had one.
// CleanPath("/a/./b/") gives "/a/b/"; CleanPath("/a/../../b") gives "/b".
// Every request has its path cleaned, so the result comes off the
// thread's shelf.
base::ShelfString CleanPath(std::string_view path);

// The same resolution of an absolute path, but never with a trailing "/"
// unless the result is "/" itself: the name that is opened on disk. An empty
// or relative path is read as if it began with "/", as in CleanPath.
// CleanPathElements("/docs/") gives "/docs".
base::ShelfString CleanPathElements(std::string_view path);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_CLEAN_PATH_H_
