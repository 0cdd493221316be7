/*
 * Pins three formatters by tables of inputs and expected strings: log lines built from a
 * broken-down local time and a message, HTTP dates built from seconds since 1970, and retry delays
 * and errno descriptions. One more test sweeps two centuries of instants and holds each HTTP date
 * to the C library's strftime of gmtime_r.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

#include "httpserver/error_text.h"
#include "httpserver/http_date.h"
#include "httpserver/logger.h"
#include "httpserver/server.h"

namespace httpserver {
namespace {

std::tm LocalTime(int year, int month, int day, int hour, int minute,
                  int second) {
  // Value-initialised, so the fields not set here (weekday, day of year, daylight flag) stay zero;
  // nothing normalises the others, so a year such as 987 or 12345 reaches FormatLogLine as given.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatLogLineTest, Table) {
  struct Case {
    std::tm time;
    std::string_view message;
    std::string_view line;
  };
  const std::tm start = LocalTime(2024, 3, 9, 7, 5, 3);
  const Case cases[] = {
      {start, "Starting server, listening at http://127.0.0.1:4021/index.html",
       "2024/03/09 07:05:03 Starting server, listening at "
       "http://127.0.0.1:4021/index.html\n"},
      // The line feed is added only where the message lacks one.
      {start, "", "2024/03/09 07:05:03 \n"},
      {start, "\n", "2024/03/09 07:05:03 \n"},
      {start, "done\n", "2024/03/09 07:05:03 done\n"},
      {start, "two\n\n", "2024/03/09 07:05:03 two\n\n"},
      {start, "http: panic serving 127.0.0.1:5000: boom\nframe 1",
       "2024/03/09 07:05:03 http: panic serving 127.0.0.1:5000: boom\n"
       "frame 1\n"},
      {start, "trailing CR\r", "2024/03/09 07:05:03 trailing CR\r\n"},
      // Every field is zero-padded; the year to four digits, and a later
      // year takes as many as it needs.
      {LocalTime(987, 1, 2, 3, 4, 5), "x", "0987/01/02 03:04:05 x\n"},
      {LocalTime(5, 1, 1, 0, 0, 0), "x", "0005/01/01 00:00:00 x\n"},
      {LocalTime(12345, 12, 31, 23, 59, 59), "x", "12345/12/31 23:59:59 x\n"},
      {LocalTime(1999, 12, 31, 0, 0, 0), "x", "1999/12/31 00:00:00 x\n"},
  };
  for (const Case& c : cases) {
    // The message is printed escaped, so that a failing "" case can be told apart from a "\n" case
    // in the trace.
    SCOPED_TRACE(testing::Message()
                 << "year " << c.time.tm_year + 1900 << " message "
                 << testing::PrintToString(std::string(c.message)));
    EXPECT_EQ(FormatLogLine(c.time, c.message), c.line);
  }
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
  // Adds a day, an hour, a minute and a second at once, so successive instants move every field of
  // the date: from 00:00:00 on the first day to 01:01:01 on the next, then 02:02:02.
  constexpr time_t kStep = 86400 + 3600 + 60 + 1;
  constexpr time_t kStart = -2208988800;  // 1900-01-01
  constexpr time_t kEnd = 4102444800;     // 2100-01-01
  // About seventy thousand instants; the sweep relies on a signed time_t and on gmtime_r accepting
  // instants before 1970.
  for (time_t t = kStart; t < kEnd; t += kStep) {
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char expected[64];
    // The test never changes the locale, so strftime runs in the C locale, where %a and %b give
    // the English abbreviations that HTTP dates use.
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // ASSERT rather than EXPECT, so the first disagreement ends the sweep instead of reporting
    // thousands.
    ASSERT_EQ(FormatHttpDate(t), expected) << "seconds " << t;
  }
}

TEST(RetryDelayTextTest, DoublingDelays) {
  struct Case {
    int milliseconds;
    std::string_view text;
  };
  // Each delay doubles the one before up to 640; 1000 shows that a whole second is written as "1s"
  // rather than "1000ms".
  const Case cases[] = {
      {5, "5ms"},     {10, "10ms"},   {20, "20ms"},
      {40, "40ms"},   {80, "80ms"},   {160, "160ms"},
      {320, "320ms"}, {640, "640ms"}, {1000, "1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "milliseconds " << c.milliseconds);
    EXPECT_EQ(RetryDelayText(c.milliseconds), c.text);
  }
}

TEST(ErrorTextTest, SystemDescriptionsStartLowerCase) {
  struct Case {
    int error;
    std::string_view text;
  };
  const Case cases[] = {
      {EADDRINUSE, "address already in use"}, {EMFILE, "too many open files"},
      {ENOENT, "no such file or directory"},  {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "errno " << c.error);
    EXPECT_EQ(ErrorText(c.error), c.text);
  }
}

}  // namespace
}  // namespace httpserver
