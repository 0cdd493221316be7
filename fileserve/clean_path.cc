#include "fileserve/clean_path.h"

#include <cstddef>
#include <string_view>

namespace fileserve {
namespace {

// Steps 1 to 3 of the path cleaning in one pass over `path`: the result
// always begins with "/" and never ends with "/" unless it is "/" itself.
// `extra` more bytes are reserved so that the caller can append a trailing
// "/" without a second allocation.
base::ShelfString ResolveElements(std::string_view path, std::size_t extra) {
  base::ShelfString out;
  // The result is "/" followed by elements of `path`, each of which was
  // preceded by a "/" in `path` or stands first in a relative path, so it is
  // never longer than `path` plus the leading "/".
  out.reserve(path.size() + 1 + extra);
  out.push_back('/');

  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;  // A run of "/" counts as one separator.
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    i = end;

    if (element == ".") continue;
    if (element == "..") {
      // The result is rooted and never holds "..", so the nearest preceding
      // element is simply the last one; at the root there is none to drop.
      const std::size_t last_slash = out.rfind('/');
      out.resize(last_slash == 0 ? 1 : last_slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(element);
  }
  return out;
}

}  // namespace

base::ShelfString CleanPath(std::string_view path) {
  // Steps 1 and 2 ("" becomes "/", a relative path gets "/" in front) need no
  // copy: the resolution below starts every result with "/" and reads a
  // missing leading "/" as present. Prepending "/" never changes the last
  // byte of a non-empty path, and the empty path resolves to "/", which step 4
  // leaves alone.
  base::ShelfString out = ResolveElements(path, 1);
  if (!path.empty() && path.back() == '/' && out.size() > 1) {
    out.push_back('/');
  }
  return out;
}

base::ShelfString CleanPathElements(std::string_view path) {
  return ResolveElements(path, 0);
}

}  // namespace fileserve
