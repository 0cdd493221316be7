/*
 * Writes a file's modification time, in whole seconds, as Last-Modified, unless the time is unset.
 */
#include "fileserve/last_modified.h"

#include "base/year_one.h"
#include "http/http_date.h"

namespace fileserve {

bool IsUnsetTime(const timespec& time) {
  return time.tv_nsec == 0 &&
         (time.tv_sec == 0 || time.tv_sec == base::kYearOne);
}

void SetLastModified(http::Response& response, const timespec& time) {
  // Returning here leaves any Last-Modified set earlier in place.
  if (IsUnsetTime(time)) return;
  response.SetHeader("Last-Modified", http::HttpDateText(time.tv_sec).view());
}

}  // namespace fileserve
