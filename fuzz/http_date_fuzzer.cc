// Reads arbitrary text as an HTTP date. An instant that reads must survive
// the trip through the form the server writes, or "Last-Modified" values
// would fail to compare equal when clients send them back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "http/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto instant = http::ParseHttpDate(input);
  if (!instant) return 0;
  if (instant->nanoseconds < 0 || instant->nanoseconds >= 1'000'000'000) {
    abort();
  }

  const std::string written =
      http::FormatHttpDate(static_cast<time_t>(instant->seconds));
  const auto again = http::ParseHttpDate(written);
  if (!again || again->seconds != instant->seconds || again->nanoseconds != 0) {
    abort();
  }
  return 0;
}
