#ifndef VESKARA_BASE_YEAR_ONE_H_
#define VESKARA_BASE_YEAR_ONE_H_

#include <ctime>

namespace base {

// 0001-01-01 00:00:00 UTC in seconds since the Unix epoch: the zero instant,
// which a time that nobody set may read as.
inline constexpr time_t kYearOne = -62135596800;

}  // namespace base

#endif  // VESKARA_BASE_YEAR_ONE_H_
