/*
 * Checks that ErrorText gives the description of an errno value starting with a lower-case letter,
 * for five common values.
 */
#include "base/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>

namespace base {
namespace {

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
    // The trace names the errno number, so a failing case shows which value it was.
    SCOPED_TRACE(testing::Message() << "errno " << c.error);
    EXPECT_EQ(ErrorText(c.error), c.text);
  }
}

}  // namespace
}  // namespace base
