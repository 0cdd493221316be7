#ifndef VESKARA_FILESERVE_LAST_MODIFIED_H_
#define VESKARA_FILESERVE_LAST_MODIFIED_H_

#include <ctime>

#include "http/response.h"

namespace fileserve {

// True for a modification time that says nothing: the zero instant of year 1
// or exactly the Unix epoch, as file systems without times report them.
bool IsUnsetTime(const timespec& time);

// Sets "Last-Modified" to the time, its fraction of a second dropped, unless
// the time is unset.
void SetLastModified(http::Response& response, const timespec& time);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_LAST_MODIFIED_H_
