#ifndef VESKARA_FILESERVE_OPEN_FAILURE_H_
#define VESKARA_FILESERVE_OPEN_FAILURE_H_

#include <string_view>

namespace fileserve {

// Why a path under the served root could not be opened or examined.
enum class OpenFailure {
  kNotExist,    // no such file or directory
  kPermission,  // permission denied, or operation not permitted
  kOther,       // anything else: a loop, a name too long, a NUL byte, ...
};

// The kind of an errno value from open or stat.
OpenFailure OpenFailureFromErrno(int error);

// The error response that answers a failure kind.
struct FailureAnswer {
  int status;
  std::string_view message;
};
// MapOpenFailure(OpenFailure::kNotExist) gives {404, "404 page not found"}.
FailureAnswer MapOpenFailure(OpenFailure failure);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_OPEN_FAILURE_H_
