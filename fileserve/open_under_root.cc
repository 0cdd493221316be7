#include "fileserve/open_under_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace fileserve {
namespace {

using base::Unexpected;

// The system takes C strings: a name holding a NUL byte would silently open
// a shorter name, so it is refused as the invalid argument it is.
int StatName(const base::ShelfString& name, struct stat& st) {
  if (name.find('\0') != std::string::npos) return EINVAL;
  return stat(name.c_str(), &st) == 0 ? 0 : errno;
}

// The open failed with `failure`; a leading element that is no directory
// means the path does not exist at all. The full name is examined too, but
// a file there is no sign of absence: it exists and could not be opened
// (out of descriptors, a socket), which stays a server-side failure.
OpenFailure PrefixWalk(const base::ShelfString& name, OpenFailure failure) {
  for (size_t end = name.find('/');; end = name.find('/', end + 1)) {
    base::ShelfString prefix = name.substr(0, end);
    const bool leading = end != std::string::npos;
    if (!prefix.empty() && prefix.back() != '/') {
      struct stat st;
      if (StatName(prefix, st) != 0) return failure;
      if (leading && !S_ISDIR(st.st_mode)) return OpenFailure::kNotExist;
    }
    if (!leading) return failure;
  }
}

}  // namespace

base::ShelfString NameUnderRoot(std::string_view cleaned_path) {
  if (cleaned_path.starts_with('/')) cleaned_path.remove_prefix(1);
  return base::ShelfString(cleaned_path.empty() ? "." : cleaned_path);
}

namespace {

// Opens the name, or gives the errno of the failure.
base::ErrnoOr<base::Fd> OpenName(const base::ShelfString& name) {
  if (name.find('\0') != std::string::npos) return Unexpected(EINVAL);
  int fd = open(name.c_str(), http::kOpenFlags);
  if (fd < 0) return Unexpected(errno);
  return base::Fd(fd);
}

OpenFailure Classify(const base::ShelfString& name, int error) {
  OpenFailure failure = OpenFailureFromErrno(error);
  if (failure == OpenFailure::kOther) failure = PrefixWalk(name, failure);
  return failure;
}

}  // namespace

base::Expected<base::Fd, OpenFailure> OpenUnderRoot(
    std::string_view cleaned_path) {
  const base::ShelfString name = NameUnderRoot(cleaned_path);
  auto fd = OpenName(name);
  if (!fd) return Unexpected(Classify(name, fd.error()));
  return std::move(*fd);
}

base::Expected<http::SharedFile, OpenFailure> OpenShared(
    const http::OpenMemo::Phase& phase, std::string_view cleaned_path) {
  const base::ShelfString name = NameUnderRoot(cleaned_path);
  const http::OpenMemo::Result& found =
      phase.Find(name, [&name]() -> http::OpenMemo::Result {
        auto fd = OpenName(name);
        if (!fd) return Unexpected(fd.error());
        return http::Examine(std::move(*fd));
      });
  if (!found) return Unexpected(Classify(name, found.error()));
  return *found;
}

}  // namespace fileserve
