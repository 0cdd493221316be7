#ifndef VESKARA_HTTP_HTTP_DATE_H_
#define VESKARA_HTTP_HTTP_DATE_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace http {

// The IMF-fixdate of RFC 9110 section 5.6.7 for a time in whole seconds
// since the Unix epoch, 29 characters for the years 0 to 9999:
// FormatHttpDate(784111777) gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(time_t seconds);
// The same, appended to `out`.
void AppendHttpDate(std::string& out, time_t seconds);

// The same, held in place, for a caller that copies it on (into a header
// field) and needs no string of its own.
class HttpDateText {
 public:
  explicit HttpDateText(time_t seconds);
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[64];  // years of any width
  size_t size_;
};

// An instant read from a request: whole seconds since the Unix epoch and the
// fraction of a second the text carried, in nanoseconds.
struct HttpInstant {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  friend auto operator<=>(const HttpInstant&, const HttpInstant&) = default;
};

enum class HttpDateError { kUnreadable };

// Reads a date in any of the three forms of RFC 9110 section 5.6.7, tried
// in this order: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Day and month names match without regard to
// case, runs of spaces stand for one, a fraction after the seconds counts,
// and the day must exist. A zone abbreviation of the RFC 850 form that the
// local time zone uses is read with that zone's offset; any other reads as
// UTC.
base::Expected<HttpInstant, HttpDateError> ParseHttpDate(std::string_view text);

}  // namespace http

#endif  // VESKARA_HTTP_HTTP_DATE_H_
