/*
 * Checks that RetryDelayText writes each delay of a doubling series in milliseconds with an "ms"
 * suffix, and that a full thousand milliseconds is written as "1s".
 */
#include "httpserver/server.h"

#include <gtest/gtest.h>

#include <string_view>

namespace httpserver {
namespace {

TEST(RetryDelayTextTest, DoublingDelays) {
  struct Case {
    int milliseconds;
    std::string_view text;
  };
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

}  // namespace
}  // namespace httpserver
