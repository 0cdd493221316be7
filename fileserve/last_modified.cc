#include "fileserve/last_modified.h"

#include "http/http_date.h"

namespace fileserve {

bool IsUnsetTime(const timespec& time) {
  // 0001-01-01 00:00:00 UTC in seconds since the Unix epoch.
  constexpr time_t kYearOne = -62135596800;
  return time.tv_nsec == 0 && (time.tv_sec == 0 || time.tv_sec == kYearOne);
}

void SetLastModified(http::Response& response, const timespec& time) {
  if (IsUnsetTime(time)) return;
  response.SetHeader("Last-Modified", http::FormatHttpDate(time.tv_sec));
}

}  // namespace fileserve
