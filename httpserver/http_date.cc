/*
 * Formats whole seconds as a UTC date line: gmtime_r splits them into calendar fields, which index
 * fixed English abbreviations for weekday and month.
 */
#include "httpserver/http_date.h"

#include <cstdio>

namespace httpserver {
namespace {

// Indexed by tm_wday, so 0 is Sunday.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatHttpDate(time_t seconds) {
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                        tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // n is the length snprintf wrote, 29 for a four-digit year.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace httpserver
