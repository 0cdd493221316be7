#include "http/http_date.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "base/ascii.h"

namespace http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The names as the reader matches them; letters of the text are lower-cased
// before they are compared.
constexpr std::string_view kShortDayNames[] = {"sun", "mon", "tue", "wed",
                                               "thu", "fri", "sat"};
constexpr std::string_view kFullDayNames[] = {
    "sunday",   "monday", "tuesday", "wednesday",
    "thursday", "friday", "saturday"};
constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr",
                                            "may", "jun", "jul", "aug",
                                            "sep", "oct", "nov", "dec"};

// Zone abbreviations that fit none of the letter patterns of the RFC 850
// reading but are in use all the same.
constexpr std::string_view kIrregularZones[] = {"ChST", "MeST", "WITA"};

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosecondsPerSecond = 1000000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int64_t year, int month) {
  constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDaysInMonth[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar. Computed by hand rather than with timegm, whose conversion goes
// through the C library's time zone state; of all the dates read, only an
// RFC 850 date with a zone other than "UTC" asks the local time zone.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  if (month <= 2) --year;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

struct Civil {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

// The inverse of DaysFromCivil.
Civil CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 +
                               day_of_era / 36524 - day_of_era / 146096) /
                              365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const int day =
      static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3
                                                        : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanoseconds = 0;
};

// The instant of a date as written, read as UTC; nothing when the date or
// the time does not exist. `month` counts from 0 for January.
std::optional<HttpInstant> ToInstant(int64_t year, int month, int day,
                                     const TimeOfDay& time) {
  if (day < 1 || day > DaysInMonth(year, month + 1)) return std::nullopt;
  if (time.hour > 23 || time.minute > 59 || time.second > 59) {
    return std::nullopt;
  }
  const int64_t days = DaysFromCivil(year, month + 1, day);
  return HttpInstant{
      days * kSecondsPerDay + time.hour * 3600 + time.minute * 60 + time.second,
      time.nanoseconds};
}

// The text of a date not yet read; each reader consumes one piece from its
// front, or nothing when the piece is not there.
class DateText {
 public:
  explicit DateText(std::string_view text) : rest_(text) {}

  bool AtEnd() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

  // Consumes `literal` when the text begins with exactly these bytes.
  bool Literal(std::string_view literal) {
    if (!rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  // Consumes a run of one or more spaces, which stands wherever a date form
  // writes one.
  bool Spaces() {
    size_t n = 0;
    while (n < rest_.size() && rest_[n] == ' ') ++n;
    rest_.remove_prefix(n);
    return n > 0;
  }

  // Consumes as many decimal digits as there are, up to `max`; nothing when
  // there are fewer than `min`.
  std::optional<int> Number(size_t min, size_t max) {
    size_t n = 0;
    int value = 0;
    while (n < max && n < rest_.size() && IsDigit(rest_[n])) {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    rest_.remove_prefix(n);
    return value;
  }

  // Consumes one of `names` (written in lower case), matched without regard
  // to ASCII case, and gives its index.
  std::optional<int> Name(std::span<const std::string_view> names) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string_view name = names[i];
      if (rest_.size() < name.size()) continue;
      bool equal = true;
      for (size_t k = 0; k < name.size() && equal; ++k) {
        equal = base::AsciiLower(rest_[k]) == name[k];
      }
      if (!equal) continue;
      rest_.remove_prefix(name.size());
      return static_cast<int>(i);
    }
    return std::nullopt;
  }

  // Consumes the time of day, "8:49:37" or "08:49:37.25": hours of one or
  // two digits, minutes and seconds of two, and an optional fraction of a
  // second introduced by "." or ",". Digits of the fraction beyond the
  // ninth are below a nanosecond and dropped.
  std::optional<TimeOfDay> Time() {
    DateText t = *this;
    TimeOfDay time;
    const std::optional<int> hour = t.Number(1, 2);
    if (!hour || !t.Literal(":")) return std::nullopt;
    const std::optional<int> minute = t.Number(2, 2);
    if (!minute || !t.Literal(":")) return std::nullopt;
    const std::optional<int> second = t.Number(2, 2);
    if (!second) return std::nullopt;
    if (t.Literal(".") || t.Literal(",")) {
      size_t n = 0;
      int32_t scale = kNanosecondsPerSecond;
      while (n < t.rest_.size() && IsDigit(t.rest_[n])) {
        if (scale > 1) {
          scale /= 10;
          time.nanoseconds += (t.rest_[n] - '0') * scale;
        }
        ++n;
      }
      if (n == 0) return std::nullopt;
      t.rest_.remove_prefix(n);
    }
    time.hour = *hour;
    time.minute = *minute;
    time.second = *second;
    *this = t;
    return time;
  }

 private:
  std::string_view rest_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT", read as UTC.
std::optional<HttpInstant> ParseImfFixdate(std::string_view text) {
  DateText t(text);
  if (!t.Name(kShortDayNames) || !t.Literal(",") || !t.Spaces()) {
    return std::nullopt;
  }
  const std::optional<int> day = t.Number(2, 2);
  if (!day || !t.Spaces()) return std::nullopt;
  const std::optional<int> month = t.Name(kMonthNames);
  if (!month || !t.Spaces()) return std::nullopt;
  const std::optional<int> year = t.Number(4, 4);
  if (!year || !t.Spaces()) return std::nullopt;
  const std::optional<TimeOfDay> time = t.Time();
  // RFC 9110 section 5.6.7 spells the zone "GMT", case-sensitively.
  if (!time || !t.Spaces() || !t.Literal("GMT") || !t.AtEnd()) {
    return std::nullopt;
  }
  return ToInstant(*year, *month, *day, *time);
}

// Reads an hour count of 0 to 23 in one or two digits that makes up the
// whole text.
bool IsHourCount(std::string_view text) {
  DateText t(text);
  const std::optional<int> hours = t.Number(1, 2);
  return hours && *hours <= 23 && t.AtEnd();
}

// True for the zone abbreviations the RFC 850 reading accepts.
bool IsZoneAbbreviation(std::string_view zone) {
  for (std::string_view irregular : kIrregularZones) {
    if (zone == irregular) return true;
  }
  if (!zone.empty() && (zone.front() == '+' || zone.front() == '-')) {
    return IsHourCount(zone.substr(1));
  }
  if (zone.starts_with("GMT") && zone.size() > 3 &&
      (zone[3] == '+' || zone[3] == '-')) {
    return IsHourCount(zone.substr(4));
  }
  for (char c : zone) {
    if (!IsUpper(c)) return false;
  }
  return zone.size() == 3 ||
         ((zone.size() == 4 || zone.size() == 5) && zone.back() == 'T');
}

// The offset from UTC, in seconds, with which the local time zone uses the
// abbreviation near the given instant. A zone names its standard and its
// daylight saving offsets at different times of the year, so the instants
// half a year away are asked too.
std::optional<int64_t> LocalZoneOffset(std::string_view zone,
                                       int64_t near_seconds) {
  constexpr int64_t kHalfYear = 183 * kSecondsPerDay;
  for (int64_t shift : {int64_t{0}, -kHalfYear, kHalfYear}) {
    const time_t probe = static_cast<time_t>(near_seconds + shift);
    std::tm tm{};
    if (localtime_r(&probe, &tm) == nullptr || tm.tm_zone == nullptr) {
      continue;
    }
    if (zone == tm.tm_zone) return static_cast<int64_t>(tm.tm_gmtoff);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year and a zone
// abbreviation, read with the local zone's offset where the local zone uses
// that abbreviation.
std::optional<HttpInstant> ParseRfc850(std::string_view text) {
  DateText t(text);
  if (!t.Name(kFullDayNames) || !t.Literal(",") || !t.Spaces()) {
    return std::nullopt;
  }
  const std::optional<int> day = t.Number(2, 2);
  if (!day || !t.Literal("-")) return std::nullopt;
  const std::optional<int> month = t.Name(kMonthNames);
  if (!month || !t.Literal("-")) return std::nullopt;
  const std::optional<int> year = t.Number(2, 2);
  if (!year || !t.Spaces()) return std::nullopt;
  const std::optional<TimeOfDay> time = t.Time();
  if (!time || !t.Spaces()) return std::nullopt;
  const std::string_view zone = t.rest();
  if (!IsZoneAbbreviation(zone)) return std::nullopt;
  // RFC 850 years are read into the window 1969 to 2068.
  const int full_year = *year >= 69 ? 1900 + *year : 2000 + *year;
  std::optional<HttpInstant> instant =
      ToInstant(full_year, *month, *day, *time);
  if (!instant || zone == "UTC") return instant;
  if (std::optional<int64_t> offset = LocalZoneOffset(zone, instant->seconds)) {
    instant->seconds -= *offset;
  }
  return instant;
}

// "Sun Nov  6 08:49:37 1994", read as UTC.
std::optional<HttpInstant> ParseAsctime(std::string_view text) {
  DateText t(text);
  if (!t.Name(kShortDayNames) || !t.Spaces()) return std::nullopt;
  const std::optional<int> month = t.Name(kMonthNames);
  // The run of spaces also takes the padding in front of a one-digit day.
  if (!month || !t.Spaces()) return std::nullopt;
  const std::optional<int> day = t.Number(1, 2);
  if (!day || !t.Spaces()) return std::nullopt;
  const std::optional<TimeOfDay> time = t.Time();
  if (!time || !t.Spaces()) return std::nullopt;
  const std::optional<int> year = t.Number(4, 4);
  if (!year || !t.AtEnd()) return std::nullopt;
  return ToInstant(*year, *month, *day, *time);
}

}  // namespace

HttpDateText::HttpDateText(time_t seconds) {
  const int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const int64_t of_day = seconds - days * kSecondsPerDay;
  const Civil date = CivilFromDays(days);
  if (date.year < 0 || date.year > 9999) {
    // Outside four-digit years the C library's rendering is as good as any;
    // no file or clock of this century gets here.
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    int n = std::snprintf(text_, sizeof text_,
                          "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    size_ = static_cast<size_t>(n);
    return;
  }
  // Written by hand: this runs for the "Date" of every response and again
  // for the "Last-Modified" of a file or listing, and the C library's
  // formatting and broken-down time cost more than the rest of the head
  // together.
  char* buf = text_;
  auto two = [](char* at, int64_t value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  std::memcpy(buf, kDays[FloorMod(days + 4, 7)], 3);  // 1970-01-01: Thursday
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, date.day);
  buf[7] = ' ';
  std::memcpy(buf + 8, kMonths[date.month - 1], 3);
  buf[11] = ' ';
  two(buf + 12, date.year / 100);
  two(buf + 14, date.year % 100);
  buf[16] = ' ';
  two(buf + 17, of_day / 3600);
  buf[19] = ':';
  two(buf + 20, of_day / 60 % 60);
  buf[22] = ':';
  two(buf + 23, of_day % 60);
  std::memcpy(buf + 25, " GMT", 4);
  size_ = 29;
}

void AppendHttpDate(std::string& out, time_t seconds) {
  out += HttpDateText(seconds).view();
}

std::string FormatHttpDate(time_t seconds) {
  return std::string(HttpDateText(seconds).view());
}

base::Expected<HttpInstant, HttpDateError> ParseHttpDate(
    std::string_view text) {
  if (std::optional<HttpInstant> instant = ParseImfFixdate(text)) {
    return *instant;
  }
  if (std::optional<HttpInstant> instant = ParseRfc850(text)) return *instant;
  if (std::optional<HttpInstant> instant = ParseAsctime(text)) return *instant;
  return base::Unexpected(HttpDateError::kUnreadable);
}

}  // namespace http
