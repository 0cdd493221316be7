/*
 * Sorts errno values from opening a path into three failure kinds and maps each kind to the status
 * and message of its error response.
 */
#include "fileserve/open_failure.h"

#include <cerrno>

namespace fileserve {

OpenFailure OpenFailureFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return OpenFailure::kNotExist;
    case EACCES:
    case EPERM:
      return OpenFailure::kPermission;
    // ENOTDIR and every other errno land here.
    default:
      return OpenFailure::kOther;
  }
}

FailureAnswer MapOpenFailure(OpenFailure failure) {
  switch (failure) {
    case OpenFailure::kNotExist:
      return {404, "404 page not found"};
    case OpenFailure::kPermission:
      return {403, "403 Forbidden"};
    case OpenFailure::kOther:
      break;
  }
  return {500, "500 Internal Server Error"};
}

}  // namespace fileserve
