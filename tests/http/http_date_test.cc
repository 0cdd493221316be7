#include "http/http_date.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {
namespace {

// 1994-11-06 08:49:37 UTC, the instant of the examples in RFC 9110.
constexpr int64_t kRfcExample = 784111777;

struct DateCase {
  std::string_view text;
  std::optional<HttpInstant> want;  // nothing: unreadable
};

void CheckDates(const DateCase* begin, const DateCase* end) {
  for (const DateCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(testing::Message()
                 << "text " << testing::PrintToString(std::string(c->text)));
    const auto got = ParseHttpDate(c->text);
    if (!c->want) {
      EXPECT_FALSE(got.has_value())
          << "read as " << got->seconds << "." << got->nanoseconds;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->seconds, c->want->seconds);
    EXPECT_EQ(got->nanoseconds, c->want->nanoseconds);
  }
}

constexpr HttpInstant At(int64_t seconds, int32_t nanoseconds = 0) {
  return {seconds, nanoseconds};
}

TEST(ParseHttpDateTest, Table) {
  const DateCase cases[] = {
      // The three forms of the same instant.
      {"Sun, 06 Nov 1994 08:49:37 GMT", At(kRfcExample)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", At(kRfcExample)},
      {"Sun Nov  6 08:49:37 1994", At(kRfcExample)},
      {"Sun Nov 6 08:49:37 1994", At(kRfcExample)},
      {"Sun Nov 06 08:49:37 1994", At(kRfcExample)},
      {"Sunday, 06-Nov-94 08:49:37 UTC", At(kRfcExample)},

      // Names match without regard to case; "GMT" does not.
      {"sun, 06 nov 1994 08:49:37 GMT", At(kRfcExample)},
      {"SUN, 06 NOV 1994 08:49:37 GMT", At(kRfcExample)},
      {"SUNDAY, 06-nOv-94 08:49:37 GMT", At(kRfcExample)},
      {"sun nov  6 08:49:37 1994", At(kRfcExample)},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 Gmt", std::nullopt},

      // The day name must be one, but need not fit the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", At(kRfcExample)},
      {"Friday, 06-Nov-94 08:49:37 GMT", At(kRfcExample)},
      {"Sat Nov  6 08:49:37 1994", At(kRfcExample)},
      {"Sno, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sundae, 06-Nov-94 08:49:37 GMT", std::nullopt},

      // Each form with the other forms' day names, or full month names.
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 November 1994 08:49:37 GMT", std::nullopt},

      // A run of spaces stands for one space, but a space must be there and
      // nothing else counts as one.
      {"Sun,   06  Nov   1994  08:49:37   GMT", At(kRfcExample)},
      {"Sunday,   06-Nov-94    08:49:37  GMT", At(kRfcExample)},
      {"Sun   Nov   6   08:49:37    1994", At(kRfcExample)},
      {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37GMT", std::nullopt},
      {"Sun,\t06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 -Nov-94 08:49:37 GMT", std::nullopt},

      // Nothing may stand before or after the date.
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT ", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 ", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 19945", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},

      // Digit counts: the day of the first two forms and minutes and seconds
      // have exactly two, the hour one or two, the years their form's count.
      {"Sun, 06 Nov 1994 8:49:37 GMT", At(kRfcExample)},
      {"Sunday, 06-Nov-94 8:49:37 GMT", At(kRfcExample)},
      {"Sun Nov  6 8:49:37 1994", At(kRfcExample)},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 006 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 6-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 106 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 01994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun, 06 Nov 1994 008:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:9:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:7 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:370 GMT", std::nullopt},

      // Fractions of a second, in nanoseconds; digits past the ninth drop.
      {"Sun, 06 Nov 1994 08:49:37.5 GMT", At(kRfcExample, 500000000)},
      {"Sun, 06 Nov 1994 08:49:37,25 GMT", At(kRfcExample, 250000000)},
      {"Sun, 06 Nov 1994 08:49:37.000000001 GMT", At(kRfcExample, 1)},
      {"Sun, 06 Nov 1994 08:49:37.123456789 GMT", At(kRfcExample, 123456789)},
      {"Sun, 06 Nov 1994 08:49:37.1234567899 GMT", At(kRfcExample, 123456789)},
      {"Sunday, 06-Nov-94 08:49:37.5 GMT", At(kRfcExample, 500000000)},
      {"Sun Nov  6 08:49:37,75 1994", At(kRfcExample, 750000000)},
      {"Sun, 06 Nov 1994 08:49:37. GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37, GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37.x GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37:5 GMT", std::nullopt},

      // The two-digit years of the second form fall in 1969 to 2068.
      {"Wednesday, 01-Jan-69 00:00:00 GMT", At(-31536000)},
      {"Wednesday, 31-Dec-68 23:59:59 GMT", At(3124223999)},
      {"Saturday, 01-Jan-00 00:00:00 GMT", At(946684800)},
      {"Friday, 31-Dec-99 23:59:59 GMT", At(946684799)},
      {"Thursday, 01-Jan-70 00:00:00 GMT", At(0)},

      // Days must exist; leap days follow the Gregorian rules.
      {"Thu, 29 Feb 2024 00:00:00 GMT", At(1709164800)},
      {"Tue, 29 Feb 2000 12:00:00 GMT", At(951825600)},
      {"Thursday, 29-Feb-24 00:00:00 GMT", At(1709164800)},
      {"Thu Feb 29 00:00:00 2024", At(1709164800)},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Wednesday, 29-Feb-23 00:00:00 GMT", std::nullopt},
      {"Wed Feb 29 00:00:00 2023", std::nullopt},
      {"Wed, 30 Feb 2024 00:00:00 GMT", std::nullopt},
      {"Wed, 31 Apr 2024 00:00:00 GMT", std::nullopt},
      {"Wed, 31 Jun 2024 00:00:00 GMT", std::nullopt},
      {"Mon, 00 Jan 2024 00:00:00 GMT", std::nullopt},
      {"Mon, 32 Jan 2024 00:00:00 GMT", std::nullopt},
      {"Tue, 31 Dec 2024 00:00:00 GMT", At(1735603200)},

      // The clock's bounds.
      {"Sun, 06 Nov 1994 23:59:59 GMT", At(784166399)},
      {"Sun, 06 Nov 1994 00:00:00 GMT", At(784080000)},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 12:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 12:00:60 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 24:00:00 GMT", std::nullopt},
      {"Sun Nov  6 12:60:00 1994", std::nullopt},

      // Far from the epoch on either side.
      {"Mon, 01 Jan 0001 00:00:00 GMT", At(-62135596800)},
      {"Wed, 31 Dec 1969 23:59:59 GMT", At(-1)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", At(253402300799)},
  };
  CheckDates(std::begin(cases), std::end(cases));
}

// Over a long run of instants, stepping through days of every month and
// every hour, minute and second, each form reads back the instant written.
TEST(ParseHttpDateTest, EveryFormReadsBackWhatWasWritten) {
  constexpr time_t kStep = 86400 + 3600 + 60 + 1;
  constexpr time_t kStart = -31536000;  // 1969-01-01, the RFC 850 window
  constexpr time_t kEnd = 3124224000;   // 2069-01-01
  for (time_t t = kStart; t < kEnd; t += kStep) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char rfc850[64];
    char asctime[64];
    std::strftime(rfc850, sizeof rfc850, "%A, %d-%b-%y %H:%M:%S GMT", &tm);
    std::strftime(asctime, sizeof asctime, "%a %b %e %H:%M:%S %Y", &tm);
    for (const std::string& text :
         {FormatHttpDate(t), std::string(rfc850), std::string(asctime)}) {
      const auto got = ParseHttpDate(text);
      ASSERT_TRUE(got.has_value()) << text;
      ASSERT_EQ(got->seconds, t) << text;
      ASSERT_EQ(got->nanoseconds, 0) << text;
    }
  }
}

// Sets the process's local time zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// 1994-01-15 and 1994-07-15, 12:00:00 UTC: winter and summer in the north.
constexpr int64_t kWinterNoon = 758635200;
constexpr int64_t kSummerNoon = 774273600;
constexpr int64_t kHour = 3600;

// With US Eastern time as the local zone, given by a POSIX rule so that no
// zone files are needed.
TEST(ParseHttpDateTest, ZoneAbbreviationsWithEasternTime) {
  ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  const DateCase cases[] = {
      // The local zone's own names carry its offsets, also out of season.
      {"Saturday, 15-Jan-94 12:00:00 EST", At(kWinterNoon + 5 * kHour)},
      {"Friday, 15-Jul-94 12:00:00 EDT", At(kSummerNoon + 4 * kHour)},
      {"Saturday, 15-Jan-94 12:00:00 EDT", At(kWinterNoon + 4 * kHour)},
      {"Friday, 15-Jul-94 12:00:00 EST", At(kSummerNoon + 5 * kHour)},
      {"Saturday, 15-Jan-94 12:00:00.5 EST",
       At(kWinterNoon + 5 * kHour, 500000000)},

      // Every other abbreviation reads as UTC; so does an hour count.
      {"Saturday, 15-Jan-94 12:00:00 UTC", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 GMT", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 PST", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 CEST", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 ABCDT", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 WITT", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 ChST", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 MeST", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 WITA", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 GMT+3", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 GMT-11", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 GMT+0", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 GMT+23", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 +5", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 -05", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 -23", At(kWinterNoon)},

      // What is no abbreviation makes the date unreadable.
      {"Saturday, 15-Jan-94 12:00:00 est", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 Est", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 ES", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 ESTX", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 ABCDX", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 ABCDET", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 WIT1", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 GMT+24", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 GMT+", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 GMT3", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 GMT+123", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 +24", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 +", std::nullopt},
      {"Saturday, 15-Jan-94 12:00:00 UTC+1", std::nullopt},

      // The first and third forms ignore the local zone.
      {"Sat, 15 Jan 1994 12:00:00 GMT", At(kWinterNoon)},
      {"Sat Jan 15 12:00:00 1994", At(kWinterNoon)},
      {"Sat, 15 Jan 1994 12:00:00 EST", std::nullopt},
  };
  CheckDates(std::begin(cases), std::end(cases));
}

// The same with a zone read from the system's zone files.
TEST(ParseHttpDateTest, ZoneAbbreviationsWithBerlinTime) {
  struct stat st;
  if (stat("/usr/share/zoneinfo/Europe/Berlin", &st) != 0) {
    GTEST_SKIP() << "no zone files on this machine";
  }
  ScopedTimeZone zone("Europe/Berlin");
  const DateCase cases[] = {
      {"Saturday, 15-Jan-94 12:00:00 CET", At(kWinterNoon - 1 * kHour)},
      {"Friday, 15-Jul-94 12:00:00 CEST", At(kSummerNoon - 2 * kHour)},
      {"Saturday, 15-Jan-94 12:00:00 CEST", At(kWinterNoon - 2 * kHour)},
      {"Saturday, 15-Jan-94 12:00:00 EST", At(kWinterNoon)},
      {"Saturday, 15-Jan-94 12:00:00 UTC", At(kWinterNoon)},
  };
  CheckDates(std::begin(cases), std::end(cases));
}

TEST(FormatHttpDateTest, Table) {
  struct Case {
    time_t seconds;
    std::string_view date;
  };
  const Case cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seconds " << c.seconds);
    EXPECT_EQ(FormatHttpDate(c.seconds), c.date);
  }
}

// Over a long run of instants from 1900 to 2100, stepping through days of
// every month and every hour, minute and second, the date is the one the C
// library's broken-down time gives.
TEST(FormatHttpDateTest, AgreesWithTheCLibrary) {
  constexpr time_t kStep = 86400 + 3600 + 60 + 1;
  constexpr time_t kStart = -2208988800;  // 1900-01-01
  constexpr time_t kEnd = 4102444800;     // 2100-01-01
  for (time_t t = kStart; t < kEnd; t += kStep) {
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char expected[64];
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_EQ(FormatHttpDate(t), expected) << "seconds " << t;
  }
}

}  // namespace
}  // namespace http
