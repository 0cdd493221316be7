#ifndef VESKARA_HTTP_OPEN_FILE_H_
#define VESKARA_HTTP_OPEN_FILE_H_

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "base/fd.h"

namespace http {

// A file opened for a request, with what examining it found. Responses that
// share an open share this object; its descriptor is closed when the last of
// them is complete. It never leaves the event loop that opened it.
struct OpenFile {
  base::Fd fd;
  struct stat info {};
  // The whole content of a small file, read once for all the responses that
  // send it; empty until the first of them needs it.
  std::optional<std::string> content;
};

using SharedFile = std::shared_ptr<OpenFile>;

}  // namespace http

#endif  // VESKARA_HTTP_OPEN_FILE_H_
