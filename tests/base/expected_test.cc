#include "base/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace base {
namespace {

enum class Fault { kNone, kBroken };

TEST(ExpectedTest, HoldsAValue) {
  Expected<std::string, Fault> result = std::string("seven");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(static_cast<bool>(result));
  EXPECT_EQ(result.value(), "seven");
  EXPECT_EQ(*result, "seven");
  EXPECT_EQ(result->size(), 5u);
  // Access goes to the held value, not a copy of it.
  result->append("teen");
  const Expected<std::string, Fault>& same = result;
  EXPECT_EQ(same.value(), "seventeen");
  EXPECT_EQ(*same, "seventeen");
}

TEST(ExpectedTest, HoldsAnError) {
  const Expected<std::string, std::string> result =
      Unexpected(std::string("no such file"));
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(static_cast<bool>(result));
  EXPECT_EQ(result.error(), "no such file");
}

// Where the value and the error have one type, only the wrapper tells them
// apart: a plain value is never taken for an error.
TEST(ExpectedTest, SameTypeForValueAndError) {
  const Expected<int, int> value = 3;
  const Expected<int, int> error = Unexpected(3);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 3);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), 3);
}

// Descriptors and buffers come back in these, so a value that can only be
// moved must go in and come out again without a copy.
TEST(ExpectedTest, MoveOnlyValuesMoveInAndOut) {
  auto make = [](bool fail) -> Expected<std::unique_ptr<int>, Fault> {
    if (fail) return Unexpected(Fault::kBroken);
    return std::make_unique<int>(42);
  };
  Expected<std::unique_ptr<int>, Fault> result = make(false);
  ASSERT_TRUE(result.has_value());
  const int* held = result->get();
  std::unique_ptr<int> taken = std::move(result).value();
  EXPECT_EQ(taken.get(), held);
  EXPECT_EQ(*taken, 42);

  const Expected<std::unique_ptr<int>, Fault> failed = make(true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Fault::kBroken);
}

}  // namespace
}  // namespace base
