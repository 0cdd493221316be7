/*
 * Checks that kYearOne, read as a time_t in UTC, is midnight on January 1 of year 1, and that the
 * second before it falls in year 0.
 */
#include "base/year_one.h"

#include <gtest/gtest.h>

#include <ctime>

namespace base {
namespace {

TEST(YearOneTest, IsTheFirstSecondOfYearOneInUtc) {
  std::tm tm{};
  ASSERT_NE(gmtime_r(&kYearOne, &tm), nullptr);
  EXPECT_EQ(tm.tm_year + 1900, 1);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 0);
  EXPECT_EQ(tm.tm_min, 0);
  EXPECT_EQ(tm.tm_sec, 0);
  const time_t before = kYearOne - 1;
  ASSERT_NE(gmtime_r(&before, &tm), nullptr);
  EXPECT_EQ(tm.tm_year + 1900, 0);
}

}  // namespace
}  // namespace base
